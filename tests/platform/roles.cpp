// The center and parent roles: registration answers and the parent's announcements.
#include "gprotocol/uuid.h"
#include "tests/platform/platformsim.h"

namespace platformsim {

namespace {

constexpr std::uint16_t kRegister = 0x7000;
constexpr std::uint16_t kRegisterReply = 0x7001;
constexpr std::uint16_t kHandshakeNotify = 0x7009;
constexpr std::uint8_t kCodePassword = 5;
constexpr std::uint8_t kCodeType = 4;
constexpr std::uint32_t kLoginServerType = 4;

// Turns UTF-16 units into UTF-8. A high surrogate followed by a low one is joined first: D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes the four-byte branch. A surrogate
// without its partner is not rejected but written as a three-byte sequence.
std::string Utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The bound on i + 1 is tested before s[i + 1] is read, so a high surrogate at the very end
    // stays inside the view.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ASCII only: the simulator's own texts are host names and passwords.
void PutText(gprotocol::Bytes& out, std::string_view s) {
  for (unsigned char c : s) {
    out.push_back(c);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
}

// Writes the lowest byte first, whatever the host's byte order: the 16-bit value 1000 (0x03E8)
// becomes E8 03.
template <class T>
void PutLE(gprotocol::Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads at most n little-endian units and stops at the first zero. A field filled to its last unit
// needs no terminator. The caller must make sure that 2 * n bytes are readable at p.
std::u16string Units(const std::uint8_t* p, std::size_t n) {
  std::u16string s;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t u = static_cast<char16_t>(gprotocol::GetU16(p + 2 * i));
    if (u == 0) break;
    s += u;
  }
  return s;
}

// Checks a registration against the script; the code to answer with.
std::uint8_t Verdict(const RegisterScript& script, const Registration& r) {
  // The type is tested before the password, so a request wrong in both is answered with 4, not 5.
  // An empty scripted password turns the password test off.
  if (r.Type != kLoginServerType) return kCodeType;
  if (!script.password.empty() && r.PasswordUtf8() != script.password) return kCodePassword;
  return script.code;
}

// Sends the answer in the way the script asks. Silent is tested first and so wins over close: with
// both set, the connection stays open and nothing is sent.
void Reply(const gprotocol::SocketPtr& so, const RegisterScript& script, gprotocol::Bytes body) {
  if (script.silent) return;
  if (script.close) {
    so->Close();
    return;
  }
  // Here a cut can only shorten. A cutAt of 0, or one at or beyond the body's size, leaves the
  // body whole.
  if (script.cutAt > 0 && script.cutAt < body.size()) body.resize(script.cutAt);
  gprotocol::Message m = gprotocol::NewMessage(kRegisterReply);
  m.SetBody(std::move(body));
  (void)so->Send(std::move(m));
}

gprotocol::Bytes Head(std::uint8_t code) {
  // Sixteen zero bytes stand in for the GUID if none can be generated, so the code sits at offset
  // 16 either way and a bare head is 17 bytes long.
  gprotocol::Bytes out(16);
  if (auto g = gprotocol::GenerateUUID()) out.assign(g->bytes.begin(), g->bytes.end());
  out.push_back(code);
  return out;
}

}  // namespace

std::string Registration::NameUtf8() const { return Utf8(Name); }
std::string Registration::PasswordUtf8() const { return Utf8(Password); }

std::optional<Registration> DecodeRegistration(const gprotocol::Message& msg) {
  const auto& b = msg.GetBody();
  // The fixed record is 159 bytes: 16 of GUID, 80 of name and 40 of password reach 136, three
  // 32-bit fields reach 148, the MAC 154, one flag byte 155 and the last 32-bit field 159. Bytes
  // beyond that are accepted and ignored.
  if (msg.GetMessageID() != kRegister || b.size() < 159) return std::nullopt;
  Registration r;
  std::copy_n(b.begin(), 16, r.GUID.bytes.begin());
  r.Name = Units(b.data() + 16, 40);
  r.Password = Units(b.data() + 96, 20);
  r.Type = gprotocol::GetU32(b.data() + 136);
  r.IP = gprotocol::GetU32(b.data() + 140);
  r.Version = gprotocol::GetU32(b.data() + 144);
  std::copy_n(b.begin() + 148, 6, r.Mac.begin());
  r.NeedServerInfo = b[154];
  r.ServerFlag = gprotocol::GetU32(b.data() + 155);
  return r;
}

// ---- Center.

Center::Center(boost::asio::any_io_executor ex, Options opt)
    : Peer(ex, "center"), opt_(std::move(opt)) {
  // The handler holds a bare this, so it may run only while the Center exists.
  Handle(kRegister, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
    OnRegister(so, m);
  });
}

void Center::SetScript(const RegisterScript& s) {
  std::lock_guard lock(optMu_);
  opt_.script = s;
}

void Center::SetParent(std::string host, std::uint16_t port) {
  // Host and port change under one lock, so a registration served meanwhile sees either the old
  // pair or the new one, never a mix.
  std::lock_guard lock(optMu_);
  opt_.parentHost = std::move(host);
  opt_.parentPort = port;
}

// Builds the full answer to an accepted registration. The texts are zero-terminated and vary in
// length, so the fields after them have no fixed offset and a reader must take them in order. An
// empty text still takes two zero bytes. Moving or dropping a line shifts everything behind it.
gprotocol::Bytes Center::ReplyBody(const Options& o, std::uint8_t code) {
  gprotocol::Bytes b = Head(code);
  PutText(b, "");                         // CenterServerPass
  PutText(b, "127.0.0.1");                // DBServerIP
  PutText(b, o.parentHost);               // ParentServerIP
  PutText(b, "");                         // Command
  PutText(b, "");                         // DBServerPass
  PutText(b, o.parentPass);               // ParentServerPass
  PutLE<std::uint32_t>(b, 0);             // IsChild
  PutLE<std::uint32_t>(b, o.serverID);    // ID
  PutLE<std::uint32_t>(b, 0);             // LogFilter
  PutLE<std::uint32_t>(b, 30);            // KeepPingTimeOut
  PutLE<std::uint16_t>(b, 1000);          // MaxClient
  PutLE<std::uint16_t>(b, 0);             // Port
  PutLE<std::uint16_t>(b, 0);             // DBServerPort
  PutLE<std::uint16_t>(b, o.parentPort);  // ParentServerPort
  // These fields come last, so leaving them out merely ends the body earlier and moves no other
  // field.
  if (o.withLogServer) {
    PutText(b, "127.0.0.1");     // LogServerIP
    PutLE<std::uint16_t>(b, 0);  // LogServerPort
  }
  return b;
}

void Center::OnRegister(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  Options o;
  {
    std::lock_guard lock(optMu_);
    // Works on a copy, so the lock is not held while the reply is built and sent, and one
    // registration sees the same options throughout.
    o = opt_;
  }
  auto r = DecodeRegistration(msg);
  if (!r) return;  // a short request gets no answer
  std::uint8_t code = Verdict(o.script, *r);
  // A refusal carries just the 17-byte head; the configuration fields follow only with code 0.
  Reply(so, o.script, code == 0 ? ReplyBody(o, 0) : Head(code));
}

// ---- Parent.

Parent::Parent(boost::asio::any_io_executor ex, Options opt)
    : Peer(ex, "parent"), opt_(std::move(opt)) {
  Handle(kRegister, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
    OnRegister(so, m);
  });
}

