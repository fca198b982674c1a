/*
 * Tracks which halls are online and picks a hall and address for a login. hallList_ holds the
 * online records, hallLocked_ the locked ids, and each Halls pairs a Map of known halls with a
 * List of those that can be picked now. JoinIn, Leave, Lock, Unlock and the address edits keep the
 * Lists in step with that state. Dispatch only reads: it takes the mini-game halls or a group by
 * weight, indexes by the hash, then applies the configured overrides. Private helpers take no lock
 * and rely on the caller holding mu_.
 */
#include "internal/hall/hall.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/pkg/log/log.h"
#include "utils/strings.h"

namespace hall {
namespace {

// The list must already be ascending; a present id is left alone, and 20 put into [10 30] gives
// [10 20 30].
void InsertSorted(std::vector<std::uint32_t>& list, std::uint32_t id) {
  auto it = std::lower_bound(list.begin(), list.end(), id);
  if (it == list.end() || *it != id) list.insert(it, id);
}

void Erase(std::vector<std::uint32_t>& list, std::uint32_t id) {
  auto it = std::lower_bound(list.begin(), list.end(), id);
  if (it != list.end() && *it == id) list.erase(it);
}

bool Contains(const std::vector<std::uint32_t>& list, std::uint32_t id) {
  return std::binary_search(list.begin(), list.end(), id);
}

// Lists as the log lines print them: "[1 2 3]".
template <class T>
std::string ListText(const std::vector<T>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

struct GroupKey {
  int group;
  std::string_view key;
};
// These texts must match the document's keys exactly, spelling included; an object under another
// key is ignored.
constexpr GroupKey kDocumentKeys[] = {
    {kSafeMode, "ipSafeMode"},
    {kUnknown, "ipUnkownGroup"},
    {kWhite, "ipWhiteGroup"},
    {kBlack, "ipBlackGroup"},
};

}  // namespace

Settings Settings::FromConfig() {
  const auto& opt = configs::Get();
  Settings s;
  s.hall = opt.Hall;
  s.deployType = opt.DeployType;
  s.brandID = opt.Brand.ID;
  s.miniGameIDs = configs::GetHallList();
  return s;
}

void Directory::SetTestUserCheck(std::function<bool(std::uint32_t)> isTestUser) {
  std::unique_lock lock(mu_);
  isTestUser_ = std::move(isTestUser);
}

// A number outside 1 to 4 gives null, which is how AddIP and RemoveIP refuse a wrong group.
Halls* Directory::SetOf(int group) {
  switch (group) {
    case kSafeMode:
      return &saveModeHalls_;
    case kUnknown:
      return &unknownHalls_;
    case kWhite:
      return &whiteHalls_;
    case kBlack:
      return &blackHalls_;
  }
  return nullptr;
}

const Halls* Directory::SetOf(int group) const {
  return const_cast<Directory*>(this)->SetOf(group);
}

void Directory::Init() {
  std::unique_lock lock(mu_);
  // An empty entry only marks the id as a mini-game hall; JoinIn later fills in its address and
  // lists it.
  for (auto id : settings_.miniGameIDs) vgameHalls_.Map.try_emplace(id);
}

runtime::Status Directory::ApplyDocument(std::string_view body) {
  // With exceptions turned off, bad JSON comes back as a discarded value. Parsing precedes the
  // lock, so a refused body changes nothing and readers are not held up.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return runtime::Fail("not a JSON object");
  std::unique_lock lock(mu_);
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string()) {
      reconnectIPs_.push_back(value.get<std::string>());
      continue;
    }
    if (!value.is_object()) continue;
    Halls* set = nullptr;
    for (const auto& gk : kDocumentKeys) {
      if (key == gk.key) set = SetOf(gk.group);
    }
    if (!set) continue;
    for (const auto& [idText, addrs] : value.items()) {
      Hall entry;
      if (addrs.is_array()) {
        for (const auto& a : addrs) {
          if (a.is_string()) entry.IPs.push_back(a.get<std::string>());
        }
      }
      // Entries without an address are not stored, so a stored group entry has at least one and
      // can be indexed by a remainder.
      if (entry.IPs.empty()) continue;
      // A text that is not a decimal number reads as 0; the number is cut to 32 bits.
      const auto id = static_cast<std::uint32_t>(utils::AtoUi(idText));
      // Replaces a hall's earlier addresses rather than adding to them.
      set->Map[id] = std::move(entry);
      if (hallList_.contains(id)) InsertSorted(set->List, id);
    }
  }
  return runtime::Ok();
}

