// Byte, text and crypto helpers of the request handlers.
#pragma once

#include "internal/pkg/utils/bytes.h"
#include "internal/pkg/utils/check.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/pkg/utils/ip.h"
#include "internal/pkg/utils/wordfilter.h"
