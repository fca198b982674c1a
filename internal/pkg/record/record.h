// User-event records: one JSON object per guest role allocation, registration,
// outside-channel registration and login, sent to the Kafka topic `kafka.topic`.
// Without a `kafka` section every writer returns at once, without error.
//
// The writers take plain views of what the caller knows (the connection's
// context, the request parameters, the verified identity), so this package needs
// nothing of sockets or channel adapters.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/kafka/producer.h"
#include "internal/pkg/record/msg.h"
#include "internal/pkg/runtime/error.h"

namespace record {

// The connection (or HTTP request) context fields a record reads.
struct Conn {
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::span<const std::uint8_t> DeviceCode;  // the zero-terminated 42-byte field
  std::uint32_t IP = 0;                      // IPv4, first octet in the top byte
  std::uint64_t Version = 0;
  bool IsWebsocket = false;
};

// Request parameters: name to values; a record reads the first value.
using RawParams = std::map<std::string, std::vector<std::string>, std::less<>>;

// One request: its context and parameters.
struct Params {
  Conn Ctx;
  const RawParams* Raw = nullptr;
  // The first value of `name`; "" when absent.
  std::string Get(std::string_view name) const;
};

// The identity an outside channel confirmed.
struct Identity {
  std::string UserName;
  std::string NickName;
  std::uint16_t UserFrom = 0;
  std::string OpenID;
  std::string UnionID;
};

// Local time "2006-01-02 15:04:05" of a Unix second.
std::string FormatLocal(std::int64_t unixSeconds);
// The "share_time" parameter as written into a record (see ShareFields).
std::string ShareTime(std::string_view param);

// ---- Builders: the record of each writer, for a given time text and brand id.
Msg AllocRoleMsg(std::uint32_t userID, std::span<const std::uint16_t> username,
                 std::span<const std::uint16_t> nickname, const Conn& ctx, std::int64_t brandID,
                 const std::string& now);
Msg RegisterMsg(std::string_view userfrom, std::string_view username, std::uint32_t userID,
                const Params& p, const std::string& now);
Msg ThirdpartyRegisterMsg(const Params& p, const Identity& r, std::uint32_t userID,
                          std::int64_t brandID, const std::string& now);
Msg LoginMsg(std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
             std::uint16_t hallPort, const Conn& ctx, const std::string& now);
Msg LoginByThirdpartyMsg(const Params& p, const Identity& r, std::uint32_t userID,
                         std::uint32_t hallID, std::string_view hallIP, std::uint16_t hallPort,
                         bool isMinGameLogin, bool isNewUser, std::int64_t brandID,
                         const std::string& now);

// Sends records to one topic. A writer without a producer sends nothing.
class Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Writer(std::shared_ptr<kafka::AsyncProducer> producer, std::string topic, std::int64_t brandID,
         Clock clock = std::chrono::system_clock::now);

  boost::asio::awaitable<runtime::Status> AllocRole(std::uint32_t userID,
                                                    std::span<const std::uint16_t> username,
                                                    std::span<const std::uint16_t> nickname,
                                                    Conn ctx) const;
  boost::asio::awaitable<runtime::Status> Register(std::string userfrom, std::string username,
                                                   std::uint32_t userID, Params p) const;
  boost::asio::awaitable<runtime::Status> ThirdpartyRegister(Params p, Identity r,
                                                             std::uint32_t userID) const;
  boost::asio::awaitable<runtime::Status> Login(std::uint32_t userID, std::uint32_t hallID,
                                                std::string hallIP, std::uint16_t hallPort,
                                                Conn ctx) const;
  boost::asio::awaitable<runtime::Status> LoginByThirdparty(
      Params p, Identity r, std::uint32_t userID, std::uint32_t hallID, std::string hallIP,
      std::uint16_t hallPort, bool isMinGameLogin, bool isNewUser) const;

 private:
  std::string Now() const;
  boost::asio::awaitable<runtime::Status> Send(const Msg& m) const;

  std::shared_ptr<kafka::AsyncProducer> producer_;
  std::string topic_;
  std::int64_t brandID_;
  Clock clock_;
};

// ---- The process's writers: topic and brand from the main configuration, the
// producer from the shared stores. Nothing is sent without a `kafka` section.
// Callers keep the arrays and maps alive until the awaitable finished.
boost::asio::awaitable<runtime::Status> AllocRole(std::uint32_t userID,
                                                  std::span<const std::uint16_t> username,
                                                  std::span<const std::uint16_t> nickname,
                                                  Conn ctx);
boost::asio::awaitable<runtime::Status> Register(std::string userfrom, std::string username,
                                                 std::uint32_t userID, Params p);
boost::asio::awaitable<runtime::Status> ThirdpartyRegister(Params p, Identity r,
                                                           std::uint32_t userID);
boost::asio::awaitable<runtime::Status> Login(std::uint32_t userID, std::uint32_t hallID,
                                              std::string hallIP, std::uint16_t hallPort, Conn ctx);
boost::asio::awaitable<runtime::Status> LoginByThirdparty(Params p, Identity r,
                                                          std::uint32_t userID,
                                                          std::uint32_t hallID, std::string hallIP,
                                                          std::uint16_t hallPort,
                                                          bool isMinGameLogin, bool isNewUser);

}  // namespace record
