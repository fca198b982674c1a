/*
 * Issues and proves one-time phone codes, with their state kept in Redis. Captcha checks the
 * number, takes a short lock on it and runs SendCode, which tests three limits against the
 * number's code list, draws a code, sends it and only then stores it. verifySMS reads the newest
 * entry of that list, checks its age and text, and spends it through a hash of used codes. Wrong
 * tries are counted under a key of their own and end in the same hash. Store commands go through
 * Run, which reports a missing client as an ordinary error.
 */
#include "api/other/sms.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/captcha/captcha.h"
#include "api/other/lua.h"
#include "configs/configs.h"
#include "internal/env/env.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/utils/check.h"

namespace api::other {

namespace asio = boost::asio;
using env::redis::Reply;
using runtime::Fail;

namespace {

constexpr std::string_view kDataPrefix = "sms:data:";
constexpr std::string_view kStatPrefix = "sms:stat:";
constexpr std::string_view kWrongPrefix = "sms:wrong:";
constexpr std::string_view kLockPrefix = "sms:lock:";
// Wrong tries that spend the current code.
constexpr std::int64_t kMaxWrongTries = 5;
constexpr std::int64_t kTenMinutes = 600;
// The lock lapses by itself after this time, so a process that dies while holding it blocks the
// number only briefly.
constexpr std::int64_t kLockSeconds = 10;
constexpr std::size_t kMaxNumberLength = 20;
constexpr std::uint32_t kCodeRange = 10000;
// Compares and deletes in one atomic script. If the lock has lapsed and another request has taken
// it, the token differs and that request's lock stays.
constexpr const char* kUnlock =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
    "return 0";

constexpr std::string_view kNotConfigured = "sms is not configured";
constexpr std::string_view kLuaSendFailed = "return {status=120,msg=\"获取验证码失败\"}";

// Guards both replaceable functions below.
std::mutex seamMu;
SMSClock& ClockSeam() {
  static SMSClock c;
  return c;
}
CodeSource& SourceSeam() {
  static CodeSource s;
  return s;
}

// The function is copied under the mutex and called after its release, so a test clock may take
// its time or set the seam itself without a deadlock.
std::chrono::system_clock::time_point Now() {
  SMSClock c;
  {
    std::lock_guard lock(seamMu);
    c = ClockSeam();
  }
  return c ? c() : std::chrono::system_clock::now();
}
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

// Uniform over 0-9999 by rejection from 32 random bits.
runtime::Result<std::uint32_t> SecureDraw() {
  constexpr std::uint64_t kSpan = std::uint64_t{1} << 32;
  // 2^32 is 4294967296 and leaves 7296 over when divided by 10000, so the limit is 4294960000.
  // Without the redraw of values from there up, codes 0 to 7295 would come up slightly more often.
  constexpr std::uint64_t kLimit = kSpan - kSpan % kCodeRange;
  for (;;) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return Fail("random source failed");
    }
    if (v < kLimit) return v % kCodeRange;
  }
}

runtime::Result<std::uint32_t> Draw() {
  CodeSource s;
  {
    std::lock_guard lock(seamMu);
    s = SourceSeam();
  }
  return s ? s() : SecureDraw();
}

// 16 random bytes as 32 hex digits; they mark whose lock it is.
runtime::Result<std::string> Token() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("random source failed");
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

const std::shared_ptr<env::redis::Client>* Store() {
  const auto& c = env::GetBusinessRedisConn();
  return c ? &c : nullptr;
}

// A nil reply comes back as a success, so callers for whom a missing key matters test IsNil
// themselves.
asio::awaitable<runtime::Result<Reply>> Run(std::vector<std::string> argv) {
  const auto* c = Store();
  if (!c) co_return Fail("business redis is not set");
  auto r = co_await (*c)->Do(std::move(argv));
  co_return env::redis::CheckReply(std::move(r));
}

// A stored entry; `strict` refuses anything but an object of the two fields.
runtime::Result<SMS> DecodeSMS(std::string_view text, bool strict) {
  SMS s;
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so takes
  // the branch below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    if (strict) return Fail("bad code entry");
    return s;
  }
  // An absent field keeps its default in both modes; only a field of the wrong type is refused
  // when strict.
  if (auto it = j.find("Code"); it != j.end()) {
    if (it->is_string()) {
      s.Code = it->get<std::string>();
    } else if (strict) {
      return Fail("bad code entry: Code");
    }
  }
  if (auto it = j.find("Timestamp"); it != j.end()) {
    if (it->is_number_integer()) {
      s.Timestamp = it->get<std::int64_t>();
    } else if (strict) {
      return Fail("bad code entry: Timestamp");
    }
  }
  return s;
}

