/*
 * Matches phone numbers against one RE2 pattern, compiled on the first call and reused by later
 * ones.
 */
#include "internal/pkg/utils/check.h"

#include <re2/re2.h>

namespace pkgutils {

bool CheckPhone(std::string_view phone) {
  static const RE2 re(
      R"(^((\d3)|(\d{3}\-))?13[0-9]\d{8}|14[5-9]\d{8}|15[0-3,5-9]\d{8}|16[6]\d{8}|17[2-8]\d{8}|18[0-9]\d{8}|19[0-3,5-9]\d{8})");
  return RE2::PartialMatch(phone, re);
}

}  // namespace pkgutils
