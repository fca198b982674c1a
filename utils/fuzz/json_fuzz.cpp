// Fuzz target of the JSON reader and writer. The input is a document read into a record of
// every field kind (strings read must be valid UTF-8), and a text that the writer must turn
// into a document both the reader and nlohmann read back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/utf8.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Record {
  std::string s;
  bool b = false;
  std::uint8_t u8 = 0;
  std::int32_t i = 0;
  std::int64_t l = 0;
  std::uint16_t w = 0;
  std::uint32_t u = 0;
  std::uint64_t q = 0;
  double d = 0;
  std::vector<std::string> a;
  nlohmann::json j;
  struct {
    std::string s;
    std::int32_t i = 0;
    struct {
      std::string s;
    } o;
  } o;

  utils::Fields Fields() {
    return {{"s", &s}, {"b", &b}, {"u8", &u8}, {"i", &i}, {"l", &l}, {"w", &w},
            {"u", &u}, {"q", &q}, {"d", &d},   {"a", &a}, {"j", &j},
            {"o", {{"s", &o.s}, {"i", &o.i}, {"o", {{"s", &o.o.s}}}}}};
  }
};

// The text with every byte that starts no valid sequence as U+FFFD.
std::string Replaced(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const runtime::DecodedRune r = runtime::DecodeRune(s, i);
    if (r.size == 1 && r.rune == runtime::kReplacementChar && static_cast<unsigned char>(s[i]) >= 0x80)
      runtime::AppendRune(out, runtime::kReplacementChar);
    else
      out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Record r;
  if (utils::DecodeRecord(in, r.Fields())) {
    for (const std::string* t : {&r.s, &r.o.s, &r.o.o.s}) Check(runtime::ValidUtf8(*t));
    for (const auto& t : r.a) Check(runtime::ValidUtf8(t));
  }
  (void)utils::IsJSONNull(in);

  const std::string doc = utils::JSONObject().Str("s", in).Take();
  const std::string want = Replaced(in);
  std::string back;
  Check(static_cast<bool>(utils::DecodeRecord(std::string_view(doc), {{"s", &back}})));
  Check(back == want);
  const auto parsed = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
  Check(!parsed.is_discarded() && parsed["s"] == want);
  return 0;
}
