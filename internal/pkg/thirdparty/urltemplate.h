// Addresses of channel calls configured as templates ("https://h/sns/%s?appid=%s&code=%s").
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/runtime/error.h"

namespace thirdparty {

using httpclient::RedactURL;
using httpclient::UrlValue;

// A value put into a template as it is (an address of its own, a text the adapter's Part
// escapes itself).
struct Raw {
  std::string_view text;
};

// One value of UrlTemplate::Fill: a text goes through UrlValue (a path position, before any
// "?", also encodes "/" and "?"), a Raw one as it is.
struct UrlArg {
  UrlArg(std::string_view v) : text(v) {}  // NOLINT: implicit on purpose
  UrlArg(const std::string& v) : text(v) {}  // NOLINT
  UrlArg(const char* v) : text(v) {}  // NOLINT
  UrlArg(Raw v) : text(v.text), raw(true) {}  // NOLINT
  std::string_view text;
  bool raw = false;
};

// "%s", "%v" and "%d" are placeholders, "%%" a literal "%", any other "%" stays as written.
// The template is parsed once, at Config; filling is substitution (never printf).
class UrlTemplate {
 public:
  UrlTemplate() = default;

  // Parses the setting `key`; a template whose placeholder count is not `want` fails with
  // "<key>: N placeholders, want M". An empty text gives an empty template.
  static runtime::Result<UrlTemplate> Parse(std::string_view key, std::string_view text,
                                            std::size_t want);

  // The address with the values in placeholder order (missing values read as "", surplus
  // ones are dropped).
  std::string Fill(std::initializer_list<UrlArg> values) const;

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  // The template as errors show it: RedactURL of it.
  std::string Redacted() const { return RedactURL(text_); }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literal before each placeholder
  std::string tail_;                 // after the last placeholder
};

}  // namespace thirdparty
