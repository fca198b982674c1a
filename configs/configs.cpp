// Init: the start-up loader of the main configuration.
#include "configs/configs.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "configs/internal.h"
#include "configs/thirdparty.h"
#include "internal/pkg/log/log.h"
#include "utils/file.h"

namespace configs {

namespace {

using Json = nlohmann::ordered_json;

// Each record lists the fields it shows; secrets are simply not on the lists.
Json Of(const EntityBrand& b) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object. The
  // ordered type keeps the members as written, so the log line follows the order of these lists.
  return {{"ID", b.ID},         {"Tag", b.Tag}, {"Name", b.Name}, {"Domain", b.Domain},
          {"Client", b.Client}, {"Tel", b.Tel}, {"Pfx", b.Pfx}};
}
Json Of(const EntityCenter& c) {
  // Password and ParentPassXor are secrets.
  return {{"IP", c.IP}, {"Port", c.Port}, {"Timeout", c.Timeout.count()}};
}
Json Of(const EntityRedis& r) {
  // Pass is a secret.
  return {{"Addr", r.Addr},
          {"DBName", r.DBName},
          {"PoolSize", r.PoolSize},
          {"PoolTimeout", r.PoolTimeout.count()}};
}
Json Of(const EntityMysql& m) {
  // Password is a secret.
  return {{"Host", m.Host},
          {"Port", m.Port},
          {"User", m.User},
          {"Schema", m.Schema},
          {"MaxIdleConn", m.MaxIdleConn},
          {"MaxOpenConn", m.MaxOpenConn},
          {"ConnMaxLifetime", m.ConnMaxLifetime},
          {"ConnMaxIdletime", m.ConnMaxIdletime}};
}
Json Of(const EntityKafka& k) {
  return {{"Topic", k.Topic}, {"Group", k.Group}, {"Brokers", k.Brokers}};
}
// Turns a map into a JSON object, whose keys must be strings. Entries come out in the map's order,
// so integer keys are sorted as numbers, 2 before 10, although they are written as text.
template <class K, class V>
Json MapOf(const std::map<K, V>& m) {
  // Starting from an object makes an empty map print as {}; a default value would print as null.
  Json j = Json::object();
  for (const auto& [k, v] : m) {
    // The choice has to be made at compile time, because std::to_string has no overload for a
    // string key and that branch would not compile.
    if constexpr (std::is_same_v<K, std::string>) {
      j[k] = v;
    } else {
      j[std::to_string(k)] = v;
    }
  }
  return j;
}
Json Of(const EntityRegGive& g) { return {{"Ext", MapOf(g.Ext)}, {"Disable", g.Disable}}; }
Json Of(const EntitySMS& s) {
  return {{"Expire", s.Expire.count()},
          {"Interval", s.Interval.count()},
          {"DailyLimit", s.DailyLimit},
          {"TenMinLimit", s.TenMinLimit}};
}
Json Of(const MiniGameDomains& d) {
  return {{"FixedDomain", d.FixedDomain},
          {"LoginAccelerateDomainSuffix", d.LoginAccelerateDomainSuffix},
          {"HallAccelerateDomainTemplate", d.HallAccelerateDomainTemplate},
          {"CandidatesTemplate", d.CandidatesTemplate}};
}
Json Of(const EntityHall& h) {
  return {{"OuterIP", h.OuterIP},
          {"OuterPort", h.OuterPort},
          {"InnerIP", h.InnerIP},
          {"InnerPort", h.InnerPort},
          {"IDs", h.IDs},
          {"IPGroupURL", h.IPGroupURL},
          {"MiniGameDomains", Of(h.MiniGameDomains)},
          {"MiniGameAgent", MapOf(h.MiniGameAgent)},
          {"OLTestIP", h.OLTestIP},
          {"OLTestPort", h.OLTestPort}};
}
Json Of(const EntityAliOss& a) {
  // AccessSecret is a secret.
  return {{"Bucket", a.Bucket},
          {"AccessKey", a.AccessKey},
          {"Domain", a.Domain},
          {"Document", a.Document}};
}
Json Of(const EntityDrovan& d) {
  return {{"Namespace", d.Namespace}, {"IP", d.IP}, {"Port", d.Port}, {"AppName", d.AppName}};
}
Json Of(const EntityLog& l) { return {{"File", l.File}, {"Level", l.Level}}; }
Json Of(const EntityCircuitBreaker& c) {
  return {{"RetryTimeout", c.RetryTimeout.count()}, {"MinRequestAccount", c.MinRequestAccount},
          {"StatInterval", c.StatInterval.count()}, {"MaxSlowRequestRatio", c.MaxSlowRequestRatio},
          {"MaxAllowRt", c.MaxAllowRt.count()},     {"MaxErrorRatio", c.MaxErrorRatio}};
}
Json Of(const EntityPrometheus& p) {
  return {
      {"Open", p.Open}, {"Namespace", p.Namespace}, {"Subsystem", p.Subsystem}, {"Port", p.Port}};
}
Json Of(const EntityAlidayu& a) {
  // Secret is a secret.
  return {{"Key", a.Key},           {"Product", a.Product},  {"Template", a.Template},
          {"Sign", a.Sign},         {"Endpoint", a.Endpoint}};
}
Json Of(const PackMix& p) { return {{"Encode", p.Encode}, {"Decode", p.Decode}}; }
Json Of(const RegBlockIPs& r) {
  return {{"BlockedUntil", MapOf(r.BlockedUntil)}, {"MaxRegCountPerIPDay", r.MaxRegCountPerIPDay}};
}
Json Of(const ChannelAccMerge& c) {
  // Built by hand because MapOf assigns the values directly and these are records. It starts as an
  // object for the same reason as there.
  Json ch = Json::object();
  for (const auto& [id, s] : c.Channels) {
    ch[std::to_string(id)] = {{"ReservedUserfrom", s.ReservedUserfrom},
                              {"ChannelAccUsernameFiled", s.ChannelAccUsernameFiled}};
  }
  return {{"Channels", ch}};
}
Json Of(const Userfrom& u) {
  return {{"WechatLogin", MapOf(u.WechatLogin)},
          {"ThirdLogin", MapOf(u.ThirdLogin)},
          {"WechatReviewLogin", MapOf(u.WechatReviewLogin)}};
}
Json Of(const UrlHosts& u) {
  return {{"ThirdLogin", u.ThirdLogin},
          {"WechatLogin", u.WechatLogin},
          {"WechatReviewLogin", u.WechatReviewLogin}};
}
// An absent section prints as null, which sets it apart from one that is present with empty
// fields. The overload for T must be declared above this template: lookup at the call does not
// find later ones inside an unnamed namespace.
template <class T>
Json Of(const std::optional<T>& v) {
  return v ? Of(*v) : Json(nullptr);
}

}  // namespace

