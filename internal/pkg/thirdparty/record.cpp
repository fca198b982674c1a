/*
 * Turns the code value of a parsed channel reply into an int64, or into an error that names `key`
 * and the reason.
 */
#include "internal/pkg/thirdparty/record.h"

#include <nlohmann/json.hpp>
#include <string>

namespace thirdparty {

runtime::Result<std::int64_t> ReplyCode(const nlohmann::json& code, std::string_view key) {
  if (code.is_null()) return runtime::Fail("unmarshal error: " + std::string(key) + ": missing");
  if (!code.is_number_integer()) {
    return runtime::Fail("unmarshal error: " + std::string(key) + ": not an integer");
  }
  return code.get<std::int64_t>();
}

}  // namespace thirdparty