// The entry at `index`; a missing one reads as the empty entry.
asio::awaitable<runtime::Result<SMS>> EntryAt(std::string key, std::int64_t index) {
  std::vector<std::string> argv{"LINDEX", std::move(key), std::to_string(index)};
  auto r = co_await Run(std::move(argv));
  if (!r) co_return Fail(r.error());
  // Timestamp 0 lies far in the past, so the limit checks read a missing entry as no recent code.
  if (r->IsNil()) co_return SMS{};
  co_return DecodeSMS(r->str, false);
}

// A failure is only logged, because the write that came before it has already taken effect.
asio::awaitable<void> ExpireAtEndOfDay(std::string key, bool onlyWithoutExpiry) {
  std::vector<std::string> argv{"EXPIRE", key, std::to_string(SecondsToEndOfDay(Now()))};
  // NX leaves an existing expiry alone, so later writes do not touch the one set first.
  if (onlyWithoutExpiry) argv.emplace_back("NX");
  auto r = co_await Run(std::move(argv));
  if (!r) logging::Error("sms expire failed", {{"key", key}, {"err", r.error().message()}});
}

std::string Key(std::string_view prefix, std::string_view phone) {
  std::string k(prefix);
  k += phone;
  return k;
}

// Length and character set are tested before CheckPhone, so only digits, '+' and '-' get into the
// Redis keys.
bool AcceptedNumber(std::string_view phone) {
  if (phone.size() > kMaxNumberLength) return false;
  for (char c : phone) {
    if (!(c >= '0' && c <= '9') && c != '+' && c != '-') return false;
  }
  return pkgutils::CheckPhone(phone);
}

// Doubled braces are fmt's escape for one brace: interval 60 and surplus 45 end in
// data={interval=60,surplus=45}}.
std::string WaitReply(std::int64_t interval, std::int64_t surplus) {
  return fmt::format("return {{status={},msg=\"{}\",data={{interval={},surplus={}}}}}",
                     static_cast<int>(kStatusTooEarly), "请不要重复发送", interval, surplus);
}
// The code field is left empty, so the code itself reaches the user by SMS alone. surplus equals
// interval because the wait has just begun.
std::string DoneReply(std::int64_t interval) {
  return fmt::format(
      "return {{status={},msg=\"{}\",data={{code=\"{}\",interval={},surplus={}}}}}",
      static_cast<int>(kStatusOK), "done", "", interval, interval);
}
Answer SendFailed(const runtime::Error& e) { return Answer{std::string(kLuaSendFailed), e}; }

// Limits, draw, send and store, under the number's lock.
asio::awaitable<Answer> SendCode(const configs::EntitySMS& opt, std::string phone) {
  const std::int64_t interval = opt.Interval.count();
  const std::string key = SMSDataKey(phone);

  // The daily limit comes first, so a number that has used up its day is told to return tomorrow,
  // not to wait out the interval.
  auto daily = co_await CheckDailyLimit(key);
  if (!daily) co_return SendFailed(daily.error());
  if (daily->reached) {
    co_return Answer{"return {status=120,msg=\"本日验证码获取次数已达上限，请明日再试\"}",
                     runtime::Error("daily limit")};
  }
  auto left = co_await CheckInterval(key);
  if (!left) co_return SendFailed(left.error());
  if (left->tooSoon) co_return Answer{WaitReply(interval, left->surplus), runtime::Error("repeat")};
  auto often = co_await CheckCount10Min(key);
  if (!often) co_return SendFailed(often.error());
  if (*often) {
    co_return Answer{"return {status=120,msg=\"验证码获取过于频繁，请您稍后再试\"}",
                     runtime::Error("too often")};
  }

  auto drawn = Draw();
  if (!drawn) co_return SendFailed(drawn.error());
  // The modulo bounds a value from a replaced source. Padding matters because verifySMS compares
  // text: 42 must be stored as "0042".
  const std::string code = fmt::format("{:04}", *drawn % kCodeRange);

  runtime::Status sent;
  // Zero or below picks the legacy gateway's SendCaptcha of this namespace, anything above it the
  // sender of the captcha module.
  if (configs::Get().SmsVersion <= 0) {
    sent = co_await SendCaptcha(phone, code);
  } else {
    sent = co_await captcha::SendCaptcha(phone, code);
  }
  if (!sent) co_return SendFailed(sent.error());

  // Stored after the send, so a failed send adds no entry and uses up none of the limits.
  auto stored = co_await SetCode(key, code);
  if (!stored) co_return SendFailed(stored.error());
  // A new code starts its own count of wrong tries.
  std::vector<std::string> del{"DEL", Key(kWrongPrefix, phone)};
  // The code is already sent and stored, so a failure here does not turn the answer into an error.
  if (auto r = co_await Run(std::move(del)); !r) {
    logging::Error("sms reset wrong tries failed", {{"err", r.error().message()}});
  }
  co_return Answer{DoneReply(interval), std::nullopt};
}

}  // namespace

