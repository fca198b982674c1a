// An RPC service simulator for tests: a loopback TCP server speaking the drovan
// frame, with its own framing code. Each request (heartbeats included) goes to a
// handler that may reply at once, later, in any order, with an error, with any
// body, or close the connection. Runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drovan/codec/proto/header.pb.h"

namespace rpcsim {

struct Request {
  proto::Header header;
  std::string body;
  std::string frame;     // the whole frame as received
  std::size_t conn = 0;  // connection number, from 1
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::size_t id() const = 0;
  // One frame: the header as given, then body.
  virtual void Reply(const proto::Header& header, const std::string& body) = 0;
  // Bytes as they are (broken frames).
  virtual void SendRaw(const std::string& bytes) = 0;
  virtual void Close() = 0;
};

// Runs on the simulator's thread; conn may be kept to reply later.
using Handler = std::function<void(const std::shared_ptr<Conn>& conn, const Request& req)>;

// Replies to every request and heartbeat with its Seq and Type, echoing the body.
Handler Echo();
// Reads everything, answers nothing.
Handler Silent();
// A reply header for req: same Seq and Type.
proto::Header ReplyHeader(const Request& req);

class RpcSim {
 public:
  explicit RpcSim(Handler handler = Echo());
  ~RpcSim();
  RpcSim(const RpcSim&) = delete;
  RpcSim& operator=(const RpcSim&) = delete;

  std::string Addr() const;  // "127.0.0.1:port"
  void SetHandler(Handler handler);

  std::size_t Accepted() const;
  std::size_t Disconnected() const;
  std::vector<Request> Requests() const;
  // Waits until at least n requests arrived / n connections ended (false after timeout).
  bool WaitRequests(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(10));
  bool WaitDisconnected(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(10));
  // Posts fn onto the simulator's thread (to reply from held connections).
  void Post(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpcsim
