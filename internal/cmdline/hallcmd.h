// The hall-directory operations an operator command carries out. The hall directory
// implements this; the console and the center's command handler call it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/pkg/runtime/error.h"

namespace cmdline {

class HallCommands {
 public:
  virtual ~HallCommands() = default;
  virtual runtime::Status AddIP(const std::string& ip, std::uint32_t hallID, int group) = 0;
  virtual runtime::Status RemoveIP(const std::string& ip, std::uint32_t hallID, int group) = 0;
  virtual void SetReconnectIP(const std::string& key, const std::string& ip) = 0;
  virtual void Lock(std::uint32_t hallID) = 0;
  virtual void Unlock(std::uint32_t hallID) = 0;
};

}  // namespace cmdline
