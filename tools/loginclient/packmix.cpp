/*
 * Reads both substitution tables from one YAML file and hands them to gprotocol as a pair; a bad
 * entry throws, and the single catch turns that into a failed Status.
 */
#include "tools/loginclient/packmix.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <vector>

#include "gprotocol/pack.h"

namespace loginclient {

runtime::Status UsePackMix(const std::string& file) {
  try {
    YAML::Node root = YAML::LoadFile(file);
    YAML::Node mix = root["pack_mix"];
    if (!mix) return runtime::Ok();
    auto table = [&](const char* key) {
      std::vector<std::uint8_t> t;
      for (const auto& v : mix[key]) {
        // Read as int so that -1 or 256 reaches the range check and is reported with its key; the
        // table's length is not checked here.
        int n = v.as<int>();
        if (n < 0 || n > 255) {
          throw std::runtime_error(fmt::format("pack_mix.{}: {} is not a byte value", key, n));
        }
        t.push_back(static_cast<std::uint8_t>(n));
      }
      return t;
    };
    auto enc = table("encode");
    auto dec = table("decode");
    if (auto st = gprotocol::SetPackMix(enc, dec); !st) {
      return runtime::Fail(fmt::format("{}: pack_mix: {}", file, st.error().message()));
    }
  } catch (const std::exception& e) {
    return runtime::Fail(fmt::format("{}: {}", file, e.what()));
  }
  return runtime::Ok();
}

}  // namespace loginclient
