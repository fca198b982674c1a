/*
 * Makes time-based 16-byte ids and turns them into text, a checksum or a hash value. One
 * process-wide generator holds the last time stamp, the clock sequence and the node under a mutex;
 * the first request fills in the random and hardware parts, and each request then takes a later
 * time stamp. The id is laid out byte by byte, high byte first, so its text does not depend on the
 * machine's byte order.
 */
#include "gprotocol/uuid.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace gprotocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the 2 * n hex digits of p[0..n) at `out`; returns the end.
char* PutHex(char* out, const std::uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) {
    *out++ = kHex[p[i] >> 4];
    *out++ = kHex[p[i] & 0xF];
  }
  return out;
}

// Fills all n bytes or returns false; after a failure the front of the buffer may already be
// written.
bool RandomBytes(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Hardware address of the first interface (by index) that has a non-zero 6-byte one.
std::optional<std::array<std::uint8_t, 6>> FirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::array<std::uint8_t, 6>> best;
  int bestIndex = 0;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface can be listed without an address, so the null test has to come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen < 6) continue;
    std::array<std::uint8_t, 6> mac;
    std::memcpy(mac.data(), ll->sll_addr, 6);
    // The loopback interface, for one, reports six zero bytes, which would identify no machine.
    bool zero = true;
    for (auto b : mac) zero = zero && b == 0;
    if (zero) continue;
    // The lowest index wins whatever the order of the list, so the choice does not hang on how the
    // system happens to list interfaces.
    if (!best || ll->sll_ifindex < bestIndex) {
      best = mac;
      bestIndex = ll->sll_ifindex;
    }
  }
  freeifaddrs(list);
  return best;
}

// 100 ns intervals between 1582-10-15 and 1970-01-01.
constexpr std::uint64_t kGregorianOffset = 122192928000000000ULL;

struct Generator {
  std::mutex mu;
  bool ready = false;
  std::uint64_t lastTime = 0;
  std::uint16_t clockSeq = 0;
  std::array<std::uint8_t, 6> node{};

  // Called with mu held. ready is set last, so after a failure the next request tries again from
  // the start.
  bool Init() {
    std::uint8_t seq[2];
    if (!RandomBytes(seq, 2)) return false;
    // Keeps 14 bits and leaves the top two free for the variant: random bytes FF 12 give 3F12,
    // which later become BF 12 in the id.
    clockSeq = static_cast<std::uint16_t>(((seq[0] << 8) | seq[1]) & 0x3FFF);
    if (auto mac = FirstHardwareAddress()) {
      node = *mac;
    } else {
      if (!RandomBytes(node.data(), node.size())) return false;
      node[0] |= 0x01;  // multicast bit: never a real hardware address
    }
    ready = true;
    return true;
  }
};

// Built on first use; the language makes that initialisation happen once even when several threads
// arrive together.
Generator& TheGenerator() {
  static Generator g;
  return g;
}

}  // namespace

std::string UUID::String() const {
  // 32 digits and 4 dashes fill the 36 characters exactly; there is no terminating zero, so the
  // length is passed on below.
  std::array<char, 36> text;
  char* o = PutHex(text.data(), bytes.data(), 4);
  *o++ = '-';
  o = PutHex(o, bytes.data() + 4, 2);
  *o++ = '-';
  o = PutHex(o, bytes.data() + 6, 2);
  *o++ = '-';
  o = PutHex(o, bytes.data() + 8, 2);
  *o++ = '-';
  PutHex(o, bytes.data() + 10, 6);
  return std::string(text.data(), text.size());
}

std::string UUID::Str() const {
  std::array<char, 32> text;
  PutHex(text.data(), bytes.data(), 16);
  return std::string(text.data(), text.size());
}

// Different ids can share this value, so it helps to find log lines but does not replace the id.
std::uint32_t UUID::Int() const {
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

bool UUID::IsZero() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::size_t UUIDHash::operator()(const UUID& u) const noexcept {
  // Copied out because the byte array need not be aligned for 64-bit reads.
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Multiplying one half first keeps ids with two equal halves from all cancelling to 0 in the
  // XOR.
  return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

runtime::Result<UUID> GenerateUUID() {
  Generator& g = TheGenerator();
  // Held to the end, covering first-time setup as well as the time stamp, so two threads cannot
  // take the same one.
  std::lock_guard lock(g.mu);
  if (!g.ready && !g.Init()) return runtime::Fail("uuid: no random source");
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t t = static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
                    kGregorianOffset;
  // Strictly increasing even when the clock stands still or steps back.
  if (t <= g.lastTime) t = g.lastTime + 1;
  // With a last stamp of 1000 and a clock reading of 990, this id gets 1001 and the next at least
  // 1002.
  g.lastTime = t;

  UUID u;
  auto& b = u.bytes;
  std::uint32_t timeLow = static_cast<std::uint32_t>(t);
  std::uint16_t timeMid = static_cast<std::uint16_t>(t >> 32);
  // The top 12 of the 60 time bits, with version 1 in the high nibble, so the third text group
  // starts with "1".
  std::uint16_t timeHi = static_cast<std::uint16_t>((t >> 48) & 0x0FFF) | 0x1000;
  // The fastest-changing part of the time comes first, so comparing two ids does not tell which
  // was made earlier.
  b[0] = static_cast<std::uint8_t>(timeLow >> 24);
  b[1] = static_cast<std::uint8_t>(timeLow >> 16);
  b[2] = static_cast<std::uint8_t>(timeLow >> 8);
  b[3] = static_cast<std::uint8_t>(timeLow);
  b[4] = static_cast<std::uint8_t>(timeMid >> 8);
  b[5] = static_cast<std::uint8_t>(timeMid);
  b[6] = static_cast<std::uint8_t>(timeHi >> 8);
  b[7] = static_cast<std::uint8_t>(timeHi);
  b[8] = static_cast<std::uint8_t>(0x80 | (g.clockSeq >> 8));
  b[9] = static_cast<std::uint8_t>(g.clockSeq);
  std::memcpy(b.data() + 10, g.node.data(), 6);
  return u;
}

}  // namespace gprotocol
