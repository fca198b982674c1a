/*
 * Uploads an object with a single signed PUT and returns its address. Putobject picks the content
 * type, signs date, type and resource through Authorization, sends the request and turns any
 * status but 200 into an error. The small text functions it uses keep no state, so they can be
 * tested alone. The one shared item is the process's client: Init publishes it through an atomic
 * pointer and Obj reads it from any thread.
 */
#include "internal/pkg/oss/oss.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "utils/codec.h"
#include "utils/ascii.h"

namespace oss {
namespace {

std::atomic<const Oss*> obj{nullptr};  // set once at start-up, never freed

std::string Base64(std::string_view raw) {
  // Four characters for each started group of three bytes: a 20-byte digest gives 4 * (22 / 3) =
  // 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Oss::Oss(std::string accessKeyID, std::string accessKeySecret, std::string domain,
         std::string bucket)
    : accessKeyID_(std::move(accessKeyID)),
      accessKeySecret_(std::move(accessKeySecret)),
      domain_(std::move(domain)),
      bucket_(std::move(bucket)) {}

void Init(std::string accessKeyId, std::string accessKeySecret, std::string domain,
          std::string bucket) {
  // The release store pairs with the acquire load in Obj, so a thread that sees the pointer also
  // sees the finished object.
  obj.store(new Oss(std::move(accessKeyId), std::move(accessKeySecret), std::move(domain),
                    std::move(bucket)),
            std::memory_order_release);
}

const Oss& Obj() {
  // Lets Obj return a valid reference before Init has run.
  static const Oss empty;
  const Oss* o = obj.load(std::memory_order_acquire);
  return o ? *o : empty;
}

std::string StringToSign(std::string_view method, std::string_view filemd5,
                         std::string_view filetype, std::string_view date,
                         std::string_view canonicalizedOSSHeaders,
                         std::string_view canonicalizedResource) {
  // Nothing separates the last two parts, so headers that are not empty must end with their own
  // newline. An empty MD5 or type still takes up a line.
  return fmt::format("{}\n{}\n{}\n{}\n{}{}", method, filemd5, filetype, date,
                     canonicalizedOSSHeaders, canonicalizedResource);
}

std::string Authorization(std::string_view accesskeysecret, std::string_view method,
                          std::string_view filemd5, std::string_view filetype,
                          std::string_view date, std::string_view canonicalizedOSSHeaders,
                          std::string_view canonicalizedResource) {
  std::string text =
      StringToSign(method, filemd5, filetype, date, canonicalizedOSSHeaders, canonicalizedResource);
  // The raw digest bytes are encoded, not their hex form.
  return Base64(utils::HashHmacRaw(text, accesskeysecret));
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, because strftime would follow the process's locale and the HTTP date
  // format does not.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view Extension(std::string_view key) {
  // Cutting at the slash first keeps a dot in a folder name from counting: "a.b/c" has no
  // extension.
  std::size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

std::string_view TypeByExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext, type;
  };
  // Static, so the views returned from it stay valid after the call.
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const std::string lower = utils::ToLowerAscii(ext);
  for (const auto& e : kTypes) {
    if (e.ext == lower) return e.type;  // the table keys are lower case
  }
  return {};
}

std::string EscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would index outside kHex. The byte 0xE5 gives 14 and 5, so
  // %E5. A percent sign is escaped too, so a key that is already escaped would be escaped twice.
  for (unsigned char c : key) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The parameters are taken by value so that the coroutine owns them across the co_await. The Oss
// itself is not copied and has to outlive the task.
httpclient::Task<runtime::Result<std::string>> Oss::Putobject(
    std::string key, std::string content, std::optional<std::string> contentType) const {
  using namespace std::chrono_literals;
  std::string address = fmt::format("https://{}/{}", domain_, key);
  // Made once and used in both the signature and the Date header; two clock readings could differ
  // and the signature would not match.
  std::string date = HTTPDate(std::chrono::system_clock::now());
  // A given but empty type counts as given, so the extension is not looked at.
  std::string type = contentType ? *contentType : std::string(TypeByExtension(Extension(key)));
  // Signs the raw key with the bucket in front, while the URL below carries the escaped key
  // without the bucket.
  std::string signature =
      Authorization(accessKeySecret_, "PUT", "", type, date, "", "/" + bucket_ + "/" + key);

  httpclient::Request req;
  req.method = "PUT";
  req.url = fmt::format("https://{}/{}", domain_, EscapeKey(key));
  req.body = std::move(content);
  req.header = {{"Content-Type", type},
                {"Date", date},
                {"Authorization", "OSS " + accessKeyID_ + ":" + signature}};
  req.ctx = httpclient::Context::WithTimeout(2s);
  auto resp = co_await httpclient::Do(std::move(req), httpclient::Transport());
  // No answer came, for example after the two-second limit; the error is passed on as it is.
  if (!resp) co_return runtime::Fail(resp.error());
  if (resp->statusCode != 200) {
    co_return runtime::Fail(
        fmt::format("OSS错误返回|{}:{}:{}", address, resp->statusCode, resp->body));
  }
  co_return address;
}

}  // namespace oss
