/*
 * Carries one request of a JSON route from its raw body to the release of its resources. Begin
 * decodes the body, then makes the GUID and the node context; the route works on that context and
 * leaves a failure through Fail or, from a catch block, Fault; Close gives back what Begin took.
 * The optional GUID is the shared mark: while it is empty, Close does nothing, and Rid and Guid
 * answer 0 and an empty string.
 */
#include "api/http/frame.h"

#include <atomic>
#include <span>

#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/utils/ip.h"
#include "internal/server/reply_channel.h"

namespace api::http {

namespace {

std::atomic<void (*)(std::string_view)> gFaultHook{nullptr};

// The configured proxies, read once: the configuration is installed before any request.
const pkgutils::TrustedProxies& Trusted() {
  static const pkgutils::TrustedProxies nets = [] {
    auto parsed = pkgutils::ParseTrustedProxies(configs::Get().TrustedProxies);
    // A proxy list that does not parse counts as an empty one for the life of the process.
    return parsed ? *parsed : pkgutils::TrustedProxies{};
  }();
  return nets;
}

}  // namespace

std::uint32_t ClientIP(const server::HTTPRequest& r) {
  const std::string ip = pkgutils::GetRemoteIP(r.Header("X-Forwarded-For"), r.Header("X-Real-IP"),
                                               r.remoteAddr, Trusted());
  return static_cast<std::uint32_t>(pkgutils::IP2Long(ip));
}

bool Frame::Begin(const server::HTTPRequest& r, const utils::Fields& fields,
                  const ReqClient& client, const std::string& host, std::string_view failText,
                  bool nullFails) {
  auto fail = [&](runtime::Error e) {
    logging::Error(failText, {{"err", e.message()}});
    err = std::move(e);
    return false;
  };
  if (nullFails && utils::IsJSONNull(r.body)) return fail(runtime::Error("json: null body"));
  // The body itself is never logged: it carries passwords and channel credentials.
  if (auto st = utils::DecodeRecord(std::string_view(r.body), fields); !st)
    return fail(st.error());
  // Made only after the body decoded, so a failed decode leaves nothing for Close to release.
  auto g = gprotocol::GenerateUUID();
  if (!g) return fail(g.error());
  guid = *g;
  const auto& dc = client.DeviceCode;
  // client, and host for LoginByOther, refer into the record the decode has just filled, so they
  // can't be read earlier.
  nc = server::NewNodeContext(
      *guid, client.Version, client.AppID, client.ChannelID, client.ClientType, host,
      std::span(reinterpret_cast<const std::uint8_t*>(dc.data()), dc.size()), client.IsMiniGame(),
      ClientIP(r));
  return true;
}

void Frame::Fail(std::uint8_t code, std::uint32_t user, runtime::Error e) {
  result = code;
  userID = user;
  err = std::move(e);
}

// std::current_exception is empty outside a handler, so this must run inside a catch block. An
// error already kept holds its code and user; otherwise err stays empty, and callers can't rely on
// it to see the fault.
void Frame::Fault() {
  logging::Error("panic",
                 {{"err", runtime::FaultText(std::current_exception())}, {"stack", runtime::StackTrace()}});
  if (!err) {
    result = consts::RcUnknown;
    userID = 0;
  }
}

void Frame::Close(std::string_view label) {
  if (!guid) return;
  server::DelReplyChannel(*guid);
  server::PutNodeContext(nc);
  if (!label.empty()) prom::ObserveRequestDurationHistogram(label, Millis());
}

std::int64_t Frame::Millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::uint32_t Frame::Rid() const { return guid ? guid->Int() : 0; }
std::string Frame::Guid() const { return guid ? guid->String() : std::string(); }

void SetFaultHookForTest(void (*hook)(std::string_view route)) { gFaultHook.store(hook); }

void FaultPoint(std::string_view route) {
  // One load serves both the test and the call, so a concurrent reset can't slip a null in
  // between.
  if (auto hook = gFaultHook.load(std::memory_order_relaxed)) hook(route);
}

}  // namespace api::http
