/*
 * Adapts the console's HallCommands interface to the free functions of the hall namespace, holding
 * no state of its own.
 */
#include "internal/hall/commands.h"

#include "internal/hall/hall.h"

namespace hall {
namespace {

class DirectoryCommands final : public cmdline::HallCommands {
 public:
  runtime::Status AddIP(const std::string& ip, std::uint32_t id, int group) override {
    // The hall:: prefix is needed: a plain AddIP here would find this member and call itself.
    return hall::AddIP(ip, id, group);
  }
  runtime::Status RemoveIP(const std::string& ip, std::uint32_t id, int group) override {
    return hall::RemoveIP(ip, id, group);
  }
  void SetReconnectIP(const std::string& key, const std::string& ip) override {
    hall::SetReconnectIP(key, ip);
  }
  void Lock(std::uint32_t id) override { hall::Lock(id); }
  void Unlock(std::uint32_t id) override { hall::Unlock(id); }
};

}  // namespace

std::shared_ptr<cmdline::HallCommands> Commands() { return std::make_shared<DirectoryCommands>(); }

}  // namespace hall
