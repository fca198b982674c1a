/*
 * Computes MD5 and HMAC-SHA1 digests through OpenSSL and converts text to and from base64 and URL
 * query form. The hex and raw HMAC functions share one helper, so they cannot disagree on the
 * digest. Unescaping has one strict routine that names the bad escape in its error; its callers
 * choose whether to blank the text, drop the pair or keep the value as written. A digest that
 * OpenSSL refuses throws, while malformed text is reported in the result or cut short. Apart from
 * constant tables, what outlives a call is the MD5 algorithm and one digest context per thread.
 */
#include "utils/codec.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "utils/utf8.h"

namespace utils {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Two digits per byte, high four bits first, so 0x0A gives "0a" and the length is exactly twice
// `n`.
std::string HexLower(const unsigned char* data, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexLower[data[i] >> 4];
    out[2 * i + 1] = kHexLower[data[i] & 0x0F];
  }
  return out;
}

std::string HmacSha1(std::string_view data, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  std::size_t len = 0;
  // An empty key still needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, k, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(),
                md.size(), &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA1 unavailable");
  }
  // `len` is the 20 bytes SHA-1 yields, not the size of the buffer; the explicit length also keeps
  // zero bytes inside the digest.
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

// The digit's value 0 to 15, or -1, which callers must test for before shifting the result into a
// byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Double-quoted form of a short text, as error messages quote it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto r = DecodeRune(s, i);
      // A real U+FFFD in the text takes three bytes, so size 1 marks a byte that starts no valid
      // sequence. Such a byte is written as \x and two digits, keeping the message valid UTF-8.
      if (r.rune == kReplacementChar && r.size == 1) {
        out += "\\x";
        out += kHexLower[c >> 4];
        out += kHexLower[c & 0x0F];
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHexLower[c >> 4];
          out += kHexLower[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Built at compile time: each byte value maps to its 6-bit number, or to -1 outside the alphabet.
// "=" and line breaks are -1 as well, so the decoder sorts them out after the lookup fails.
constexpr std::array<signed char, 256> MakeBase64Map() {
  std::array<signed char, 256> m{};
  for (auto& v : m) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return m;
}
constexpr auto kBase64Map = MakeBase64Map();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes padded standard base64 quantum by quantum; stops at the first fault keeping
// what was decoded before it.
std::string DecodeBase64Padded(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  const std::size_t n = src.size();
  while (si < n) {
    std::array<unsigned, 4> q{};
    std::size_t len = 4;
    bool stop = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        // Symbols already gathered in `q` are given up here, while whole quanta decoded earlier
        // remain in `out`.
        return out;  // a quantum cut short
      }
      const char in = src[si++];
      const int v = kBase64Map[static_cast<unsigned char>(in)];
      if (v >= 0) {
        q[j] = static_cast<unsigned>(v);
        continue;
      }
      if (IsLineBreak(in)) {
        // Cancels the loop's ++j so that a line break uses up no position. At j == 0 the unsigned
        // value wraps around and the increment brings it back to 0.
        --j;
        continue;
      }
      // Padding may stand at the third or fourth position only: a single symbol carries 6 bits,
      // too few for one byte.
      if (in != '=' || j < 2) return out;
      // With "=" in third place a second one must follow, line breaks allowed between them;
      // otherwise the quantum is dropped.
      if (j == 2) {
        while (si < n && IsLineBreak(src[si])) ++si;
        if (si == n || src[si] != '=') return out;
        ++si;
      }
      while (si < n && IsLineBreak(src[si])) ++si;
      stop = si < n;  // data after the padding: keep this quantum, then stop
      // The number of real symbols, 2 or 3, which decides below how many bytes come out.
      len = j;
      break;
    }
    // Four 6-bit numbers make 24 bits, with missing symbols left 0. "aGk=" gives 26, 6, 36, 0,
    // hence 0x686900; with `len` 3 the bytes 0x68 and 0x69 are written, "hi".
    const unsigned v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (len == 4) out += static_cast<char>(v & 0xFF);
    if (stop) return out;
  }
  return out;
}

}  // namespace

std::string Md5Sum(std::string_view text) {
  // The algorithm is looked up once and each thread keeps one context: a lookup per call
  // takes the provider store's lock and costs more than the digest of a short text.
  static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // EVP_DigestInit_ex2 starts the reused context afresh on each call, so nothing of an earlier
  // text, or of a failed call, carries over.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (kMd5 == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), kMd5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
    throw std::runtime_error("MD5 unavailable");
  }
  return HexLower(md.data(), len);
}

std::string HashHmac(std::string_view data, std::string_view key) {
  const std::string raw = HmacSha1(data, key);
  return HexLower(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string HashHmacRaw(std::string_view data, std::string_view key) { return HmacSha1(data, key); }

std::string Base64Decode(std::string_view str) {
  std::string padded(str);
  // The remainder tells how much padding is missing: 7 characters give 21 % 4 = 1 and one "=", 6
  // give 18 % 4 = 2 and two. Lengths that are 1 past a multiple of 4 give 3 and stay as they are,
  // since no padding can complete them.
  switch (3 * str.size() % 4) {
    case 2:
      padded += "==";
      break;
    case 1:
      padded += "=";
      break;
    default:
      break;
  }
  return DecodeBase64Padded(padded);
}

runtime::Result<std::string> QueryUnescape(std::string_view str) {
  std::string out;
  out.reserve(str.size());
  for (std::size_t i = 0; i < str.size(); ++i) {
    const char c = str[i];
    if (c == '%') {
      // The length test comes first and guards the two reads after it. The quoted part is at most
      // three bytes, and shorter when the text ends early.
      if (i + 2 >= str.size() || HexValue(str[i + 1]) < 0 || HexValue(str[i + 2]) < 0) {
        return runtime::Fail("invalid URL escape " + Quote(str.substr(i, 3)));
      }
      out += static_cast<char>(HexValue(str[i + 1]) << 4 | HexValue(str[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string UrlDecode(std::string_view str) { return QueryUnescape(str).value_or(""); }

std::string QueryEscape(std::string_view str) {
  std::string out;
  out.reserve(str.size() * 3);
  for (char ch : str) {
    // Bytes from 0x80 up must not turn negative, as the value indexes the digit table after the
    // shift.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0x0F];
    }
  }
  return out;
}

std::string MapToRawStr(std::vector<std::pair<std::string_view, std::string_view>> data) {
  // The views are filtered and sorted in the function's own vector, but the characters they point
  // at must outlive the call.
  std::erase_if(data, [](const auto& kv) {
    return kv.first == "sign" || kv.first == "encode" || kv.first == "v" || kv.second.empty();
  });
  std::sort(data.begin(), data.end());
  std::string out;
  for (const auto& [k, v] : data) {
    // Each pair adds at least its "=", so `out` is empty before the first pair alone, even if that
    // pair's key is empty.
    if (!out.empty()) out += '&';
    std::string value(v);
    // Must come before the escaping, which would otherwise turn a space into a bare "+" instead of
    // %2B.
    std::replace(value.begin(), value.end(), ' ', '+');
    out.append(k);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery result;
  auto remember = [&](runtime::Error e) {
    if (!result.error) result.error = std::move(e);
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Without an "&" the position is npos and substr takes all that is left; the next line then
    // empties `query` and ends the loop.
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view rawKey = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // The key is checked first, so a pair with a bad key is dropped without looking at its value,
    // and a bad value never sets `error`.
    auto key = QueryUnescape(rawKey);
    if (!key) {
      remember(key.error());
      continue;
    }
    auto value = QueryUnescape(rawValue);
    // A bad escape is the only way unescaping fails: keep such a value as written.
    std::string v = value ? std::move(*value) : std::string(rawValue);
    result.values[std::move(*key)].push_back(std::move(v));
  }
  return result;
}

}  // namespace utils