// Renders the record as one line for the start-up log. Nothing is picked up automatically: a new
// field stays out of the log until it is listed here or in its section's Of, and a new secret
// should be left off with a note like the others.
std::string ConfigJSON(const EnvOpt& o) {
  Json j = {
      {"RunMode", o.RunMode},
      {"TCPPort", o.TCPPort},
      {"WsPort", o.WsPort},
      {"Timeout", o.Timeout.count()},
      {"Version", o.Version},
      {"DeployType", o.DeployType},
      {"SkipUsernameRegBWC", o.SkipUsernameRegBWC},
      {"OpenCmdline", o.OpenCmdline},
      {"MaxConcurrentRequest", o.MaxConcurrentRequest},
      {"LocalGateway", o.LocalGateway},
      {"LocalName", o.LocalName},
      {"Brand", Of(o.Brand)},
      {"Center", Of(o.Center)},
      {"WechatAppInfoRedisOpt", Of(o.WechatAppInfoRedisOpt)},
      {"BusinessRedisOpt", Of(o.BusinessRedisOpt)},
      {"MysqlOpt", Of(o.MysqlOpt)},
      {"KafkaOpt", Of(o.KafkaOpt)},
      {"RegGive", Of(o.RegGive)},
      {"SMSOpt", Of(o.SMSOpt)},
      {"Hall", Of(o.Hall)},
      {"AliOss", Of(o.AliOss)},
      {"Drovan", Of(o.Drovan)},
      {"LogOpt", Of(o.LogOpt)},
      {"CircuitBreakerOpt", Of(o.CircuitBreakerOpt)},
      {"PrometheusOpt", Of(o.PrometheusOpt)},
      {"AllowGuestLogin", o.AllowGuestLogin},
      {"DictionaryURL", o.DictionaryURL},
      {"AlidayuOpt", Of(o.AlidayuOpt)},
      {"OLTestUser", MapOf(o.OLTestUser)},
      {"PackMix", Of(o.PackMix)},
      {"TPRegBlockChanns", MapOf(o.TPRegBlockChanns)},
      {"TPUpdateProfileBlockChanns", MapOf(o.TPUpdateProfileBlockChanns)},
      {"RegBlockIPs", Of(o.RegBlockIPs)},
      {"ChannelAccMerge", Of(o.ChannelAccMerge)},
      {"EnableUserfrom", o.EnableUserfrom},
      {"Userfrom", Of(o.Userfrom)},
      {"SmsVersion", o.SmsVersion},
      {"AlidayuOpt1", Of(o.AlidayuOpt1)},
      // TessimSignSercetkey is a secret.
      {"TessimCpID", o.TessimCpID},
      {"TrustedProxies", o.TrustedProxies},
      {"HTTPPort", o.HTTPPort},
      {"TLSCAFile", o.TLSCAFile},
      {"HTTPMaxBodyBytes", o.HTTPMaxBodyBytes},
      {"ReassemblyMaxBytes", o.ReassemblyMaxBytes},
      {"TessimOpenIDMaxAge", o.TessimOpenIDMaxAge},
      {"TessimUsernameBinding", o.TessimUsernameBinding},
      {"UrlHosts", Of(o.UrlHosts)},
      {"WechatAPIHost", o.WechatAPIHost},
      {"AvatarFetchAllowNetworks", o.AvatarFetchAllowNetworks},
  };
  // Configuration text may hold any bytes; never let the dump throw on bad UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Loads the main file, checks it, starts logging, stores the record and then loads the third-party
// file, returning the first failure. Until StoreOpt runs, a failure leaves the installed record
// untouched. The store takes no lock, so this must finish before other threads read the
// configuration.
runtime::Status Init(std::string_view mainFile, std::string_view thirdPartyFile) {
  std::string path = utils::GetConfPath(mainFile);
  // An unreadable file decodes as empty; its real cause is named before the missing sections.
  auto text = utils::TryReadTextFile(path);
  auto opt = Decode(text ? *text : std::string(), path);
  // The read error is reported only when decoding fails too, and both messages are joined. For a
  // missing file the operator sees the cause first and then what Decode said about the empty text.
  if (!opt && !text) {
    return runtime::Fail("cannot read " + path + ": " + text.error().message() + "; " +
                         opt.error().message());
  }
  // Here the file was readable, so the decoder's error is passed on alone.
  if (!opt) return runtime::Fail(opt.error());
  // An empty setting skips the test. Otherwise the file is opened once and closed at once, which
  // proves that it can be read but says nothing about the certificates in it.
  if (!opt->TLSCAFile.empty() && !std::ifstream(opt->TLSCAFile)) {
    // Outbound HTTPS would fail on every call; say so now.
    return runtime::Fail(path + ": tls_ca_file: cannot read \"" + opt->TLSCAFile + "\"");
  }

  // Logging can start only now, because its file and level come from the decoded record. Earlier
  // failures reach the caller solely through the returned status.
  if (auto st = logging::Init(opt->LogOpt.File, opt->LogOpt.Level); !st) {
    return runtime::Fail(st.error());
  }
  // Must come before the store below, which moves the record away and leaves opt unfit for
  // reading.
  logging::SInfof("load config: {}", ConfigJSON(*opt));

  detail::StoreOpt(std::move(*opt));
  // The main record is already in place when this runs and stays installed even if the third-party
  // file is refused; its result becomes that of Init.
  return InitThirdParty(thirdPartyFile);
}

}  // namespace configs
