/*
 * Cuts an address template into literals once and later joins them with values. Parse keeps one
 * literal per placeholder plus a tail, and Fill walks them in step with the values, choosing the
 * escaping by whether the query has begun.
 */
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty {

runtime::Result<UrlTemplate> UrlTemplate::Parse(std::string_view key, std::string_view text,
                                                std::size_t want) {
  UrlTemplate t;
  t.text_ = std::string(text);
  // Returns before the count check, so an empty setting passes whatever `want` is.
  if (text.empty()) return t;
  std::string literal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size()) {
      const char verb = text[i + 1];
      if (verb == '%') {
        literal += '%';
        ++i;
        continue;
      }
      if (verb == 's' || verb == 'v' || verb == 'd') {
        // "/a/%s?b=%s" gives the pieces "/a/" and "?b=" and an empty tail.
        t.pieces_.push_back(std::move(literal));
        // A moved-from string has unspecified content, so it is cleared before reuse.
        literal.clear();
        ++i;
        continue;
      }
    }
    literal += c;
  }
  t.tail_ = std::move(literal);
  if (t.pieces_.size() != want) {
    return runtime::Fail(std::string(key) + ": " + std::to_string(t.pieces_.size()) +
                         " placeholders, want " + std::to_string(want));
  }
  return t;
}

std::string UrlTemplate::Fill(std::initializer_list<UrlArg> values) const {
  std::string out;
  // A placeholder is in a path position until a "?" or "#" came before it, from the
  // template or from a raw value (an address filled in whole).
  bool inQuery = false;
  auto v = values.begin();
  for (const auto& literal : pieces_) {
    out += literal;
    inQuery = inQuery || literal.find_first_of("?#") != std::string::npos;
    // Continues instead of stopping, so the remaining literals are still written.
    if (v == values.end()) continue;
    if (v->raw) {
      out += v->text;
      inQuery = inQuery || v->text.find_first_of("?#") != std::string_view::npos;
    } else {
      out += UrlValue(v->text, !inQuery);
    }
    ++v;
  }
  out += tail_;
  return out;
}

}  // namespace thirdparty
