// The shared utility module: digests, tolerant codings, conversions, files, ids.
#pragma once

#include "utils/codec.h"
#include "utils/file.h"
#include "utils/strings.h"
#include "utils/utf8.h"
#include "utils/uuid.h"