std::string EncodeSMS(const SMS& s) {
  return "{\"Code\":" + nlohmann::json(s.Code).dump() +
         ",\"Timestamp\":" + std::to_string(s.Timestamp) + "}";
}

std::string SMSDataKey(std::string_view phone) { return Key(kDataPrefix, phone); }
std::string SMSStatKey(std::string_view phone) { return Key(kStatPrefix, phone); }

std::int64_t SecondsToEndOfDay(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // Lets mktime work out whether daylight saving applies at the end of the day, which may differ
  // from now.
  tm.tm_isdst = -1;
  const std::int64_t left = static_cast<std::int64_t>(std::mktime(&tm)) - t;
  // At 23:59:00 this gives 59. At 23:59:59 the difference is 0, and EXPIRE with 0 would delete the
  // key at once, hence the floor of 1.
  return left < 1 ? 1 : left;
}

void SetSMSClockForTest(SMSClock clock) {
  std::lock_guard lock(seamMu);
  ClockSeam() = std::move(clock);
}
void SetCodeSourceForTest(CodeSource source) {
  std::lock_guard lock(seamMu);
  SourceSeam() = std::move(source);
}

asio::awaitable<runtime::Result<DailyCount>> CheckDailyLimit(std::string key) {
  std::vector<std::string> argv{"LLEN", std::move(key)};
  auto r = co_await Run(std::move(argv));
  if (!r) co_return Fail(r.error());
  const std::int64_t limit = configs::GetSMSOpt() ? configs::GetSMSOpt()->DailyLimit : 0;
  // The list holds one entry for each code stored, so its length is the count. With a limit of 10,
  // a length of 9 passes and 10 is reached. Without settings the limit is 0 and is reached from
  // the start.
  co_return DailyCount{r->integer, r->integer >= limit};
}

asio::awaitable<runtime::Result<IntervalLeft>> CheckInterval(std::string key) {
  auto e = co_await EntryAt(std::move(key), 0);
  if (!e) co_return Fail(e.error());
  const std::int64_t interval = configs::GetSMSOpt() ? configs::GetSMSOpt()->Interval.count() : 0;
  // With interval 60 and a code stored at 1000, the surplus is 15 at 1045 and the request is too
  // soon; at 1060 it is 0 and passes.
  const std::int64_t surplus = interval + e->Timestamp - NowSeconds();
  co_return IntervalLeft{surplus, surplus > 0};
}

asio::awaitable<runtime::Result<bool>> CheckCount10Min(std::string key) {
  const std::int64_t limit = configs::GetSMSOpt() ? configs::GetSMSOpt()->TenMinLimit : 0;
  if (limit <= 0) co_return false;
  // The list is newest first, so with a limit of 3 index 2 is the third newest code. If that one
  // is at most 600 seconds old, three codes fall within the window. A shorter list gives the empty
  // entry and passes.
  auto e = co_await EntryAt(std::move(key), limit - 1);
  if (!e) co_return Fail(e.error());
  co_return NowSeconds() - e->Timestamp <= kTenMinutes;
}

asio::awaitable<runtime::Status> SetCode(std::string key, std::string code) {
  const std::string entry = EncodeSMS(SMS{std::move(code), NowSeconds()});
  // Pushing at the head keeps the newest entry at index 0, where CheckInterval and GetCode read
  // it.
  std::vector<std::string> argv{"LPUSH", key, entry};
  auto r = co_await Run(std::move(argv));
  if (!r) co_return Fail(r.error());
  co_await ExpireAtEndOfDay(std::move(key), true);
  co_return runtime::Ok();
}

asio::awaitable<runtime::Result<SMS>> GetCode(std::string key) {
  std::vector<std::string> argv{"LINDEX", key, "0"};
  auto r = co_await Run(std::move(argv));
  if (!r) co_return Fail(fmt::format("lindex {}: {}", key, r.error().message()));
  if (r->IsNil()) co_return Fail(fmt::format("lindex {}: {}", key, env::redis::kNil));
  // Strict, unlike the reads for the limits, because this entry decides whether a code is
  // accepted.
  co_return DecodeSMS(r->str, true);
}

asio::awaitable<runtime::Result<bool>> SetCodeUsed(std::string key, std::string code) {
  std::vector<std::string> argv{"HSETNX", key, std::move(code), "1"};
  auto r = co_await Run(std::move(argv));
  if (!r) co_return Fail(r.error());
  co_await ExpireAtEndOfDay(std::move(key), false);
  // HSETNX answers 1 when it created the field and 0 when the code was already there.
  co_return r->integer == 1;
}

