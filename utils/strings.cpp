#include "utils/strings.h"

#include <re2/re2.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <vector>

#include "utils/decimal.h"
#include "utils/trim.h"
#include "utils/utf8.h"

namespace utils {

namespace {

constexpr std::string_view kPhonePattern =
    R"(^((\d3)|(\d{3}\-))?13[0-9]\d{8}|14[5-9]\d{8}|15[0-3,5-9]\d{8}|16[2,5,6,7]\d{8}|17[0-8]\d{8}|18[0-9]\d{8}|19[0-3,5-9]\d{8})";

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

std::int64_t Atoi(std::string_view s, std::int64_t d) { return Atoi64(s, d); }

std::int64_t Atoi64(std::string_view s, std::int64_t d) { return DecimalOr<std::int64_t>(s, d); }

std::uint64_t AtoUi(std::string_view s) { return static_cast<std::uint64_t>(Atoi64(s)); }

std::string Itoa(std::int64_t i) { return std::to_string(i); }
std::string I32toA(std::int32_t i) { return std::to_string(i); }
std::string I64toA(std::int64_t i) { return std::to_string(i); }
std::string Ui32toA(std::uint32_t i) { return std::to_string(i); }

std::string Trim(std::string_view str) { return std::string(TrimSet(str, kBlanks)); }

std::string Substr(std::string_view str, std::int64_t start, std::int64_t length) {
  // Byte offset of every character, plus the end.
  std::vector<std::size_t> offs;
  offs.reserve(str.size() + 1);
  for (std::size_t i = 0; i < str.size(); i += DecodeRune(str, i).size) offs.push_back(i);
  offs.push_back(str.size());
  const auto rl = static_cast<std::int64_t>(offs.size() - 1);

  if (start > rl) return "";
  if (start < 0) start = -start >= rl ? 0 : rl + start;
  std::int64_t end;
  if (length == 0) {
    end = rl;
  } else if (length > 0) {
    end = length >= rl - start ? rl : start + length;
  } else {
    end = start == 0 ? rl : start;
    start = std::max<std::int64_t>(0, end + length);
  }
  return std::string(str.substr(offs[start], offs[end] - offs[start]));
}

bool CheckString(std::string_view data, std::string_view pat) {
  const RE2 re(pat, QuietOptions());
  if (!re.ok()) throw std::invalid_argument("invalid pattern: " + re.error());
  return RE2::PartialMatch(data, re);
}

bool CheckPhone(std::string_view phone) {
  static const RE2 re(kPhonePattern, QuietOptions());
  return RE2::PartialMatch(phone, re);
}

std::string RandString(std::size_t l) {
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::mt19937_64 gen(static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(l, '0');
  for (auto& c : out) c = kAlphabet[pick(gen)];
  return out;
}

}  // namespace utils
