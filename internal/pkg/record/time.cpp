// Times of records: local time as "2006-01-02 15:04:05", and the share time.
#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "internal/pkg/record/record.h"
#include "utils/decimal.h"

namespace record {

namespace {

// Result for a share time that is present but unreadable; an absent one stays empty.
constexpr std::string_view kZeroTime = "0001-01-01 00:00:00";

// Leaves `out` untouched when the text is no number.
bool ParseInt(std::string_view s, std::int64_t& out) {
  auto v = utils::ParseDecimal<std::int64_t>(s);
  if (v) out = *v;
  return v.has_value();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding where "+" stays "+"; a bad escape gives nullopt.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must exist: in "2024-01-02%2" the "%" is at 10 and the size is 12, so 10 + 2
    // reaches the end and decoding fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment skips the "%".
    i += 2;
  }
  return out;
}

// Reads `n` digits (exactly, or 1-2 when !fixed) from s at pos.
bool Digits(std::string_view s, std::size_t& pos, int n, bool fixed, int& out) {
  // Stopping after n digits keeps the value small. On failure `pos` may have moved, so the caller
  // must give up rather than retry.
  int got = 0, v = 0;
  while (got < n && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++got;
  }
  if (got == 0 || (fixed && got != n)) return false;
  out = v;
  return true;
}

bool Literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The month must be 1 to 12, because it indexes the table.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "2006-01-02 15:04:05" in local time (the hour may have one digit; a fraction of a
// second after the seconds is accepted), written back in the same form.
std::optional<std::string> ReformatLocal(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first mismatch, and each step starts where the previous one left `pos`.
  if (!Digits(s, pos, 4, true, year) || !Literal(s, pos, '-') || !Digits(s, pos, 2, true, month) ||
      !Literal(s, pos, '-') || !Digits(s, pos, 2, true, day) || !Literal(s, pos, ' ') ||
      !Digits(s, pos, 2, false, hour) || !Literal(s, pos, ':') ||
      !Digits(s, pos, 2, true, minute) || !Literal(s, pos, ':') ||
      !Digits(s, pos, 2, true, second)) {
    return std::nullopt;
  }
  // A separator is taken only with a digit behind it, so a bare trailing "." fails the end check
  // below. The fraction itself is dropped.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  }
  if (pos != s.size()) return std::nullopt;
  // The month is checked before DaysIn uses it; this order must stay.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime decide whether daylight saving applies at that time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // -1 can mean failure or the real second before the epoch; in both cases the checked fields are
  // written as they were read.
  if (t == static_cast<std::time_t>(-1)) {
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour, minute,
                       second);
  }
  return FormatLocal(t);
}

}  // namespace

std::string FormatLocal(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries milliseconds first, then a percent-encoded local date. "1500" becomes second 1, the
// remainder being cut off. Zero and negative numbers fall through to the date reader, which
// rejects them.
std::string ShareTime(std::string_view param) {
  if (param.empty()) return {};
  std::int64_t ms = 0;
  if (!ParseInt(param, ms)) ms = 0;
  if (ms > 0) return FormatLocal(ms / 1000);
  auto decoded = PathUnescape(param);
  if (!decoded) return std::string(kZeroTime);
  return ReformatLocal(*decoded).value_or(std::string(kZeroTime));
}

}  // namespace record
