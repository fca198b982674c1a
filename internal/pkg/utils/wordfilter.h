// Sensitive-word filter: a prefix tree of words over Unicode code points (no case folding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pkgutils {

// Built by one owner with AddWord, then published (for example as a
// shared_ptr<const WordFilter>) and only read: the const operations keep no state, so a
// built filter serves any number of concurrent readers. AddWord must not run while
// others read.
class WordFilter {
 public:
  WordFilter();

  // Adds one word; an empty word adds nothing. Invalid UTF-8 bytes count as U+FFFD.
  void AddWord(std::string_view word);
  template <class Range>
  void AddWords(const Range& words) {
    for (const auto& w : words) AddWord(w);
  }
  std::size_t WordCount() const { return words_; }

  // (true, "") when `text`, with every noise character (| & % $ @ * and white space)
  // removed, holds no word; else (false, the first word found: leftmost start, shortest).
  std::pair<bool, std::string> Validate(std::string_view text) const;
  // `text` with every character of every word found replaced by `repl`; noise is not
  // removed first, and overlapping words are all masked. Other bytes stay as they are.
  std::string Replace(std::string_view text, char32_t repl = U'*') const;

  // `text` without the noise characters that Validate skips.
  static std::string RemoveNoise(std::string_view text);

 private:
  struct Node {
    std::vector<std::pair<char32_t, std::uint32_t>> next;  // sorted by code point
    bool end = false;
  };
  // Index of the child of `node` for `c`, or 0 (the root is never a child).
  std::uint32_t Child(std::uint32_t node, char32_t c) const;

  std::vector<Node> nodes_;
  std::size_t words_ = 0;
};

// The current dictionary filter, as its owner publishes it (null before the first load).
using WordFilterSource = std::shared_ptr<const WordFilter> (*)();
// Installs the function that yields the current filter; the dictionary calls it once at
// start-up, before requests arrive.
void SetBadWordSource(WordFilterSource source);

// The current filter's Validate of `txt`; (true, "") while there is no filter.
std::pair<bool, std::string> ValidateBadWord(std::string_view txt);
// The current filter's Replace of `txt` with "*"; `txt` unchanged while there is no filter.
std::string ReplaceBadWord(std::string_view txt);

}  // namespace pkgutils
