/*
 * Finds and masks listed words in UTF-8 text with a trie over code points. AddWord grows the trie;
 * Validate and Replace start a walk at each code point and follow child links until one is
 * missing. Validate works on a copy without noise characters, Replace on the text as given. The
 * free functions fetch the current filter through a source function held in an atomic, and let the
 * text pass unchanged while there is no source or filter.
 */
#include "internal/pkg/utils/wordfilter.h"

#include <algorithm>
#include <atomic>

#include "utils/utf8.h"

namespace pkgutils {

namespace {

bool IsNoise(char32_t c) {
  switch (c) {
    case U'|':
    case U'&':
    case U'%':
    case U'$':
    case U'@':
    case U'*':
    case U' ':
    case U'\t':
    case U'\n':
    case U'\f':
    case U'\r':
      return true;
    default:
      return false;
  }
}

// Code points of `text` with the byte offset of each (and the end).
struct Runes {
  std::vector<char32_t> runes;
  // One entry longer than `runes`, so code point i spans offs[i] to offs[i + 1] even when it is
  // the last.
  std::vector<std::size_t> offs;
};
Runes Decode(std::string_view text) {
  Runes r;
  r.runes.reserve(text.size());
  r.offs.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utils::DecodeRune(text, i);
    r.runes.push_back(d.rune);
    r.offs.push_back(i);
    i += d.size;
  }
  r.offs.push_back(text.size());
  return r;
}

std::atomic<WordFilterSource> gSource{nullptr};

// The returned shared_ptr keeps the filter alive while the caller uses it, even if the source
// moves on to another one.
std::shared_ptr<const WordFilter> Current() {
  // Pairs with the release store in SetBadWordSource: a thread that sees the new pointer also sees
  // what was written before it was set.
  const WordFilterSource source = gSource.load(std::memory_order_acquire);
  return source ? source() : nullptr;
}

}  // namespace

// Node 0 is the root. No link leads back to it, so Child can use 0 for "no such child".
WordFilter::WordFilter() : nodes_(1) {}

std::uint32_t WordFilter::Child(std::uint32_t node, char32_t c) const {
  const auto& next = nodes_[node].next;
  // The binary search needs `next` sorted by code point, an order AddWord keeps by inserting at
  // the lower bound.
  const auto it = std::lower_bound(next.begin(), next.end(), c,
                                   [](const auto& kv, char32_t key) { return kv.first < key; });
  return it != next.end() && it->first == c ? it->second : 0;
}

void WordFilter::AddWord(std::string_view word) {
  if (word.empty()) return;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < word.size();) {
    const auto d = utils::DecodeRune(word, i);
    i += d.size;
    std::uint32_t child = Child(node, d.rune);
    if (child == 0) {
      child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      // Taken only after emplace_back, which may move the nodes and would leave an earlier
      // reference dangling.
      auto& next = nodes_[node].next;
      const auto it = std::lower_bound(next.begin(), next.end(), d.rune,
                                       [](const auto& kv, char32_t key) { return kv.first < key; });
      next.insert(it, {d.rune, child});
    }
    node = child;
  }
  // A word added twice counts once. Adding "ab" after "abc" creates no node and only sets the end
  // mark.
  if (!nodes_[node].end) {
    nodes_[node].end = true;
    ++words_;
  }
}

std::string WordFilter::RemoveNoise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utils::DecodeRune(text, i);
    if (!IsNoise(d.rune)) out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::pair<bool, std::string> WordFilter::Validate(std::string_view text) const {
  const std::string clean = RemoveNoise(text);
  const Runes r = Decode(clean);
  for (std::size_t start = 0; start < r.runes.size(); ++start) {
    std::uint32_t node = 0;
    for (std::size_t pos = start; pos < r.runes.size(); ++pos) {
      node = Child(node, r.runes[pos]);
      if (node == 0) break;
      // The earliest start wins, and there the shortest word: with "ab" and "abc" in the trie, the
      // text "abc" reports "ab".
      if (nodes_[node].end) {
        // The offsets refer to the cleaned copy, so "a*b" is reported as "ab".
        return {false, clean.substr(r.offs[start], r.offs[pos + 1] - r.offs[start])};
      }
    }
  }
  return {true, ""};
}

std::string WordFilter::Replace(std::string_view text, char32_t repl) const {
  const Runes r = Decode(text);
  // Marks are taken on the unchanged text, so a word that overlaps one already masked
  // is still found.
  std::vector<bool> masked(r.runes.size(), false);
  bool any = false;
  for (std::size_t start = 0; start < r.runes.size(); ++start) {
    std::uint32_t node = 0;
    for (std::size_t pos = start; pos < r.runes.size(); ++pos) {
      node = Child(node, r.runes[pos]);
      if (node == 0) break;
      // The walk goes on after a match so that longer words are masked too: with "ab" and "abc" in
      // the trie, all of "abc" is covered.
      if (nodes_[node].end) {
        std::fill(masked.begin() + start, masked.begin() + pos + 1, true);
        any = true;
      }
    }
  }
  if (!any) return std::string(text);
  std::string mask;
  utils::AppendRune(mask, repl);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < r.runes.size(); ++i) {
    // Each masked code point becomes one `repl`, so the number of characters stays the same while
    // the bytes may change: a three-byte character turns into a one-byte "*".
    if (masked[i]) {
      out += mask;
    } else {
      out.append(text.substr(r.offs[i], r.offs[i + 1] - r.offs[i]));
    }
  }
  return out;
}

// Storing nullptr turns the filtering off, as Current then returns no filter.
void SetBadWordSource(WordFilterSource source) { gSource.store(source, std::memory_order_release); }

std::pair<bool, std::string> ValidateBadWord(std::string_view txt) {
  const auto filter = Current();
  if (!filter) return {true, ""};
  return filter->Validate(txt);
}

std::string ReplaceBadWord(std::string_view txt) {
  const auto filter = Current();
  if (!filter) return std::string(txt);
  return filter->Replace(txt, U'*');
}

}  // namespace pkgutils