void Parent::SetScript(const RegisterScript& s) {
  std::lock_guard lock(optMu_);
  opt_.script = s;
}

void Parent::OnRegister(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  Options o;
  {
    std::lock_guard lock(optMu_);
    o = opt_;
  }
  auto r = DecodeRegistration(msg);
  if (!r) return;
  std::uint8_t code = Verdict(o.script, *r);
  // The answer is sent before the announcements, so the new peer is told of its acceptance first.
  Reply(so, o.script, Head(code));
  // A peer that was refused, left without an answer or disconnected gets no announcements. A reply
  // shortened by cutAt does not stop them.
  if (code != 0 || o.script.silent || o.script.close) return;
  std::vector<ServerInfo> notices;
  // The user server, if there is one, is announced ahead of the halls, which follow in their
  // scripted order.
  if (o.userServer) notices.push_back(*o.userServer);
  notices.insert(notices.end(), o.halls.begin(), o.halls.end());
  for (const ServerInfo& s : notices) {
    // Three 32-bit fields and a 16-bit port make exactly 14 bytes.
    gprotocol::Bytes body(14);
    gprotocol::PutU32(body.data(), s.ID);
    gprotocol::PutU32(body.data() + 4, s.Type);
    gprotocol::PutU32(body.data() + 8, s.IP);
    gprotocol::PutU16(body.data() + 12, s.Port);
    gprotocol::Message m = gprotocol::NewMessage(kHandshakeNotify);
    m.SetBody(std::move(body));
    (void)so->Send(std::move(m));
  }
}

// ---- Platform.

runtime::Result<Platform> Platform::Start(boost::asio::any_io_executor ex, Center::Options c,
                                          Parent::Options p, std::uint16_t centerPort,
                                          std::uint16_t parentPort) {
  Platform pf;
  // The parent must be listening before the center is built, because the center hands out the
  // parent's port in its replies.
  pf.parent = std::make_shared<Parent>(ex, std::move(p));
  if (auto st = pf.parent->Listen(parentPort); !st) return runtime::Fail(st.error());
  // Zero means "use the parent just started". Any other value is kept, so a test can send the
  // login server to a different port.
  if (c.parentPort == 0) c.parentPort = pf.parent->Port();
  pf.center = std::make_shared<Center>(ex, std::move(c));
  if (auto st = pf.center->Listen(centerPort); !st) {
    // The parent is already listening at this point and has to be stopped before the error is
    // returned.
    pf.parent->Stop();
    return runtime::Fail(st.error());
  }
  return pf;
}

void Platform::Stop() {
  if (center) center->Stop();
  if (parent) parent->Stop();
}

}  // namespace platformsim
