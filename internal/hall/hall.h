// The directory of hall servers and the choice of a hall for every login.
//
// One reader-writer lock guards all state: Dispatch holds it shared, every other
// operation exclusively. Halls come online and go away by platform notices
// (JoinIn/Leave), operators lock them and edit their IP groups, and an IP-group
// document fetched at start-up gives, per hall, the addresses clients of each
// standing may use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "configs/configs.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"

namespace hall {

inline constexpr std::string_view kNotAvailableHall = "not available hall";
inline constexpr std::string_view kIllArguments = "ill-arguments";

// IP groups as operators number them.
enum Group : int { kSafeMode = 1, kUnknown = 2, kWhite = 3, kBlack = 4 };

// An online record (one address and the announced port) or a group entry
// (the hall's addresses for one IP group, port 0).
struct Hall {
  std::vector<std::string> IPs;
  std::uint16_t Port = 0;
};

struct Halls {
  std::vector<std::uint32_t> List;  // selectable now, ascending, unique
  std::map<std::uint32_t, Hall> Map;
};

struct Choice {
  std::uint32_t hallID = 0;
  std::string ip;
  std::uint16_t port = 0;
  bool ok = false;  // false: "not available hall"
};

// What the directory reads of the configuration.
struct Settings {
  configs::EntityHall hall;
  std::int64_t deployType = 0;
  std::int64_t brandID = 0;
  std::vector<std::uint32_t> miniGameIDs;  // expanded hall.ids

  static Settings FromConfig();  // from configs::Get()
};

class Directory {
 public:
  explicit Directory(Settings settings) : settings_(std::move(settings)) {}

  // Marks the configured mini-game hall ids.
  void Init();
  // Applies an IP-group document (a JSON object); error when it is not one.
  runtime::Status ApplyDocument(std::string_view body);

  Choice Dispatch(const gprotocol::UUID& guid, std::uint32_t userID, std::uint32_t svrID,
                  std::int64_t weight, std::uint64_t hashVal, bool isWebsocket) const;

  void JoinIn(std::uint32_t id, const std::string& ip, std::uint16_t port);
  void Leave(std::uint32_t id);
  void Lock(std::uint32_t id);
  void Unlock(std::uint32_t id);
  runtime::Status AddIP(const std::string& ip, std::uint32_t id, int group);
  runtime::Status RemoveIP(const std::string& ip, std::uint32_t id, int group);
  void SetReconnectIP(const std::string& key, const std::string& ip);

  const Settings& settings() const { return settings_; }
  // Consulted by Dispatch for brand 3 (the test-user set of the shared stores).
  void SetTestUserCheck(std::function<bool(std::uint32_t)> isTestUser);

  // Read-only views for tests and the console.
  Halls Group(int group) const;
  Halls MiniGames() const;
  bool IsOnline(std::uint32_t id) const;
  bool IsLocked(std::uint32_t id) const;
  std::vector<std::string> ReconnectIPs() const;

 private:
  struct IPGroup {
    std::string_view name;  // as the dispatch log line names it
    const Halls* halls;
  };

  Halls* SetOf(int group);
  const Halls* SetOf(int group) const;
  void MakeSelectable(std::uint32_t id);

  // Steps of Dispatch, under the shared lock. Each fills `c` when it finds a hall.
  // The IP group of a client's weight.
  IPGroup GroupOf(std::int64_t weight) const;
  // A WebSocket (mini-game) login: the online hall asked for, else a selectable mini-game hall.
  void DispatchMiniGame(std::uint32_t svrID, std::uint64_t hashVal, Choice& c) const;
  // Any other login: the online hall asked for at its address in the group (else at a
  // reconnect address), else one of the group's selectable halls.
  void DispatchInGroup(const Halls& group, std::uint32_t svrID, std::uint64_t hashVal,
                       Choice& c) const;
  // The configured static address and the test-user address of brand 3 come last.
  void ApplyOverrides(std::uint32_t userID, std::uint64_t hashVal, bool isWebsocket,
                      Choice& c) const;

  Settings settings_;
  std::function<bool(std::uint32_t)> isTestUser_;
  mutable std::shared_mutex mu_;
  Halls saveModeHalls_, unknownHalls_, whiteHalls_, blackHalls_, vgameHalls_;
  std::map<std::uint32_t, Hall> hallList_;
  std::set<std::uint32_t> hallLocked_;
  std::vector<std::string> reconnectIPs_;
};

// The process-wide directory, made from the configuration by Init.
Directory& Default();
void Init();
// Loads the IP-group document for this server (skipped when deploy_type is 1).
boost::asio::awaitable<runtime::Status> Fetch(std::uint32_t id);

Choice Dispatch(const gprotocol::UUID& guid, std::uint32_t userID, std::uint32_t svrID,
                std::int64_t weight, std::uint64_t hashVal, bool isWebsocket);
void JoinIn(std::uint32_t id, const std::string& ip, std::uint16_t port);
void Leave(std::uint32_t id);
void Lock(std::uint32_t id);
void Unlock(std::uint32_t id);
runtime::Status AddIP(const std::string& ip, std::uint32_t id, int group);
runtime::Status RemoveIP(const std::string& ip, std::uint32_t id, int group);
void SetReconnectIP(const std::string& key, const std::string& ip);

}  // namespace hall
