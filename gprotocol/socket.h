// One packet-protocol connection: a client's TCP or WebSocket connection, or an
// upstream link. Its read loop cuts frames, lets the Filter take some, and hands the
// rest to the dispatch table; its send queue is drained by one writer.
//
// Threads: every method is safe from any thread. The read loop, the writer, the
// timers and the transport run on the socket's strand; the context slot and the reply
// mailboxes are guarded by one mutex, the send queue by another.
#pragma once

#include <any>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "gprotocol/message.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"

namespace gprotocol {

class Socket;
class Transport;
class Done;
class MessageQueue;
using SocketPtr = std::shared_ptr<Socket>;

// What a connection is; set before Run. A handler only gets messages of the kinds it
// was registered for.
enum class Kind : std::uint8_t { Client = 1, CenterLink = 2, ParentLink = 4 };
using KindMask = std::uint8_t;
inline constexpr KindMask kClientConnections = 1;
inline constexpr KindMask kUpstreamLinks = 2 | 4;
inline constexpr KindMask MaskOf(Kind k) { return static_cast<KindMask>(k); }

// Message hooks, called inside the read loop.
class Filter {
 public:
  virtual ~Filter() = default;
  // True: the hook consumed the message and it is not dispatched.
  virtual bool OnMessage(const SocketPtr& so, Message& msg) = 0;
  // Called with the whole receive buffer after every read; true drops it unread.
  virtual bool OnRecv(const SocketPtr& so, std::span<const std::uint8_t> data) = 0;
};

// Connection hooks.
class Notify {
 public:
  virtual ~Notify() = default;
  // The read loop has ended; called once per connection.
  virtual void OnClose(const SocketPtr& so) = 0;
  // A read deadline passed; the read loop goes on afterwards.
  virtual void OnReadTimeOut(const SocketPtr& so) = 0;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using FnNotify = std::function<void(const SocketPtr&, Message)>;

  // A socket around the connection: heartbeat interval 10 s, everything else empty.
  static SocketPtr NewSocket(std::unique_ptr<Transport> conn);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Configuration, before Run.
  void SetFilter(std::shared_ptr<Filter> f) { filter_ = std::move(f); }
  void SetNotify(std::shared_ptr<Notify> n) { notify_ = std::move(n); }
  void SetFnNotify(FnNotify fn) { fnNotify_ = std::move(fn); }
  void SetGuid(const UUID& guid) { guid_ = guid; }
  const UUID& GetGuid() const { return guid_; }
  void SetKind(Kind kind) { kind_ = kind; }
  Kind GetKind() const { return kind_; }
  // 0: no deadline.
  void SetReadTimeout(Duration d) { readTimeout_ = d; }
  // 0 or less: no heartbeats.
  void SetHeartbeatInterval(Duration d) { heartbeatInterval_ = d; }
  // What queued frames may cost (their bytes and entries) before Send refuses (0: 4 MiB
  // for clients, 64 MiB for links). A client is not read from while its queue costs
  // over 64 KiB, until it falls to half of that.
  void SetMaxPendingBytes(std::size_t n) { maxPending_ = n; }
  // A write stalled this long closes the connection (default: 60 s for clients, none for
  // links; 0: none).
  void SetWriteTimeout(Duration d) { writeTimeout_ = d; }
  void SetRemoteIP(std::uint32_t ip) { remoteIP_ = ip; }
  void SetHost(std::string host) { host_ = std::move(host); }
  const std::string& GetHost() const { return host_; }
  void SetIsWebsocket(bool v) { isWebsocket_ = v; }
  bool GetIsWebsocket() const { return isWebsocket_; }
  void SetDataType(std::uint8_t t);
  std::uint8_t GetDataType() const { return dataType_; }

  // Peer IPv4 address (first octet most significant): the stored one on a WebSocket,
  // else the transport's peer (an IPv6 peer gives 0).
  std::uint32_t GetRemoteIP() const;
  std::string GetRemoteIPStr() const;

  // The per-connection value (the client's NodeContext). Thread-safe.
  void SetContext(std::any value);
  std::any GetContext() const;
  template <class T>
  void SetContext(std::shared_ptr<T> value) {
    SetContext(std::any(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> GetContextAs() const {
    std::any v = GetContext();
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&v)) return *p;
    return nullptr;
  }

  // Closed once when the connection closes; every waiter wakes.
  const std::shared_ptr<Done>& GetChReplyStop() const { return done_; }
  // The one-slot mailbox for reply `msgID` (made on first use).
  std::shared_ptr<MessageQueue> ChMsgReply(std::uint16_t msgID);
  // The mailbox when it exists.
  std::shared_ptr<MessageQueue> FindMsgReply(std::uint16_t msgID) const;

  Transport& GetConn() { return *conn_; }
  // The read error that ended the read loop; none while running or after a fault.
  std::optional<runtime::Error> GetLastError() const;
  boost::asio::any_io_executor GetExecutor() const;

  // Runs the connection until it ends: read loop, heartbeat and read watchdog. Runs
  // once; a second call returns at once.
  boost::asio::awaitable<void> Run();
  // Run as a task of its own.
  void Start();

  // Queues the encoded message and returns at once (on a WebSocket the header flags are
  // cleared first so the body goes plain). Fails when the connection is closed or its
  // queue is over the cap.
  runtime::Status Send(Message msg);
  // Like Send, then waits until the bytes are written (or the connection closed).
  boost::asio::awaitable<runtime::Status> AsyncSend(Message msg);
  // Queues raw wire bytes.
  runtime::Status PostByte(Bytes data);

  // Idempotent: closes Done, then the connection; pending reads, writes and timers end.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Hands a message on as the read loop does (callback or dispatch table).
  void CallNotify(Message msg);

  // In arrival order, for links (used by the dispatcher).
  void DispatchOrdered(std::function<boost::asio::awaitable<void>()> task);

 private:
  struct State;
  struct Pending;
  explicit Socket(std::unique_ptr<Transport> conn);

  // The tasks spawned on their own get the socket as a parameter: their frame owns it
  // from the moment they are made, not only once they first run (a spawned task starts
  // later, when the last other owner may already have let go).
  boost::asio::awaitable<void> RunOnStrand(SocketPtr self);
  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<void> WriteLoop(SocketPtr self);
  // The heartbeat and the read deadline are timers whose handlers arm them again (a task
  // each would keep a frame per idle connection); they hold the socket weakly.
  void ArmHeartbeat();
  void ArmReadWatchdog();
  boost::asio::awaitable<void> DrainOrdered(SocketPtr self);
  runtime::Status Enqueue(Bytes data, std::shared_ptr<void> waiter);
  bool OverReadPause();
  void ArmStall(std::chrono::steady_clock::time_point at);
  void Deliver(Message msg);
  void DoClose();
  std::size_t MaxPending() const;
  Duration WriteTimeout() const;

  std::unique_ptr<Transport> conn_;
  std::unique_ptr<State> st_;
  std::shared_ptr<Done> done_;
  std::shared_ptr<Filter> filter_;
  std::shared_ptr<Notify> notify_;
  FnNotify fnNotify_;
  UUID guid_;
  Kind kind_ = Kind::Client;
  Duration readTimeout_{};
  Duration heartbeatInterval_ = std::chrono::seconds(10);
  std::size_t maxPending_ = 0;
  std::optional<Duration> writeTimeout_;
  std::uint32_t remoteIP_ = 0;
  std::string host_;
  bool isWebsocket_ = false;
  std::uint8_t dataType_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
};

}  // namespace gprotocol