namespace {

void Found(Choice& c, const std::string& ip, std::uint16_t port) {
  c.ip = ip;
  c.port = port;
  c.ok = true;
}

}  // namespace

// Bounds: 101 and up is unknown, 1 to 100 white, 0 safemode, and below 0 black.
Directory::IPGroup Directory::GroupOf(std::int64_t weight) const {
  if (weight > 100) return {"unknown", &unknownHalls_};
  if (weight < 0) return {"black", &blackHalls_};
  if (weight == 0) return {"safemode", &saveModeHalls_};
  return {"white", &whiteHalls_};
}

void Directory::DispatchMiniGame(std::uint32_t svrID, std::uint64_t hashVal, Choice& c) const {
  // A requested hall is looked up among the online ones, not in the List, so a locked hall is
  // still given; there is no fall back to another hall.
  if (svrID != 0) {
    if (auto it = hallList_.find(svrID); it != hallList_.end() && !it->second.IPs.empty()) {
      Found(c, it->second.IPs.front(), it->second.Port);
    }
    return;
  }
  if (vgameHalls_.List.empty()) return;
  // The hash picks by remainder: with [500 501], hash 1 gives 501. The empty check above keeps the
  // divisor from being 0.
  c.hallID = vgameHalls_.List[hashVal % vgameHalls_.List.size()];
  auto it = vgameHalls_.Map.find(c.hallID);
  if (it != vgameHalls_.Map.end() && !it->second.IPs.empty()) {
    Found(c, it->second.IPs.front(), it->second.Port);
  }
}

void Directory::DispatchInGroup(const Halls& group, std::uint32_t svrID, std::uint64_t hashVal,
                                Choice& c) const {
  if (svrID != 0) {
    auto online = hallList_.find(svrID);
    if (online == hallList_.end()) return;
    auto entry = group.Map.find(svrID);
    if (entry != group.Map.end() && !entry->second.IPs.empty()) {
      // The address comes from the group entry and the port from the online record, because group
      // entries carry port 0.
      Found(c, entry->second.IPs[hashVal % entry->second.IPs.size()], online->second.Port);
    } else if (!reconnectIPs_.empty()) {
      Found(c, reconnectIPs_[hashVal % reconnectIPs_.size()], online->second.Port);
    }
    return;
  }
  if (group.List.empty()) return;
  // The hash is reduced twice, by the list length and then by the address count: with [10 20],
  // hash 2 takes hall 10, and of its two addresses the first.
  c.hallID = group.List[hashVal % group.List.size()];
  auto entry = group.Map.find(c.hallID);
  auto online = hallList_.find(c.hallID);
  if (entry != group.Map.end() && !entry->second.IPs.empty() && online != hallList_.end()) {
    Found(c, entry->second.IPs[hashVal % entry->second.IPs.size()], online->second.Port);
  }
}

