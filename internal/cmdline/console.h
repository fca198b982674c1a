// The admin console: a local unix-domain stream socket on which operators change the hall
// directory and the log level. One command per read of at most 1024 bytes; each gets one
// reply ("exec cmd success" or the error text).
//
// Access: the socket file is mode 0600 and a peer whose uid is neither ours nor root is
// refused, so only the server's own user (and root) can steer it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cmdline/hallcmd.h"
#include "internal/pkg/runtime/error.h"

namespace cmdline {

inline constexpr std::string_view kSocketFile = "loginsvr.sock";
inline constexpr std::string_view kExecSuccess = "exec cmd success";

struct ConsoleOptions {
  std::string path = std::string(kSocketFile);  // relative: in the working directory
  std::shared_ptr<HallCommands> hall;           // null: "lua" commands are refused
  // Where "info" and "reload" print (standard output by default).
  std::function<void(std::string_view)> print;
};

// Carries out one command text and gives its reply. Throws only on a fault.
std::string Exec(std::string_view cmd, HallCommands* hall,
                 const std::function<void(std::string_view)>& print = {});

class Console : public std::enable_shared_from_this<Console> {
 public:
  static std::shared_ptr<Console> New(boost::asio::any_io_executor ex, ConsoleOptions opt);
  ~Console();

  // Replaces a stale socket file (only a socket is removed), binds, restricts the file to
  // 0600 and listens. Errors carry the log texts ("remove loginsvr.sock error: ...",
  // "listen unix socket error: ...").
  runtime::Status Listen();
  // Accepts until Close; each connection is served in a task of its own.
  boost::asio::awaitable<void> Serve();
  // Stops accepting and closes the open connections (tests; the server never stops it).
  void Close();

  struct Impl;

 private:
  explicit Console(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Start-up step: Listen and Serve in a task of its own; a failure is logged at error level
// and the server runs without a console.
std::shared_ptr<Console> Start(boost::asio::any_io_executor ex, ConsoleOptions opt);

}  // namespace cmdline
