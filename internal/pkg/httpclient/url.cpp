/*
 * Pure string work on outbound requests, with no state kept between calls. Two escaping styles
 * live side by side: BuildQueryURL runs keys and values through UrlValue, which touches just the
 * bytes that would change the URL's shape, while EncodeForm runs them through QueryEscape, which
 * escapes everything outside the unreserved set. A URL built the first way may still hold spaces
 * or non-ASCII bytes, so it has to pass WireURL before it goes into a request line. Text meant for
 * error messages goes through Printable or is checked first.
 */
#include "internal/pkg/httpclient/url.h"

#include <fmt/format.h>

namespace httpclient {
namespace {

// The explicit ASCII ranges make the answer independent of the locale, and bytes from 0x80 up are
// never unreserved.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '^':
    case '`':
    case '|':
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned: 0xE4 gives index 14 and then 4, so "%E4", while a negative char would
// index before kHex.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Control bytes escaped, so a text can be shown in an error.
std::string Printable(std::string_view s) {
  std::string shown;
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass through, so UTF-8 text stays readable in the message.
    if (c < 0x20 || c == 0x7f) {
      AppendEscaped(shown, c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace

std::string BuildQueryURL(std::string_view apiUrl, const Values& parm) {
  std::string out(apiUrl);
  if (parm.empty()) return out;
  out += '?';
  // A flag is needed here because out already holds apiUrl and so cannot show whether a pair was
  // written.
  bool first = true;
  for (const auto& [k, v] : parm) {
    if (!first) out += '&';
    first = false;
    out += UrlValue(k);
    out += '=';
    out += UrlValue(v);
  }
  return out;
}

std::string UrlValue(std::string_view v, bool inPath) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    // "%" is not in the list, so a value that already holds "%41" is not escaped a second time.
    if (c == '&' || c == '#' || (inPath && (c == '/' || c == '?'))) {
      AppendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal "+" falls through to the last branch and becomes "%2B", so it cannot be mistaken
      // for a space.
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const Values& parm) {
  std::string out;
  for (const auto& [k, v] : parm) {  // std::map iterates in key order
    // Even an empty key with an empty value leaves "=" behind, so out is empty only before the
    // first pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // At most one of the two tests can apply to a byte, since they need opposite values of upper.
    // "X-KT-APPKEY" becomes "X-Kt-Appkey": each "-" makes the next letter a capital and the rest
    // go to lower case.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

runtime::Status CheckHeaderField(std::string_view name, std::string_view value) {
  bool nameOk = !name.empty();
  for (unsigned char c : name) nameOk = nameOk && IsTokenChar(c);
  // The name is cut to 64 bytes and made printable, so a bad name can neither flood the message
  // nor put a line break into it.
  if (!nameOk)
    return runtime::Fail(
        fmt::format("net/http: invalid header field name \"{}\"", Printable(name.substr(0, 64))));
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      // The name has passed the token test by now and can be shown as it is.
      return runtime::Fail(fmt::format("net/http: invalid header field value for \"{}\"", name));
    }
  }
  return runtime::Ok();
}

std::string RedactURL(std::string_view url) {
  // The query and fragment go first, so that a "/" or "@" inside them cannot shift the search for
  // the authority below.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  std::size_t schemeEnd = rest.find("://");
  std::size_t authStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  std::size_t authEnd = rest.find('/', authStart);
  std::string_view authority = rest.substr(
      authStart, authEnd == std::string_view::npos ? std::string_view::npos : authEnd - authStart);
  // The last "@" counts, so user information that itself holds an "@" is dropped whole. An "@" in
  // the path is not seen, because the authority ends at the first slash.
  std::size_t at = authority.rfind('@');
  out += rest.substr(0, authStart);
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (authEnd != std::string_view::npos) out += rest.substr(authEnd);
  return Printable(out);
}

// "%" passes unchanged, so existing escapes survive and a second run over the result changes
// nothing.
runtime::Result<std::string> WireURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return runtime::Fail("net/url: invalid control character in URL");
    switch (c) {
      case ' ':
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        AppendEscaped(out, c);
        break;
      default:
        // Each byte of a UTF-8 sequence is escaped separately, so a three-byte character becomes
        // three %XX groups.
        if (c >= 0x80) {
          AppendEscaped(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The views point at string literals and stay valid for the whole run. A code outside the list,
// such as 418, gives an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace httpclient
