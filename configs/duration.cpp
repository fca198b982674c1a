// Duration texts in the form of Go's time.ParseDuration.
#include <cstdint>
#include <string>

#include "configs/configs.h"

namespace configs {
namespace {

// Parses texts such as 1h30m or -1.5s into a nanosecond count. ParseDuration strips one leading
// sign, then loops over number-and-unit pieces: LeadingInt and LeadingFraction eat digits from the
// front of the view, UnitOf gives the factor, and the scaled piece joins an unsigned total. A
// magnitude may reach 2^63 until the end, where the sign decides whether that last value fits.
// Error texts quote the whole input.
runtime::Error Invalid(std::string_view text) {
  return runtime::Error("time: invalid duration \"" + std::string(text) + "\"");
}

// Reads leading decimal digits into `v`; false on overflow of 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& v) {
  v = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so the product cannot wrap around 64 bits. 2^63 itself is let
    // through because it is the magnitude of the smallest negative result.
    if (v > (UINT64_C(1) << 63) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > (UINT64_C(1) << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits: value and scale, dropping digits beyond what fits.
void LeadingFraction(std::string_view& s, std::uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still consumed, so the unit is found behind them, while f and scale stay
    // in step.
    if (overflow) continue;
    if (f > (UINT64_C(1) << 63) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > (UINT64_C(1) << 63)) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return UINT64_C(60) * 1000000000;
  if (u == "h") return UINT64_C(3600) * 1000000000;
  return 0;
}

}  // namespace

runtime::Result<Nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; -0 works too, but 00 does not.
  if (s == "0") return Nanoseconds(0);
  if (s.empty()) return runtime::Fail(Invalid(text));
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return runtime::Fail(Invalid(text));
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return runtime::Fail(Invalid(text));
    bool pre = s.size() != before;
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t b = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != b;
    }
    // 1.s and .5s are fine, but a lone dot has no digits on either side.
    if (!pre && !post) return runtime::Fail(Invalid(text));
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return runtime::Fail(
          runtime::Error("time: missing unit in duration \"" + std::string(text) + "\""));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return runtime::Fail(runtime::Error("time: unknown unit \"" + std::string(u) +
                                          "\" in duration \"" + std::string(text) + "\""));
    }
    if (v > (UINT64_C(1) << 63) / unit) return runtime::Fail(Invalid(text));
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, so 5 * 360000000000 ns joins the whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (UINT64_C(1) << 63)) return runtime::Fail(Invalid(text));
    }
    total += v;
    if (total > (UINT64_C(1) << 63)) return runtime::Fail(Invalid(text));
  }
  // Taking 1 off before the cast keeps 2^63 within the signed range: 2^63 - 1 is negated and the 1
  // is then subtracted again.
  if (neg) return Nanoseconds(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > static_cast<std::uint64_t>(INT64_MAX)) return runtime::Fail(Invalid(text));
  return Nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace configs
