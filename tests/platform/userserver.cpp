/*
 * Plays the user server on the parent's link: it decodes login route messages, looks the name up
 * in scripted tables and builds the binary reply those tables call for. A login message passes
 * from OnRoute through Decode to ReplyTo, and the finished reply goes to the mode object for
 * delivery. Incoming messages are also recorded, so that a test can wait for them and inspect
 * them. One mutex guards the tables, the reply length and the record, and the condition variable
 * signals new entries in the record.
 */
#include "tests/platform/userserver.h"

#include <openssl/evp.h>

#include "gprotocol/bytes.h"
#include "gprotocol/uuid.h"

namespace platformsim {

namespace {

constexpr std::uint8_t kResultName = 1;
constexpr std::uint8_t kResultPassword = 2;
constexpr std::size_t kNameUnits = 36;

std::array<std::uint8_t, 16> Md5(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// Writes the high half of each byte first, so 0x3A becomes "3A". The letter case matters because
// this text is hashed again: lower-case digits would give another digest.
std::string UpperHex(const std::array<std::uint8_t, 16>& d) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (auto b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Reads up to `units` 16-bit units and stops at the first zero. The caller must have checked that
// 2 * units bytes are there.
std::string Utf8(const std::uint8_t* p, std::size_t units) {
  std::u16string s;
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = static_cast<char16_t>(gprotocol::GetU16(p + 2 * i));
    if (u == 0) break;
    s += u;
  }
  std::string out;
  for (char16_t c : s) {  // the simulator's names are BMP text
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Fills the 72-byte name field at the start of a reply, which must already have that size. A
// shorter name leaves the zeros behind it in place; one of 36 characters or more fills the field
// with no terminator and is cut there.
void PutName(gprotocol::Bytes& b, std::string_view name) {
  std::size_t i = 0;
  for (unsigned char c : name) {  // ASCII names; others are written byte by byte
    if (i == kNameUnits) break;
    gprotocol::PutU16(b.data() + 2 * i++, c);
  }
}

}  // namespace

Digest PasswordDigest(std::string_view password) {
  // Each round hashes the hex text of the round before, not its raw 16 bytes.
  return Md5(UpperHex(Md5(UpperHex(Md5(password)))));
}

Digest JSONPasswordDigest(std::string_view password) {
  std::string upper(password);
  // Upper-casing first makes "abc" and "ABC" give the same digest. There is one MD5 round fewer
  // than in PasswordDigest, so the two results are not interchangeable.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Md5(UpperHex(Md5(upper)));
}

UserServer::UserServer(std::shared_ptr<Parent> parent) {
  for (std::uint16_t id : {kLoginByUsernameV3, kLoginByUsernameV4, kLoginByGuestV3, kLoginByOther}) {
    parent->Handle(id, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
      OnRoute(so, m);
    });
  }
  // Profile updates skip Decode: only id, route and raw body are kept, and the other fields stay
  // at their defaults.
  parent->Handle(kUpdateProfile, [this](const gprotocol::SocketPtr&, const gprotocol::Message& m) {
    RouteRequest r;
    r.msgID = m.GetMessageID();
    r.route = m.GetRoute().value_or(gprotocol::MsgBaseRoute{});
    r.body = m.GetBody();
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  });
}

void UserServer::SetAccount(std::string_view name, std::string_view password, std::uint32_t userID,
                            std::uint32_t hallID, std::uint8_t result) {
  Account a;
  // The table holds the digest, not the password, since ReplyTo compares digests. To accept the
  // digest of the JSON login, pass an Account filled with JSONPasswordDigest to the other
  // overload.
  a.password = PasswordDigest(password);
  a.userID = userID;
  a.hallID = hallID;
  a.result = result;
  SetAccount(name, std::move(a));
}

void UserServer::SetAccount(std::string_view name, Account a) {
  std::lock_guard lock(mu_);
  accounts_[std::string(name)] = std::move(a);
}

void UserServer::SetGuest(std::string_view name, GuestAccount g) {
  std::lock_guard lock(mu_);
  guests_[std::string(name)] = g;
}

void UserServer::SetOtherAccount(std::string_view name, OtherAccount a) {
  std::lock_guard lock(mu_);
  others_[std::string(name)] = std::move(a);
}

void UserServer::ClearOtherAccounts() {
  std::lock_guard lock(mu_);
  others_.clear();
}

void UserServer::SetMode(Mode m, std::chrono::milliseconds delay) { modes_.SetMode(m, delay); }

void UserServer::SetReplyLength(std::size_t n) {
  std::lock_guard lock(mu_);
  replyLength_ = n;
}

std::optional<RouteRequest> UserServer::Decode(const gprotocol::Message& msg) {
  RouteRequest r;
  r.msgID = msg.GetMessageID();
  r.route = msg.GetRoute().value_or(gprotocol::MsgBaseRoute{});
  r.body = msg.GetBody();
  const auto& b = r.body;
  if (r.msgID == kLoginByGuestV3) {
    // The last byte read is at 128, hence the minimum of 129. The name takes 36 units from offset
    // 8, so it ends at 80.
    if (b.size() < 129) return std::nullopt;
    r.userName = Utf8(b.data() + 8, kNameUnits);
    r.clientType = gprotocol::GetU16(&b[126]);
    r.isLusmaPlatform = b[128];
    return r;
  }
  if (r.msgID == kLoginByOther) {
    // The name field is longer here: 128 units from offset 8 reach 264.
    if (b.size() < 328) return std::nullopt;
    r.userID = gprotocol::GetU32(b.data());
    r.userName = Utf8(b.data() + 8, 128);
    r.userFrom = gprotocol::GetU16(b.data() + 304);
    return r;
  }
  if (b.size() < 147) return std::nullopt;
  r.userID = gprotocol::GetU32(b.data());
  std::copy_n(b.begin() + 8, 16, r.password.begin());
  r.userName = Utf8(b.data() + 24, kNameUnits);
  // The newer login adds four bytes at 147 to 150. A record of that id without them still decodes,
  // with userfromId left at 0.
  if (r.msgID == kLoginByUsernameV4 && b.size() >= 151) r.userfromId = gprotocol::GetU32(&b[147]);
  return r;
}

gprotocol::Message UserServer::ReplyTo(const RouteRequest& req) const {
  if (req.msgID == kLoginByOther) return OtherReplyTo(req);
  Account a;
  std::uint8_t result = 0;
  std::size_t length = 0;
  {
    std::lock_guard lock(mu_);
    length = replyLength_;
    if (req.msgID == kLoginByGuestV3) {
      auto it = guests_.find(req.userName);
      if (it == guests_.end()) it = guests_.find("");
      if (it == guests_.end()) {
        result = kResultName;
      } else {
        const GuestAccount& g = it->second;
        a.userID = g.userID;
        a.hallID = g.hallID;
        a.guid = g.guid;
        result = g.result;
        // A length set for this guest overrides the one set for the whole server.
        if (g.replyLength > 0) length = g.replyLength;
      }
    } else if (auto it = accounts_.find(req.userName); it == accounts_.end()) {
      result = kResultName;
    } else {
      a = it->second;
      // The password is compared before the scripted result counts, so an account scripted with 5
      // still answers 2 to a wrong password.
      result = a.password == req.password ? a.result : kResultPassword;
    }
  }
  // The layout is 72 bytes of name, the result at 72, user id at 73, hall id at 77 and the GUID
  // from 81 to 96, 97 bytes in all. Fields not set below stay zero.
  gprotocol::Bytes body(97);
  PutName(body, a.replyName.empty() ? req.userName : a.replyName);
  body[72] = result;
  if (result == 0) {
    gprotocol::PutU32(&body[73], a.userID);
    gprotocol::PutU32(&body[77], a.hallID);
    gprotocol::UUID g = a.guid;
    if (g.IsZero()) g = gprotocol::GenerateUUID().value_or(g);
    std::copy_n(g.bytes.begin(), 16, body.begin() + 81);
  } else if (result == 5) {
    // This is the offset that holds the hall id in a success; the usual user id field at 73 stays
    // zero.
    gprotocol::PutU32(&body[77], a.userID);  // a locked account names its id here
  }
  // Resizing comes last so that it acts on the finished body: a length of 73 keeps just the name
  // and the result.
  if (length > 0) body.resize(length);
  // The request is rebuilt without its body, because the reply needs only its id and route.
  gprotocol::Message m = Peer::NewRouteReply(
      gprotocol::Message(gprotocol::NewMessageDefaultHeader(req.msgID), req.route, {}), kLoginReply,
      std::move(body));
  return m;
}

gprotocol::Bytes OtherReplyBody(std::string_view requested, std::uint16_t userFrom,
                                const OtherAccount& a) {
  // Name (256), channel (2), result (1) and two 32-bit ids make 267 bytes. A success adds a
  // 16-byte GUID and a 64-bit weight, which gives 291.
  gprotocol::Bytes body(a.result == 0 ? 291 : 267);
  const std::string_view name = a.replyName.empty() ? requested : a.replyName;
  for (std::size_t i = 0; i < name.size() && i < 128; ++i)
    gprotocol::PutU16(body.data() + 2 * i, static_cast<unsigned char>(name[i]));
  gprotocol::PutU16(&body[256], userFrom);
  body[258] = a.result;
  if (a.result == 0) {
    gprotocol::PutU32(&body[259], a.userID);
    gprotocol::PutU32(&body[263], a.hallID);
    gprotocol::UUID g = a.guid;
    if (g.IsZero()) g = gprotocol::GenerateUUID().value_or(g);
    std::copy_n(g.bytes.begin(), 16, body.begin() + 267);
    // The weight goes out as two 32-bit halves, low half first. The unsigned cast keeps the bit
    // pattern of a negative value, so -1 sends FFFFFFFF twice.
    const auto w = static_cast<std::uint64_t>(a.weight);
    gprotocol::PutU32(&body[283], static_cast<std::uint32_t>(w));
    gprotocol::PutU32(&body[287], static_cast<std::uint32_t>(w >> 32));
    body.insert(body.end(), a.tail.begin(), a.tail.end());
  } else {
    // This branch serves any nonzero result. For an unknown name the id is 0, so the field simply
    // stays zero.
    gprotocol::PutU32(&body[263], a.userID);  // a banned account names its id here
  }
  return body;
}

// Units and avatar id are written low byte first. Nickname "A", avatar 1 and sex 2 give 41 00, 00
// 00, 01 00 00 00, 02: nine bytes.
gprotocol::Bytes OtherTail(std::u16string_view nickname, std::int32_t avatarID, std::uint8_t sex) {
  gprotocol::Bytes tail;
  for (char16_t c : nickname) {
    tail.push_back(static_cast<std::uint8_t>(c & 0xFF));
    tail.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  tail.insert(tail.end(), {0, 0});
  const auto id = static_cast<std::uint32_t>(avatarID);
  for (int i = 0; i < 4; ++i) tail.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  tail.push_back(sex);
  return tail;
}

gprotocol::Message UserServer::OtherReplyTo(const RouteRequest& req) const {
  OtherAccount a;
  std::size_t length = 0;
  {
    std::lock_guard lock(mu_);
    length = replyLength_;
    if (auto it = others_.find(req.userName); it != others_.end()) {
      a = it->second;
    } else {
      a.result = kResultName;
    }
  }
  // The account's own cut takes precedence over the server-wide length.
  if (a.cutAt > 0) length = a.cutAt;
  gprotocol::Bytes body = OtherReplyBody(req.userName, req.userFrom, a);
  if (length > 0) body.resize(length);
  return Peer::NewRouteReply(
      gprotocol::Message(gprotocol::NewMessageDefaultHeader(req.msgID), req.route, {}),
      kLoginByOtherReply, std::move(body));
}

void UserServer::OnRoute(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  auto req = Decode(msg);
  if (!req) {
    std::lock_guard lock(mu_);
    // A record too short to decode is still logged with its id and raw body, so it counts in Count
    // and WaitRequests.
    RouteRequest bad;
    bad.msgID = msg.GetMessageID();
    bad.body = msg.GetBody();
    requests_.push_back(std::move(bad));
    cv_.notify_all();
    return;  // a short record gets no answer
  }
  // The reply is built before delivery starts, so later table changes do not alter it. ReplyTo has
  // released the mutex by then, which the callback needs because the mutex is not recursive. The
  // callback refers to the local req and must not run after this method returns.
  modes_.Deliver(so, ReplyTo(*req), [&] {
    std::lock_guard lock(mu_);
    requests_.push_back(*req);
    cv_.notify_all();
  });
}

std::size_t UserServer::ReleaseHeld() { return modes_.ReleaseHeld(); }

std::vector<RouteRequest> UserServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RouteRequest> UserServer::RequestsOf(std::uint16_t msgID) const {
  std::lock_guard lock(mu_);
  std::vector<RouteRequest> out;
  for (const auto& r : requests_)
    if (r.msgID == msgID) out.push_back(r);
  return out;
}

std::size_t UserServer::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool UserServer::WaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so requests that arrived earlier count and no wake-up
  // is missed. On timeout the result is whatever the predicate says then. Profile updates and
  // short records count towards n too.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

}  // namespace platformsim
