// The channel file thirdparty.yaml: channel key -> channel id (`userfrom`), channel key -> the
// ids a client may claim (`userfromid`), and the callback tables through which every channel
// adapter receives its own section as YAML text.
//
// The callback tables are filled at initialisation, before start-up runs; InitThirdParty fills
// the id tables once. Afterwards everything here is read-only and read without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace configs {

// Takes the YAML text of one channel section.
using ConfigCallback = std::function<runtime::Status(const std::string& yamlText)>;

// Registers the callback of a channel key; a second registration of the key replaces the
// first. AddConfigCallback2 fills a second table for a second consumer of the same section.
void AddConfigCallback(std::string_view userfrom, ConfigCallback cb);
void AddConfigCallback2(std::string_view userfrom, ConfigCallback cb);

// The keys registered with AddConfigCallback, sorted.
std::vector<std::string> ConfigCallbackKeys();

// Loads `file` (a relative name is taken beside the executable; a missing file reads as
// empty), fills the `userfrom` and `userfromid` tables and hands every section with a
// registered callback to it, in file order. Only an undecodable file or `userfrom` table is
// an error; a failing callback is logged and the others still run.
runtime::Status InitThirdParty(std::string_view file = "thirdparty.yaml");
// The same from text (tests; `fileName` only names the source in errors).
runtime::Status InitThirdPartyText(std::string_view yamlText, std::string_view fileName);

// Channel id of a channel key; 0 when not configured.
std::uint16_t GetUserFrom(std::string_view name);
// Whether the `userfromid` entry of the channel key holds the id; false without an entry.
bool IsUserfromId(std::string_view userfrom, std::uint32_t id);

// A set of u32 ids kept as sorted, disjoint, non-adjacent inclusive intervals, so that a range
// like 1-4000000000 costs one entry.
class IdSet {
 public:
  void Add(std::uint32_t lo, std::uint32_t hi);  // inclusive, lo <= hi
  bool Contains(std::uint32_t id) const;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& Intervals() const {
    return intervals_;
  }
  // "[1 5-7 9]"
  std::string String() const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals_;
};

// Trims blanks, tabs, CR and LF and reads a decimal u32; false for empty or non-numeric text.
bool UserfromIdStrToInt(std::string_view idStr, std::uint32_t& id);
void AddUserfromId(std::string_view userfrom, std::uint32_t id);

// Tests only: empties the id tables and both callback tables.
void ResetThirdPartyForTest();

}  // namespace configs
