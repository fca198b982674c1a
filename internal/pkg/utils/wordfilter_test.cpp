#include "internal/pkg/utils/wordfilter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::shared_ptr<const pkgutils::WordFilter> MakeFilter() {
  auto f = std::make_shared<pkgutils::WordFilter>();
  f->AddWords(std::vector<std::string>{"bad", "badder", "法轮", "ab", "bc", "x y", ""});
  return f;
}

TEST(WordFilter, Validate) {
  const auto f = MakeFilter();
  EXPECT_EQ(f->WordCount(), 6u);
  struct Case {
    std::string in;
    bool valid;
    std::string word;
  };
  const Case cases[] = {
      {"", true, ""},
      {"hello", true, ""},
      {"so bad", false, "bad"},
      {"badder", false, "bad"},  // from one start the shortest word
      {"zzbcab", false, "bc"},   // the leftmost start wins
      {"b a d", false, "bad"},   // noise removed before the search
      {"b*a|d&%$@\t\n\r\f", false, "bad"},
      {"法 轮", false, "法轮"},
      {"BAD", true, ""},  // no case folding
      {"x y", true, ""},  // a word holding noise never matches here
      {"ba\xff"
       "d",
       true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->Validate(c.in), (std::pair<bool, std::string>{c.valid, c.word})) << c.in;
  }
}

TEST(WordFilter, Replace) {
  const auto f = MakeFilter();
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"hello", "hello"},
      {"so bad", "so ***"},
      {"badder!", "******!"},  // the longer word is masked whole
      {"b a d", "b a d"},      // noise is not removed first
      {"abc", "***"},          // overlapping words are both masked
      {"学法轮功", "学**功"},  // one mask per character, not per byte
      {"x y", "***"},
      {"\xff"
       "bad\xfe",
       "\xff***\xfe"},  // other bytes are kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(f->Replace(c.in), c.out) << c.in;
  EXPECT_EQ(f->Replace("bad", U'口'), "口口口");
}

TEST(WordFilter, ConcurrentReadersOfABuiltFilter) {
  const auto f = MakeFilter();
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (f->Validate("a b a d").second != "ab" || f->Replace("badder") != "******") ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

std::shared_ptr<const pkgutils::WordFilter> gCurrent;
std::shared_ptr<const pkgutils::WordFilter> CurrentForTest() { return gCurrent; }

TEST(BadWord, UsesTheCurrentFilterOfTheSource) {
  pkgutils::SetBadWordSource(nullptr);
  EXPECT_EQ(pkgutils::ValidateBadWord("bad"), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(pkgutils::ReplaceBadWord("bad"), "bad");

  pkgutils::SetBadWordSource(&CurrentForTest);
  EXPECT_EQ(pkgutils::ValidateBadWord("bad"), (std::pair<bool, std::string>{true, ""}));
  gCurrent = MakeFilter();
  EXPECT_EQ(pkgutils::ValidateBadWord("b a d"), (std::pair<bool, std::string>{false, "bad"}));
  EXPECT_EQ(pkgutils::ReplaceBadWord("b a d"), "b a d");
  EXPECT_EQ(pkgutils::ReplaceBadWord("bad"), "***");
  // A reload takes effect on the next call.
  auto next = std::make_shared<pkgutils::WordFilter>();
  next->AddWord("good");
  gCurrent = next;
  EXPECT_EQ(pkgutils::ValidateBadWord("bad good"), (std::pair<bool, std::string>{false, "good"}));
  pkgutils::SetBadWordSource(nullptr);
  gCurrent.reset();
}

}  // namespace