void Directory::ApplyOverrides(std::uint32_t userID, std::uint64_t hashVal, bool isWebsocket,
                               Choice& c) const {
  // The configuration's static address: with its ports it answers every login, without
  // them it only replaces the address of a hall found.
  const auto& h = settings_.hall;
  // WebSocket logins use the inner address if one is set, otherwise the outer; address and ports
  // come from the same side.
  bool inner = isWebsocket && !h.InnerIP.empty();
  const std::string& staticIP = inner ? h.InnerIP : h.OuterIP;
  const auto& staticPorts = inner ? h.InnerPort : h.OuterPort;
  if (!staticIP.empty()) {
    if (!staticPorts.empty()) {
      Found(c, staticIP, staticPorts[hashVal % staticPorts.size()]);
    } else if (c.ok) {
      c.ip = staticIP;
    }
  }
  // ok is left untouched here, so a dispatch that found no hall still reports failure. The check
  // runs under the shared lock and must not call back into this directory.
  if (settings_.brandID == 3 && isTestUser_ && isTestUser_(userID)) {
    c.ip = h.OLTestIP;
    c.port = h.OLTestPort;
  }
}

Choice Directory::Dispatch(const gprotocol::UUID& guid, std::uint32_t userID, std::uint32_t svrID,
                           std::int64_t weight, std::uint64_t hashVal, bool isWebsocket) const {
  std::shared_lock lock(mu_);
  // Starting from svrID means a failed request still names the hall asked for.
  Choice c{.hallID = svrID};
  IPGroup group{{}, &vgameHalls_};
  if (isWebsocket) {
    DispatchMiniGame(svrID, hashVal, c);
  } else {
    group = GroupOf(weight);
    DispatchInGroup(*group.halls, svrID, hashVal, c);
  }
  ApplyOverrides(userID, hashVal, isWebsocket, c);

  logging::Debug("hall dispatch", [&] {
    return logging::FieldList{{"rid", guid.Int()},
                              {"guid", guid.String()},
                              {"userID", userID},
                              {"hallID", c.hallID},
                              {"weight", weight},
                              {"hashVal", hashVal},
                              {"isMinGame", isWebsocket},
                              {"group", group.name},
                              {"ip", c.ip},
                              {"port", c.port},
                              {"hallList", ListText(group.halls->List)}};
  });
  return c;
}

// Callers hold the exclusive lock and have made sure that the hall is online and not locked.
void Directory::MakeSelectable(std::uint32_t id) {
  for (int g : {kBlack, kWhite, kUnknown, kSafeMode}) {
    Halls* set = SetOf(g);
    if (set->Map.contains(id)) InsertSorted(set->List, id);
  }
}

void Directory::JoinIn(std::uint32_t id, const std::string& ip, std::uint16_t port) {
  logging::Info("hall join in", {{"id", id}, {"ip", ip}, {"port", port}});
  std::unique_lock lock(mu_);
  // try_emplace keeps an existing record: a hall announced twice keeps its first address and port
  // until Leave.
  auto [online, fresh] = hallList_.try_emplace(id, Hall{{ip}, port});
  // A locked hall is recorded as online but not listed here; Unlock does that later.
  if (hallLocked_.contains(id)) return;
  if (auto mg = vgameHalls_.Map.find(id);
      mg != vgameHalls_.Map.end() && !Contains(vgameHalls_.List, id)) {
    // Dispatch reads mini-game addresses from this Map, so the online record is copied in.
    mg->second = online->second;
    InsertSorted(vgameHalls_.List, id);
  }
  MakeSelectable(id);
}

void Directory::Leave(std::uint32_t id) {
  logging::Info("hall leave", {{"id", id}});
  std::unique_lock lock(mu_);
  hallList_.erase(id);
  Erase(vgameHalls_.List, id);
  // Map entries survive, so a hall that returns unlocked regains its groups without a new
  // document.
  for (int g : {kSafeMode, kUnknown, kWhite, kBlack}) Erase(SetOf(g)->List, id);
}

void Directory::Lock(std::uint32_t id) {
  logging::SInfof("lock hall, id: {}", id);
  std::unique_lock lock(mu_);
  if (!hallLocked_.insert(id).second) return;
  if (vgameHalls_.Map.contains(id)) Erase(vgameHalls_.List, id);
  // Group Lists hold only online halls, so an offline one needs no removal.
  if (hallList_.contains(id)) {
    for (int g : {kSafeMode, kUnknown, kWhite, kBlack}) Erase(SetOf(g)->List, id);
  }
}

