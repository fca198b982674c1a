// A small stand-in for the platform the login server registers with: a center and a
// parent server on loopback, speaking the packet protocol over TCP.
//
//   login server --0x7000 register--> center   --0x7001 identity, names the parent-->
//   login server --0x7000 register--> parent   --0x7001 accepted-->
//                                     parent   --0x7009 user server (type 3), halls (type 5)-->
//   center/parent --0x7006/0x7007/0x5002--> login server --0x500E answer--> center
//
// Every message a peer receives is kept so tests can wait for it; handlers can be added
// per message id (the user-server role adds its route messages this way).
// Threads: handlers run on the connection's strand; every public method is safe from
// any thread, and the Wait* methods block the calling (test) thread.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gprotocol/header.h"
#include "gprotocol/message.h"
#include "gprotocol/socket.h"
#include "internal/pkg/runtime/error.h"

namespace platformsim {

using namespace std::chrono_literals;

// A server of the platform as notices carry it.
struct ServerInfo {
  std::uint32_t ID = 0;
  std::uint32_t Type = 0;  // 3 user server, 4 login server, 5 hall
  std::uint32_t IP = 0;    // first octet most significant
  std::uint16_t Port = 0;
};

// What the login server sent in its register request (0x7000).
struct Registration {
  gprotocol::UUID GUID;
  std::u16string Name, Password;  // up to the first zero unit
  std::uint32_t Type = 0, IP = 0, Version = 0, ServerFlag = 0;
  std::array<std::uint8_t, 6> Mac{};
  std::uint8_t NeedServerInfo = 0;
  std::string NameUtf8() const;
  std::string PasswordUtf8() const;
};
std::optional<Registration> DecodeRegistration(const gprotocol::Message& msg);

// How a peer answers a registration.
struct RegisterScript {
  std::uint8_t code = 0;  // the register code sent back (0 accepted)
  std::size_t cutAt = 0;  // > 0: the reply body is cut to this many bytes
  bool silent = false;    // no reply at all
  bool close = false;     // the link is closed instead of answered
  std::string password;   // when set, any other password is refused with code 5
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using Handler = std::function<void(const gprotocol::SocketPtr&, const gprotocol::Message&)>;

  Peer(boost::asio::any_io_executor ex, std::string name);
  virtual ~Peer();

  // Listens on 127.0.0.1:`port` (0: a free one) and accepts connections.
  runtime::Status Listen(std::uint16_t port = 0);
  std::uint16_t Port() const { return port_; }
  // Called for every message of `id` after it is recorded; replaces an earlier handler.
  void Handle(std::uint16_t id, Handler fn);

  // Sends on the newest open connection that has sent a message (else the newest open one,
  // else the newest): a connection that never speaks the protocol, or has gone, is taken for a
  // stray from elsewhere on the machine (a probe or a login server of another test that dialled
  // a port this peer now holds), not the login server.
  runtime::Status Send(gprotocol::Message msg);
  runtime::Status SendNotice(std::uint16_t msgID, const ServerInfo& s);
  runtime::Status SendLeave(std::uint32_t id, std::uint32_t type);
  // Several messages in one write, so they arrive in one segment.
  runtime::Status SendTogether(std::vector<gprotocol::Message> msgs);
  // An operator command (0x5002) with its route section.
  static gprotocol::Message NewCommand(std::uint16_t cmdID, std::u16string_view text,
                                       std::optional<std::uint16_t> needReply,
                                       const gprotocol::MsgBaseRoute& route);

  // The answer to a routed request: message `id` with `body` and the request's route
  // with FromServer and ToServer exchanged (how the user server answers a route message).
  static gprotocol::Message NewRouteReply(const gprotocol::Message& request, std::uint16_t id,
                                          gprotocol::Bytes body);

  // The next received message of `id` not yet taken; none after `limit`.
  std::optional<gprotocol::Message> WaitFor(std::uint16_t id,
                                            std::chrono::milliseconds limit = 10s);
  // True once `n` connections have been accepted.
  bool WaitConnections(std::size_t n, std::chrono::milliseconds limit = 10s);
  // True once the newest connection has been closed by the other side (or by CloseLink).
  bool WaitClosed(std::chrono::milliseconds limit = 10s);
  std::size_t Received(std::uint16_t id) const;
  // True once `n` messages of `id` have arrived (heartbeats included).
  bool WaitReceived(std::uint16_t id, std::size_t n, std::chrono::milliseconds limit = 10s);

  // Closes every connection (the login server sees its link end).
  void CloseLinks();
  // The connections for a failure message: each one's peer, state, messages and bytes
  // received, and its first bytes.
  std::string Describe() const;
  // Closes the listener and the connections.
  void Stop();

 protected:
  void OnMessage(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);
  gprotocol::SocketPtr Newest() const;

 private:
  struct Listener;
  struct Conn;
  class Recorder;
  void Accept();

  boost::asio::any_io_executor ex_;
  std::string name_;
  std::unique_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint16_t, Handler> handlers_;
  std::map<std::uint16_t, std::deque<gprotocol::Message>> inbox_;
  std::map<std::uint16_t, std::size_t> counts_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
};

// The parent: accepts the login server's registration, then announces the user server
// (0x7009 type 3) and the halls (0x7009 type 5).
class Parent : public Peer {
 public:
  struct Options {
    RegisterScript script;
    std::optional<ServerInfo> userServer = ServerInfo{3001, 3, 0x7F000001, 0};
    std::vector<ServerInfo> halls;
  };
  Parent(boost::asio::any_io_executor ex, Options opt);
  void SetScript(const RegisterScript& s);

 private:
  void OnRegister(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);
  std::mutex optMu_;
  Options opt_;
};

// The center: checks the registration and answers with the login server's identity,
// naming the parent.
class Center : public Peer {
 public:
  struct Options {
    RegisterScript script;
    std::uint32_t serverID = 7001;
    std::string parentHost = "127.0.0.1";
    std::uint16_t parentPort = 0;
    std::string parentPass;  // "" makes the login server use its fallback password
    bool withLogServer = true;
  };
  Center(boost::asio::any_io_executor ex, Options opt);
  void SetScript(const RegisterScript& s);
  void SetParent(std::string host, std::uint16_t port);

  // The body of an accepting reply for these options (GUID and code first).
  static gprotocol::Bytes ReplyBody(const Options& opt, std::uint8_t code);

 private:
  void OnRegister(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);
  std::mutex optMu_;
  Options opt_;
};

// A center naming its own parent; both listening on free loopback ports.
struct Platform {
  std::shared_ptr<Center> center;
  std::shared_ptr<Parent> parent;

  static runtime::Result<Platform> Start(boost::asio::any_io_executor ex, Center::Options c = {},
                                         Parent::Options p = {}, std::uint16_t centerPort = 0,
                                         std::uint16_t parentPort = 0);
  void Stop();
};

}  // namespace platformsim
