// The user-server role of the platform simulator: answers the login server's route
// messages 21771 and 21781 (user-name login) and 21773 (guest login) on the parent link
// with 21742, from scriptable account and guest tables, and 21770 (outside-channel login)
// with 21772 from a table of its own. The reply carries the request's route
// section with FromServer and ToServer exchanged, so the client's GUID comes back.
//
// Threads: the parent's handlers run on its connection strands; every method is safe from
// any thread, the Wait* methods block the calling (test) thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gprotocol/message.h"
#include "gprotocol/socket.h"
#include "gprotocol/uuid.h"
#include "tests/platform/modes.h"
#include "tests/platform/platformsim.h"

namespace platformsim {

inline constexpr std::uint16_t kLoginByUsernameV3 = 21771;
inline constexpr std::uint16_t kLoginByUsernameV4 = 21781;
inline constexpr std::uint16_t kLoginByGuestV3 = 21773;
inline constexpr std::uint16_t kLoginReply = 21742;
inline constexpr std::uint16_t kLoginByOther = 21770;
// The profile update: recorded, never answered.
inline constexpr std::uint16_t kUpdateProfile = 21756;
inline constexpr std::uint16_t kLoginByOtherReply = 21772;

using Digest = std::array<std::uint8_t, 16>;

// The password field of a login route record: MD5 of the upper-case hex MD5 of the
// upper-case hex MD5 of the password.
Digest PasswordDigest(std::string_view password);
// The field the JSON login sends: MD5 of the upper-case hex MD5 of the upper-cased password
// (ASCII passwords).
Digest JSONPasswordDigest(std::string_view password);

struct Account {
  Digest password{};
  std::uint32_t userID = 0;
  std::uint8_t result = 0;   // answered when the password matches (0 accepts)
  std::uint32_t hallID = 0;  // proposed hall of a success
  std::string replyName;     // name written into the reply; "" = the requested one
  gprotocol::UUID guid;      // GUID of a success; zero = a fresh one per reply
};

// How the user server answers a guest, by the guest's 32-digit name.
struct GuestAccount {
  std::uint8_t result = 0;
  std::uint32_t userID = 0;
  std::uint32_t hallID = 0;
  gprotocol::UUID guid;         // GUID of a success; zero = a fresh one per reply
  std::size_t replyLength = 0;  // > 0: this guest's replies are cut (or zero-extended)
};

// An outside-channel account: 21770 of its name is answered by 21772 from these.
struct OtherAccount {
  std::uint8_t result = 0;   // 0 accepts; 5 names userID as the banned account
  std::uint32_t userID = 0;
  std::uint32_t hallID = 0;  // proposed hall of a success
  gprotocol::UUID guid;      // zero = a fresh one per reply
  std::int64_t weight = 0;
  gprotocol::Bytes tail;     // nickname, avatar id, sex, avatars, has-password
  std::size_t cutAt = 0;     // > 0: the reply body is cut (or zero-extended) to this size
  std::string replyName;     // "" = the requested name
};

// The 21772 body `a` scripts for a request of `requested` on channel `userFrom`, uncut.
gprotocol::Bytes OtherReplyBody(std::string_view requested, std::uint16_t userFrom,
                                const OtherAccount& a);
// The start of a success's optional tail: the nickname (zero-terminated units), avatar id, sex.
gprotocol::Bytes OtherTail(std::u16string_view nickname, std::int32_t avatarID = 0,
                           std::uint8_t sex = 0);

// One route message as the user server read it.
struct RouteRequest {
  std::uint16_t msgID = 0;
  gprotocol::MsgBaseRoute route;
  gprotocol::Bytes body;
  std::uint32_t userID = 0;  // login records only
  Digest password{};
  std::string userName;              // UTF-8, up to the first zero unit
  std::uint32_t userfromId = 0;      // 21781 only
  std::uint16_t clientType = 0;      // 21773 only
  std::uint8_t isLusmaPlatform = 0;  // 21773 only
  std::uint16_t userFrom = 0;        // 21770 only
};

class UserServer {
 public:
  using Mode = ReplyModes::Mode;

  // Installs the handlers on the parent; the parent must outlive this object's use.
  explicit UserServer(std::shared_ptr<Parent> parent);

  void SetAccount(std::string_view name, std::string_view password, std::uint32_t userID,
                  std::uint32_t hallID = 0, std::uint8_t result = 0);
  void SetAccount(std::string_view name, Account a);
  // A guest by its 32-digit name; the name "" answers every guest not in the table (without
  // it an unknown guest gets result 1).
  void SetGuest(std::string_view name, GuestAccount g);
  // Names not in this table are answered with Result 1 (no such account).
  void SetOtherAccount(std::string_view name, OtherAccount a);
  void ClearOtherAccounts();
  void SetMode(Mode m, std::chrono::milliseconds delay = {});
  // > 0: reply bodies are cut (or zero-extended) to this many bytes.
  void SetReplyLength(std::size_t n);

  // Sends every reply held in Silent mode; the number sent.
  std::size_t ReleaseHeld();

  std::vector<RouteRequest> Requests() const;
  std::size_t Count() const;
  // The route messages of one id received so far.
  std::vector<RouteRequest> RequestsOf(std::uint16_t msgID) const;
  // True once `n` route messages (of any login id) have arrived.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds limit = 10s) const;

  // The reply the table gives for a request.
  gprotocol::Message ReplyTo(const RouteRequest& req) const;
  static std::optional<RouteRequest> Decode(const gprotocol::Message& msg);

 private:
  void OnRoute(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);
  gprotocol::Message OtherReplyTo(const RouteRequest& req) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<std::string, GuestAccount, std::less<>> guests_;
  std::map<std::string, OtherAccount, std::less<>> others_;
  ReplyModes modes_;
  std::size_t replyLength_ = 0;
  std::vector<RouteRequest> requests_;
};

}  // namespace platformsim
