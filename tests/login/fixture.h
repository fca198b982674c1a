// One login server in the test process: real listeners, the upstream links to the platform
// simulator (center, parent and user server), a business Redis of its own, and clients that
// speak the packet protocol over TCP and WebSocket.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/username/client.h"
#include "gprotocol/codec.h"
#include "gprotocol/message.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/server/listeners.h"
#include "internal/server/test_client.h"
#include "tests/platform/dbserver.h"
#include "tests/platform/platformsim.h"
#include "tests/platform/userserver.h"
#include "tests/support/redis_server.h"

namespace logintest {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kServerID = 7001;
inline constexpr std::uint32_t kUserServerID = 3001;
inline constexpr std::uint32_t kHall = 64001;       // safe-mode group, 10.1.2.3
inline constexpr std::uint32_t kWhiteHall = 64002;  // white group, 10.9.9.9
inline constexpr std::uint32_t kMiniHall = 64100;   // mini-game hall
inline constexpr std::uint16_t kHallPort = 9200;
inline constexpr std::uint16_t kWhitePort = 9201;
inline constexpr std::uint16_t kMiniPort = 9300;
inline constexpr std::uint16_t kProbe = 0x7A01;  // answers with the connection's context

// A packet-protocol client over TCP or WebSocket; every read has a safety limit.
class Client {
 public:
  virtual ~Client() = default;
  void Send(std::uint16_t id, gprotocol::Bytes body,
            std::optional<gprotocol::MsgBaseRoute> route = std::nullopt);
  // The next message; none when the connection ended.
  std::optional<gprotocol::Message> Recv();
  // True when the server closed the connection with nothing more to read.
  virtual bool ClosedByServer() = 0;
  virtual void Close() = 0;

  // Message 19 with a device code and host; the reply.
  api::username::client::CheckVersionReply CheckVersion(
      std::uint32_t appID = 1001, std::uint32_t channelID = 31, std::string_view device = "",
      std::optional<std::string_view> host = std::nullopt, std::uint64_t version = 0x0102,
      std::uint16_t clientType = 0x4004);
  // Message 17 under the GUID of the last check version.
  void SendLogin(const api::username::client::Credentials& c, std::uint32_t game = 1);
  gprotocol::Message Login(const api::username::client::Credentials& c, std::uint32_t game = 1);

  gprotocol::UUID guid;

 protected:
  virtual void Write(const std::string& data) = 0;
  virtual std::string ReadChunk() = 0;  // "" at the end

 private:
  gprotocol::DecodeState st_;
  gprotocol::Bytes buf_;
  std::deque<gprotocol::Message> ready_;
};

std::unique_ptr<Client> Tcp(server::testing::ClientLoop& loop, std::uint16_t port);
// base64: the upgrade asks for "datatype" 2 and every frame goes as base64 text.
std::unique_ptr<Client> Ws(server::testing::ClientLoop& loop, std::uint16_t port,
                           bool base64 = false);

// An HTTP/1.1 client on one kept-alive connection: any method, the body sent as given, the
// answer's status, headers and body bytes exactly as they came.
class HttpClient {
 public:
  struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::string Header(std::string_view name) const;  // "" when absent
  };
  HttpClient(server::testing::ClientLoop& loop, std::uint16_t port) : c_(loop, port) {}
  // Throws when the connection ends without an answer.
  Reply Do(std::string_view method, std::string_view path, std::string_view body,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  Reply Post(std::string_view path, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do("POST", path, body, headers);
  }
  // The request is written; its answer comes with Read.
  void Send(std::string_view method, std::string_view path, std::string_view body,
            const std::vector<std::pair<std::string, std::string>>& headers = {});
  Reply Read();

 private:
  server::testing::RawClient c_;
};

// A GUID of 16 rising bytes from `seed`.
inline gprotocol::UUID Fixed(std::uint8_t seed) {
  gprotocol::UUID g;
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return g;
}

// The decoded probe answer.
struct ContextView {
  bool present = false;
  std::uint32_t AppID = 0, ChannelID = 0, IP = 0;
  std::uint64_t Version = 0;
  std::uint16_t ClientType = 0;
  std::string Host, DeviceCode;
  bool IsWebsocket = false;
  gprotocol::UUID GUID;
};
ContextView Probe(Client& c);

// The body of message 22: the request key, the URL, a zero byte and the query.
gprotocol::Bytes WebPost(std::uint64_t key, std::string_view url, std::string_view query);

// Takes every free slot of a limiter while it lives.
class FilledLimiter {
 public:
  explicit FilledLimiter(rate::Limiter& l) : l_(l) {
    while (l_.Increment()) ++held_;
  }
  ~FilledLimiter() {
    for (int i = 0; i < held_; ++i) l_.Decrement();
  }
  FilledLimiter(const FilledLimiter&) = delete;
  FilledLimiter& operator=(const FilledLimiter&) = delete;
  int held() const { return held_; }

 private:
  rate::Limiter& l_;
  int held_ = 0;
};

// Captured lines that hold `text` and `also`.
std::size_t CountOf(const logging::Capture& cap, std::string_view text, std::string_view also = "");

class LoginServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Everything sent on the parent link before this returns has been handled.
  static void Barrier();
  // Runs a business Redis command.
  static std::string RedisCmd(const std::vector<std::string>& args);
  // Polls (1 ms steps, 10 s at most) until `p` holds.
  template <class Pred>
  static bool Eventually(Pred p) {
    for (int i = 0; i < 10000 && !p(); ++i) std::this_thread::sleep_for(1ms);
    return p();
  }

  static std::unique_ptr<testsupport::RedisServer> redis_;
  static platformsim::Platform pf_;
  static std::unique_ptr<platformsim::UserServer> users_;
  static std::unique_ptr<platformsim::DatabaseServer> db_;
  static std::unique_ptr<server::Listeners> listeners_;
  static std::unique_ptr<server::RouteTable> routes_;
  // The second HTTP listener on the same routes (the `http_port` one).
  static std::shared_ptr<server::HTTPServer> http_;
  // Both ports that serve the route table.
  static std::vector<std::uint16_t> HttpPorts();
  server::testing::ClientLoop loop_;

  // A TCP client whose check version succeeded.
  std::unique_ptr<Client> Checked(std::uint32_t app = 1001, std::uint32_t channel = 31,
                                  std::string_view device = "") {
    auto c = Tcp(loop_, listeners_->TCPPort());
    EXPECT_EQ(c->CheckVersion(app, channel, device).Result, 0);
    return c;
  }
};

}  // namespace logintest
