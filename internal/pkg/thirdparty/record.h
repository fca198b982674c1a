// Outside channels' JSON replies are read with the one JSON reader of utils.
#pragma once

#include "utils/json_reader.h"

namespace thirdparty {

using utils::DecodeRecord;
using utils::Field;
using utils::Fields;

}  // namespace thirdparty