void Directory::Unlock(std::uint32_t id) {
  logging::SInfof("unlock hall, id: {}", id);
  std::unique_lock lock(mu_);
  if (hallLocked_.erase(id) == 0) return;
  auto online = hallList_.find(id);
  if (online == hallList_.end()) return;
  if (auto mg = vgameHalls_.Map.find(id);
      mg != vgameHalls_.Map.end() && !Contains(vgameHalls_.List, id)) {
    mg->second = online->second;
    InsertSorted(vgameHalls_.List, id);
  }
  MakeSelectable(id);
}

runtime::Status Directory::AddIP(const std::string& ip, std::uint32_t id, int group) {
  logging::SInfof("add ip, ip:{}, id:{}, group:{}", ip, id, group);
  std::unique_lock lock(mu_);
  Halls* set = SetOf(group);
  // Arguments are checked before Map[id] below, which would create an empty entry.
  if (id == 0 || ip.empty() || !set) return runtime::Fail(std::string(kIllArguments));
  Hall& entry = set->Map[id];
  if (std::find(entry.IPs.begin(), entry.IPs.end(), ip) == entry.IPs.end()) {
    entry.IPs.push_back(ip);
  }
  if (hallList_.contains(id)) {
    InsertSorted(set->List, id);
    logging::SInfof("hall({}) is ready: {}, ips: {}", id, ListText(set->List), ListText(entry.IPs));
  } else {
    logging::SWarnf("hall({}) is not online", id);
  }
  return runtime::Ok();
}

runtime::Status Directory::RemoveIP(const std::string& ip, std::uint32_t id, int group) {
  logging::SInfof("remove ip, ip:{}, id:{}, group:{}", ip, id, group);
  std::unique_lock lock(mu_);
  Halls* set = SetOf(group);
  if (id == 0 || ip.empty() || !set) return runtime::Fail(std::string(kIllArguments));
  auto it = set->Map.find(id);
  if (it == set->Map.end()) {
    logging::SWarnf("hall({}) is not for me to maintain", id);
    return runtime::Ok();
  }
  auto& ips = it->second.IPs;
  ips.erase(std::remove(ips.begin(), ips.end(), ip), ips.end());
  // Copied for the log line, since erasing the map entry destroys the vector that ips refers to.
  std::vector<std::string> left = ips;
  if (ips.empty()) {
    Erase(set->List, id);
    set->Map.erase(it);
  }
  logging::SInfof("hall({}) is removed: {}, ips: {}", id, ListText(set->List), ListText(left));
  return runtime::Ok();
}

void Directory::SetReconnectIP(const std::string& /*key*/, const std::string& ip) {
  std::unique_lock lock(mu_);
  if (std::find(reconnectIPs_.begin(), reconnectIPs_.end(), ip) != reconnectIPs_.end()) return;
  reconnectIPs_.push_back(ip);
  logging::SInfof("set reconnect ip: {}", ListText(reconnectIPs_));
}

// Returns a copy, so the caller can use it after the lock is released; a wrong number gives an
// empty one.
Halls Directory::Group(int group) const {
  std::shared_lock lock(mu_);
  const Halls* set = SetOf(group);
  return set ? *set : Halls{};
}

Halls Directory::MiniGames() const {
  std::shared_lock lock(mu_);
  return vgameHalls_;
}

bool Directory::IsOnline(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  return hallList_.contains(id);
}

bool Directory::IsLocked(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  return hallLocked_.contains(id);
}

std::vector<std::string> Directory::ReconnectIPs() const {
  std::shared_lock lock(mu_);
  return reconnectIPs_;
}

}  // namespace hall