asio::awaitable<bool> CheckCodeUsed(std::string key, std::string code) {
  std::vector<std::string> argv{"HEXISTS", std::move(key), std::move(code)};
  auto r = co_await Run(std::move(argv));
  co_return r && r->type == Reply::Type::Integer && r->integer == 1;
}

asio::awaitable<Answer> Captcha(server::NodeContextPtr, std::string phone) {
  const configs::EntitySMS* opt = configs::GetSMSOpt();
  if (!opt) co_return Answer{std::string(kLuaFailed), runtime::Error(std::string(kNotConfigured))};
  if (phone.empty()) {
    co_return Answer{"return {status=119,msg=\"手机号码不能为空\"}",
                     runtime::Error("param(phone) is required")};
  }
  if (!AcceptedNumber(phone)) {
    co_return Answer{"return {status=120,msg=\"手机号码格式错误120\"}",
                     runtime::Error("bad phone number")};
  }

  auto token = Token();
  if (!token) co_return SendFailed(token.error());
  const std::string lockKey = Key(kLockPrefix, phone);
  // NX and EX in one command: the lock cannot exist without its expiry.
  std::vector<std::string> lockCmd{"SET", lockKey, *token, "NX", "EX", std::to_string(kLockSeconds)};
  auto locked = co_await Run(std::move(lockCmd));
  if (!locked) co_return SendFailed(locked.error());
  // Nil means another request holds the lock and may be sending a code right now, so the full
  // interval is given as the time left.
  if (locked->IsNil()) {
    co_return Answer{WaitReply(opt->Interval.count(), opt->Interval.count()),
                     runtime::Error("repeat")};
  }

  Answer out;
  // co_await is not allowed inside a catch handler, so the exception is kept here, the lock is
  // released, and only then is it thrown again.
  std::exception_ptr fault;
  try {
    out = co_await SendCode(*opt, phone);
  } catch (...) {
    fault = std::current_exception();
  }
  std::vector<std::string> unlock{"EVAL", kUnlock, "1", lockKey, *token};
  if (auto r = co_await Run(std::move(unlock)); !r) {
    logging::Error("sms unlock failed", {{"err", r.error().message()}});
  }
  if (fault) std::rethrow_exception(fault);
  co_return out;
}

asio::awaitable<Answer> verifySMS(std::string phone, std::string code) {
  const configs::EntitySMS* opt = configs::GetSMSOpt();
  if (!opt) co_return Answer{std::string(kLuaFailed), runtime::Error(std::string(kNotConfigured))};
  const std::string dataKey = SMSDataKey(phone);
  auto stored = co_await GetCode(dataKey);
  if (!stored) {
    co_return Answer{std::string(kLuaSystem),
                     runtime::Error(fmt::format("GetCode redisDataKey={}, err={}", dataKey,
                                                stored.error().message()))};
  }
  // Age is tested before the text, so a try against an expired code is not counted as wrong. With
  // Expire at 300, an age of 300 seconds still passes and 301 does not.
  if (NowSeconds() - stored->Timestamp > opt->Expire.count()) {
    co_return Answer{"return {status=100,msg=\"短信验证码已过期，请重新获取\"}",
                     runtime::Error("code is expired")};
  }
  const std::string statKey = SMSStatKey(phone);
  if (code != stored->Code) {
    const std::string wrongKey = Key(kWrongPrefix, phone);
    // INCR creates a missing counter at 1 and is atomic, so parallel wrong tries are each counted.
    std::vector<std::string> incr{"INCR", wrongKey};
    auto tries = co_await Run(std::move(incr));
    if (!tries) {
      logging::Error("sms count wrong tries failed", {{"err", tries.error().message()}});
    } else {
      co_await ExpireAtEndOfDay(wrongKey, true);
      // The fifth wrong try marks the stored code as used, and the right code then gets the
      // "already used" answer. With >= a later wrong try marks it again, which changes nothing if
      // the first mark succeeded.
      if (tries->integer >= kMaxWrongTries) {
        auto spent = co_await SetCodeUsed(statKey, stored->Code);
        if (!spent) logging::Error("sms spend code failed", {{"err", spent.error().message()}});
      }
    }
    co_return Answer{"return {status=100,msg=\"短信验证码错误，请重新输入\"}",
                     runtime::Error("code is wrong")};
  }
  // One HSETNX both tests and marks, so two requests cannot spend one code.
  auto marked = co_await SetCodeUsed(statKey, code);
  if (!marked) {
    logging::Error("sms mark code used failed", {{"err", marked.error().message()}});
  } else if (!*marked) {
    co_return Answer{"return {status=100,msg=\"短信验证码已被使用，请重新获取\"}",
                     runtime::Error("code is used")};
  }
  co_return Answer{};
}

}  // namespace api::other
