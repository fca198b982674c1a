// loginsvr.yaml -> EnvOpt.
#include <string>

#include "configs/configs.h"
#include "configs/yamlread.h"
#include "internal/pkg/utils/ip.h"

namespace configs {
namespace {

using yamlread::BadValue;
using yamlread::Reader;

// Turns the YAML text of the server configuration into an EnvOpt. Decode loads the text into a
// node tree, builds a Decoder that carries the file name for messages, and calls Run once. Run
// goes through the top-level keys in a fixed order, reading plain values itself and handing larger
// sections to helpers that fill one struct apiece, while r_ does the reading and conversion.
// Required sections that are absent are gathered in missing_, so missing() has meaning only after
// Run has returned. A BadValue or YAML exception ends the run earlier and is reported in place of
// that list.
class Decoder {
 public:
  explicit Decoder(std::string file) : r_(std::move(file)) {}

  auto TextKey() const {
    return [this](const YAML::Node& k, const std::string&) { return k.Scalar(); };
  }
  // T cannot be deduced, so callers name it, as in IntKey<std::uint32_t>(); it has to suit the key
  // type of the map being filled.
  template <class T>
  auto IntKey() const {
    return [this](const YAML::Node& k, const std::string& p) {
      // The suffix in the path lets a message about a bad key be told from one about the value
      // stored under it.
      return r_.IntegerValue<T>(k, p + " (key)");
    };
  }
  template <class T>
  auto IntValue() const {
    // The out parameter binds by reference, so T must be exactly the map's value type. The lambda
    // holds this, so it must not outlive the Decoder.
    return [this](const YAML::Node& n, const std::string& p, T& out) { r_.Integer(n, p, out); };
  }
  auto BoolValue() const {
    return [this](const YAML::Node& n, const std::string& p, bool& out) { r_.Bool(n, p, out); };
  }

  // Meant for one call per Decoder, since missing_ is never cleared. Each check on a field stands
  // after the read that fills it and must stay there.
  EnvOpt Run(const YAML::Node& root) {
    EnvOpt o;
    // An empty document loads as null, which is let through; only a list or a scalar at the top
    // level is refused.
    if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
      r_.Fail(root, "(top level)", "expected a mapping of keys");
    }
    // Looks a key up afresh on every call, which is why the same key can appear twice on one line
    // below: once to test the section and once to read it.
    auto c = [&](std::string_view k) { return r_.Child(root, k); };
    r_.Text(c("run_mode"), "run_mode", o.RunMode);
    r_.Integer(c("tcp_port"), "tcp_port", o.TCPPort);
    r_.Integer(c("ws_port"), "ws_port", o.WsPort);
    r_.Seconds(c("timeout"), "timeout", o.Timeout);
    r_.Integer(c("version"), "version", o.Version);
    r_.Integer(c("deploy_type"), "deploy_type", o.DeployType);
    r_.Bool(c("skip_username_reg_bwc"), "skip_username_reg_bwc", o.SkipUsernameRegBWC);
    r_.Bool(c("open_cmdline"), "open_cmdline", o.OpenCmdline);
    r_.Integer(c("max_concurrent_request"), "max_concurrent_request", o.MaxConcurrentRequest);
    r_.Text(c("local_gateway"), "local_gateway", o.LocalGateway);
    r_.Text(c("local_name"), "local_name", o.LocalName);
    Required(c("brand"), "brand", [&](const YAML::Node& n) { Brand(n, o.Brand); });
    Required(c("center"), "center", [&](const YAML::Node& n) { Center(n, o.Center); });
    // Redis serves two sections, so the key goes along as a prefix and a message names the right
    // one, such as business_redis.addr.
    Required(c("wechat_app_info_redis"), "wechat_app_info_redis", [&](const YAML::Node& n) {
      Redis(n, "wechat_app_info_redis", o.WechatAppInfoRedisOpt);
    });
    Required(c("business_redis"), "business_redis",
             [&](const YAML::Node& n) { Redis(n, "business_redis", o.BusinessRedisOpt); });
    // The optional is filled only if Section accepts the node, so an empty MysqlOpt later means
    // that the file gave no such section. The same holds for kafka, reg_give, sms, pack_mix and
    // both alidayu sections.
    if (r_.Section(c("mysql"), "mysql")) Mysql(c("mysql"), o.MysqlOpt.emplace());
    if (r_.Section(c("kafka"), "kafka")) Kafka(c("kafka"), o.KafkaOpt.emplace());
    if (r_.Section(c("reg_give"), "reg_give")) RegGive(c("reg_give"), o.RegGive.emplace());
    if (r_.Section(c("sms"), "sms")) Sms(c("sms"), o.SMSOpt.emplace());
    Required(c("hall"), "hall", [&](const YAML::Node& n) { Hall(n, o.Hall); });
    Required(c("alioss"), "alioss", [&](const YAML::Node& n) { AliOss(n, o.AliOss); });
    Required(c("drovan"), "drovan", [&](const YAML::Node& n) { Drovan(n, o.Drovan); });
    Required(c("log"), "log", [&](const YAML::Node& n) {
      r_.Text(r_.Child(n, "file"), "log.file", o.LogOpt.File);
      r_.Text(r_.Child(n, "level"), "log.level", o.LogOpt.Level);
    });
    Required(c("circuitbreaker"), "circuitbreaker",
             [&](const YAML::Node& n) { CircuitBreaker(n, o.CircuitBreakerOpt); });
    Required(c("prometheus"), "prometheus",
             [&](const YAML::Node& n) { Prometheus(n, o.PrometheusOpt); });
    r_.IntegerList(c("allow_guest_login"), "allow_guest_login", o.AllowGuestLogin);
    r_.Text(c("dictionary_url"), "dictionary_url", o.DictionaryURL);
    if (r_.Section(c("alidayu"), "alidayu")) Alidayu(c("alidayu"), "alidayu", o.AlidayuOpt.emplace());
    // Keys stay texts here, while the channel tables below turn theirs into numbers.
    r_.Map(c("ol_test_user"), "ol_test_user", o.OLTestUser, TextKey(), IntValue<std::int64_t>());
    if (r_.Section(c("pack_mix"), "pack_mix")) {
      auto& pm = o.PackMix.emplace();
      r_.IntegerList(r_.Child(c("pack_mix"), "encode"), "pack_mix.encode", pm.Encode);
      r_.IntegerList(r_.Child(c("pack_mix"), "decode"), "pack_mix.decode", pm.Decode);
    }
    // The value is a bool, so a channel may be listed and yet be set to false; the presence of the
    // key alone says nothing.
    r_.Map(c("tp_reg_block_channs"), "tp_reg_block_channs", o.TPRegBlockChanns,
           IntKey<std::uint32_t>(), BoolValue());
    r_.Map(c("tp_update_profile_block_channs"), "tp_update_profile_block_channs",
           o.TPUpdateProfileBlockChanns, IntKey<std::uint32_t>(), BoolValue());
    // RegBlockIPs is a plain member and not an optional: without the section its fields keep the
    // values EnvOpt starts with, and nothing is added to missing_.
    if (r_.Section(c("reg_block_ips"), "reg_block_ips")) {
      auto n = c("reg_block_ips");
      r_.Map(r_.Child(n, "blocked_until"), "reg_block_ips.blocked_until",
             o.RegBlockIPs.BlockedUntil, IntKey<std::int64_t>(), IntValue<std::int64_t>());
      r_.Integer(r_.Child(n, "max_reg_count_per_ip_day"), "reg_block_ips.max_reg_count_per_ip_day",
                 o.RegBlockIPs.MaxRegCountPerIPDay);
    }
    if (r_.Section(c("channel_acc_merge"), "channel_acc_merge")) {
      r_.Map(r_.Child(c("channel_acc_merge"), "channels"), "channel_acc_merge.channels",
             o.ChannelAccMerge.Channels, IntKey<std::uint32_t>(),
             [&](const YAML::Node& n, const std::string& p, ChannelAccMergeSetting& s) {
               // Leaving early keeps the entry's setting as it was handed in. p already names the
               // channel, so the field names below are only appended to it.
               if (!r_.Section(n, p)) return;
               r_.Integer(r_.Child(n, "reserved_userfrom"), p + ".reserved_userfrom",
                          s.ReservedUserfrom);
               r_.Text(r_.Child(n, "channel_acc_username_field"), p + ".channel_acc_username_field",
                       s.ChannelAccUsernameFiled);
             });
    }
    r_.Bool(c("enable_userfrom"), "enable_userfrom", o.EnableUserfrom);
    if (r_.Section(c("userfrom"), "userfrom")) {
      auto n = c("userfrom");
      r_.Map(r_.Child(n, "wechat_login"), "userfrom.wechat_login", o.Userfrom.WechatLogin,
             TextKey(), BoolValue());
      r_.Map(r_.Child(n, "third_login"), "userfrom.third_login", o.Userfrom.ThirdLogin, TextKey(),
             BoolValue());
      r_.Map(r_.Child(n, "wechat_review_login"), "userfrom.wechat_review_login",
             o.Userfrom.WechatReviewLogin, TextKey(), BoolValue());
    }
    r_.Integer(c("sms_version"), "sms_version", o.SmsVersion);
    if (r_.Section(c("alidayu1"), "alidayu1")) Alidayu(c("alidayu1"), "alidayu1", o.AlidayuOpt1.emplace());
    r_.Text(c("tessim_sign_sercetkey"), "tessim_sign_sercetkey", o.TessimSignSercetkey);
    r_.Text(c("tessim_cp_id"), "tessim_cp_id", o.TessimCpID);

    r_.TextList(c("trusted_proxies"), "trusted_proxies", o.TrustedProxies);
    // The index addresses the decoded list and the YAML sequence alike, which needs TextList to
    // keep one element per entry in file order. The third entry is reported as trusted_proxies[2].
    for (std::size_t i = 0; i < o.TrustedProxies.size(); ++i) {
      CheckCIDR(c("trusted_proxies")[i], "trusted_proxies[" + std::to_string(i) + "]",
                o.TrustedProxies[i]);
    }
    r_.Integer(c("http_port"), "http_port", o.HTTPPort);
    r_.Text(c("tls_ca_file"), "tls_ca_file", o.TLSCAFile);
    r_.Text(c("wechat_api_host"), "wechat_api_host", o.WechatAPIHost);
    // Tested on the field and not on the node, so the starting value is checked too when the key
    // is absent. host:8443 passes, since the colon is not in the set, while host/path and
    // user@host fail.
    if (o.WechatAPIHost.empty() || o.WechatAPIHost.find_first_of("/?#@ ") != std::string::npos) {
      r_.Fail(c("wechat_api_host"), "wechat_api_host", "must be a host name with an optional port");
    }
    r_.TextList(c("avatar_fetch_allow_networks"), "avatar_fetch_allow_networks",
                o.AvatarFetchAllowNetworks);
    for (std::size_t i = 0; i < o.AvatarFetchAllowNetworks.size(); ++i) {
      CheckCIDR(c("avatar_fetch_allow_networks")[i],
                "avatar_fetch_allow_networks[" + std::to_string(i) + "]",
                o.AvatarFetchAllowNetworks[i]);
    }
    if (r_.Section(c("url_hosts"), "url_hosts")) {
      auto n = c("url_hosts");
      r_.TextList(r_.Child(n, "third_login"), "url_hosts.third_login", o.UrlHosts.ThirdLogin);
      r_.TextList(r_.Child(n, "wechat_login"), "url_hosts.wechat_login", o.UrlHosts.WechatLogin);
      r_.TextList(r_.Child(n, "wechat_review_login"), "url_hosts.wechat_review_login",
                  o.UrlHosts.WechatReviewLogin);
    }
    r_.Integer(c("http_max_body_bytes"), "http_max_body_bytes", o.HTTPMaxBodyBytes);
    // A limit of 0 is refused outright, so it cannot be used to mean "no limit".
    if (o.HTTPMaxBodyBytes == 0) {
      r_.Fail(c("http_max_body_bytes"), "http_max_body_bytes", "must be above 0");
    }
    r_.Integer(c("reassembly_max_bytes"), "reassembly_max_bytes", o.ReassemblyMaxBytes);
    r_.Integer(c("tessim_openid_max_age"), "tessim_openid_max_age", o.TessimOpenIDMaxAge);
    r_.Text(c("tessim_username_binding"), "tessim_username_binding", o.TessimUsernameBinding);
    // The comparison is exact, so a spelling with capitals or an empty text is refused as well.
    if (o.TessimUsernameBinding != "openid" && o.TessimUsernameBinding != "none") {
      r_.Fail(c("tessim_username_binding"), "tessim_username_binding",
              "must be \"openid\" or \"none\"");
    }
    // This test belongs to the read of reassembly_max_bytes further up and would see only the
    // starting value if moved above it.
    if (o.ReassemblyMaxBytes == 0) {
      r_.Fail(c("reassembly_max_bytes"), "reassembly_max_bytes", "must be above 0");
    }
    // Returned even when missing_ has entries, in which case the record is incomplete and the
    // caller has to discard it.
    return o;
  }

  // Names appear in the order in which Run asks for them, so brand comes before hall.
  const std::vector<std::string>& missing() const { return missing_; }

 private:
  template <class F>
  void Required(const YAML::Node& n, const char* key, F read) {
    if (!r_.Section(n, key)) {
      // Noting the key and going on, in place of failing here, lets one message name several
      // absent sections at once.
      missing_.emplace_back(key);
      return;
    }
    read(n);
  }

  // Checked with the parser the client-address helper uses, so both agree on every text.
  void CheckCIDR(const YAML::Node& n, const std::string& path, const std::string& cidr) {
    // Only the error matters; the parsed network is dropped and the option keeps its text form.
    if (auto net = pkgutils::ParseCIDR(cidr); !net) r_.Fail(n, path, net.error().message());
  }

  void Brand(const YAML::Node& n, EntityBrand& b) {
    r_.Integer(r_.Child(n, "id"), "brand.id", b.ID);
    r_.Text(r_.Child(n, "tag"), "brand.tag", b.Tag);
    r_.Text(r_.Child(n, "name"), "brand.name", b.Name);
    r_.Text(r_.Child(n, "domain"), "brand.domain", b.Domain);
    r_.Integer(r_.Child(n, "client"), "brand.client", b.Client);
    r_.Text(r_.Child(n, "tel"), "brand.tel", b.Tel);
    r_.Text(r_.Child(n, "pfx"), "brand.pfx", b.Pfx);
  }

  void Center(const YAML::Node& n, EntityCenter& c) {
    r_.Text(r_.Child(n, "ip"), "center.ip", c.IP);
    r_.Integer(r_.Child(n, "port"), "center.port", c.Port);
    r_.Seconds(r_.Child(n, "timeout"), "center.timeout", c.Timeout);
    r_.Text(r_.Child(n, "password"), "center.password", c.Password);
    r_.Integer(r_.Child(n, "parent_pass_xor"), "center.parent_pass_xor", c.ParentPassXor,
               /*secret=*/true);
  }

  // p is the section's key and prefixes each path, because the node itself does not tell which of
  // the two sections is being read.
  void Redis(const YAML::Node& n, const std::string& p, EntityRedis& r) {
    r_.Text(r_.Child(n, "addr"), p + ".addr", r.Addr);
    r_.Text(r_.Child(n, "password"), p + ".password", r.Pass);
    r_.Integer(r_.Child(n, "db"), p + ".db", r.DBName);
    r_.Integer(r_.Child(n, "pool_size"), p + ".pool_size", r.PoolSize);
    r_.Seconds(r_.Child(n, "pool_timeout"), p + ".pool_timeout", r.PoolTimeout);
  }

  void Mysql(const YAML::Node& n, EntityMysql& m) {
    r_.Text(r_.Child(n, "host"), "mysql.host", m.Host);
    r_.Integer(r_.Child(n, "port"), "mysql.port", m.Port);
    r_.Text(r_.Child(n, "user"), "mysql.user", m.User);
    r_.Text(r_.Child(n, "password"), "mysql.password", m.Password);
    r_.Text(r_.Child(n, "schema"), "mysql.schema", m.Schema);
    r_.Integer(r_.Child(n, "maxidleconn"), "mysql.maxidleconn", m.MaxIdleConn);
    r_.Integer(r_.Child(n, "maxopenconn"), "mysql.maxopenconn", m.MaxOpenConn);
    // Both connection lifetimes are kept as texts and not converted here, unlike the timeouts
    // elsewhere that go through r_.Seconds.
    r_.Text(r_.Child(n, "connmaxlifetime"), "mysql.connmaxlifetime", m.ConnMaxLifetime);
    r_.Text(r_.Child(n, "connmaxidletime"), "mysql.connmaxidletime", m.ConnMaxIdletime);
  }

  void Kafka(const YAML::Node& n, EntityKafka& k) {
    r_.Text(r_.Child(n, "topic"), "kafka.topic", k.Topic);
    r_.Text(r_.Child(n, "group"), "kafka.group", k.Group);
    r_.TextList(r_.Child(n, "brokers"), "kafka.brokers", k.Brokers);
  }

  void RegGive(const YAML::Node& n, EntityRegGive& g) {
    r_.Map(r_.Child(n, "ext"), "reg_give.ext", g.Ext, IntKey<std::uint32_t>(),
           IntValue<std::int64_t>());
    r_.TextList(r_.Child(n, "disabled"), "reg_give.disabled", g.Disable);
  }

  void Sms(const YAML::Node& n, EntitySMS& s) {
    r_.Seconds(r_.Child(n, "expire"), "sms.expire", s.Expire);
    r_.Seconds(r_.Child(n, "interval"), "sms.interval", s.Interval);
    r_.Integer(r_.Child(n, "daily_limit"), "sms.daily_limit", s.DailyLimit);
    r_.Integer(r_.Child(n, "ten_min_limit"), "sms.ten_min_limit", s.TenMinLimit);
  }

  void Hall(const YAML::Node& n, EntityHall& h) {
    r_.Text(r_.Child(n, "ip"), "hall.ip", h.OuterIP);
    r_.IntegerList(r_.Child(n, "port"), "hall.port", h.OuterPort);
    r_.Text(r_.Child(n, "inner_ip"), "hall.inner_ip", h.InnerIP);
    r_.IntegerList(r_.Child(n, "inner_port"), "hall.inner_port", h.InnerPort);
    r_.TextList(r_.Child(n, "ids"), "hall.ids", h.IDs);
    CheckHallIDs(r_.Child(n, "ids"), h.IDs);
    r_.Text(r_.Child(n, "ip_group_url"), "hall.ip_group_url", h.IPGroupURL);
    // Having none is allowed too; the limit is only upward, because a surplus placeholder would
    // have no hall id to fill it.
    if (CountPlaceholders(h.IPGroupURL) > 1) {
      r_.Fail(r_.Child(n, "ip_group_url"), "hall.ip_group_url",
              "takes one placeholder (%d) for the hall id");
    }
    // An absent mini_game_domains is no error even though hall is required; the domain texts then
    // keep their starting values.
    auto md = r_.Child(n, "mini_game_domains");
    if (r_.Section(md, "hall.mini_game_domains")) {
      auto& d = h.MiniGameDomains;
      r_.Text(r_.Child(md, "fixed_domain"), "hall.mini_game_domains.fixed_domain", d.FixedDomain);
      r_.Text(r_.Child(md, "login_accelerate_domain_suffix"),
              "hall.mini_game_domains.login_accelerate_domain_suffix",
              d.LoginAccelerateDomainSuffix);
      r_.Text(r_.Child(md, "hall_accelerate_domain_template"),
              "hall.mini_game_domains.hall_accelerate_domain_template",
              d.HallAccelerateDomainTemplate);
      // Zero, one or two pass here, whereas a candidate template below may hold one at most.
      if (CountPlaceholders(d.HallAccelerateDomainTemplate) > 2) {
        r_.Fail(r_.Child(md, "hall_accelerate_domain_template"),
                "hall.mini_game_domains.hall_accelerate_domain_template",
                "takes at most two placeholders (%s)");
      }
      r_.TextList(r_.Child(md, "candidates_template"), "hall.mini_game_domains.candidates_template",
                  d.CandidatesTemplate);
      for (std::size_t i = 0; i < d.CandidatesTemplate.size(); ++i) {
        if (CountPlaceholders(d.CandidatesTemplate[i]) > 1) {
          r_.Fail(r_.Child(md, "candidates_template")[i],
                  "hall.mini_game_domains.candidates_template[" + std::to_string(i) + "]",
                  "takes at most one placeholder (%s)");
        }
      }
    }
    // The lambda just forwards to r_.Text; it is written out here because there is no shared text
    // counterpart to IntValue and BoolValue.
    r_.Map(
        r_.Child(n, "mini_game_agent"), "hall.mini_game_agent", h.MiniGameAgent,
        IntKey<std::uint32_t>(),
        [&](const YAML::Node& v, const std::string& p, std::string& out) { r_.Text(v, p, out); });
    r_.Text(r_.Child(n, "ol_test_ip"), "hall.ol_test_ip", h.OLTestIP);
    r_.Integer(r_.Child(n, "ol_test_port"), "hall.ol_test_port", h.OLTestPort);
  }

  // A range names every id in it; more than kMaxHallIDRange of them is a mistake, not a plan.
  void CheckHallIDs(const YAML::Node& n, const std::vector<std::string>& ids) {
    // Only oversized ranges are refused. Entries of another form, such as a single id, are passed
    // over without a complaint.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& e = ids[i];
      auto dash = e.find('-');
      // No dash means a single entry, and two or more do not form a range; neither is counted.
      if (dash == std::string::npos || e.find('-', dash + 1) != std::string::npos) continue;
      auto num = [](const std::string& s) -> std::uint64_t {
        // 0 stands for unreadable. The cap of 12 digits keeps stoull from throwing and leaves the
        // count below far from 64-bit overflow.
        if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
          return 0;
        return std::stoull(s);
      };
      std::uint64_t a = num(e.substr(0, dash));
      std::uint64_t b = num(e.substr(dash + 1));
      // Both ends count, so 10-19 names 19 - 10 + 1 = 10 ids, and a range of exactly
      // kMaxHallIDRange passes. An unreadable end is 0 and fails a > 0 or b >= a, as does a
      // reversed range such as 19-10.
      if (a > 0 && b >= a && b - a + 1 > kMaxHallIDRange) {
        r_.Fail(
            n[i], "hall.ids[" + std::to_string(i) + "]",
            "range \"" + e + "\" names more than " + std::to_string(kMaxHallIDRange) + " hall ids");
      }
    }
  }

  void AliOss(const YAML::Node& n, EntityAliOss& a) {
    r_.Text(r_.Child(n, "bucket"), "alioss.bucket", a.Bucket);
    r_.Text(r_.Child(n, "access_key"), "alioss.access_key", a.AccessKey);
    r_.Text(r_.Child(n, "access_secret"), "alioss.access_secret", a.AccessSecret);
    r_.Text(r_.Child(n, "domain"), "alioss.domain", a.Domain);
    r_.Text(r_.Child(n, "document"), "alioss.document", a.Document);
  }

  void Drovan(const YAML::Node& n, EntityDrovan& d) {
    r_.Text(r_.Child(n, "nacos_namespaceid"), "drovan.nacos_namespaceid", d.Namespace);
    r_.Text(r_.Child(n, "nacos_ip"), "drovan.nacos_ip", d.IP);
    r_.Integer(r_.Child(n, "nacos_port"), "drovan.nacos_port", d.Port);
    r_.Text(r_.Child(n, "app_name"), "drovan.app_name", d.AppName);
  }

  void CircuitBreaker(const YAML::Node& n, EntityCircuitBreaker& c) {
    // The bound of 4294967295 ms comes to about 49.7 days.
    r_.Millis(r_.Child(n, "retry_timeout"), "circuitbreaker.retry_timeout", UINT32_MAX,
              c.RetryTimeout);
    r_.Integer(r_.Child(n, "min_request_account"), "circuitbreaker.min_request_account",
               c.MinRequestAccount);
    r_.Millis(r_.Child(n, "stat_interval"), "circuitbreaker.stat_interval", UINT32_MAX,
              c.StatInterval);
    r_.Float(r_.Child(n, "max_slow_request_ratio"), "circuitbreaker.max_slow_request_ratio",
             c.MaxSlowRequestRatio);
    // Milliseconds in a signed 64-bit count; larger values mean "never slow" anyway.
    r_.Millis(r_.Child(n, "max_allow_rt"), "circuitbreaker.max_allow_rt",
              static_cast<std::uint64_t>(INT64_MAX) / 1000000, c.MaxAllowRt);
    r_.Float(r_.Child(n, "max_error_ratio"), "circuitbreaker.max_error_ratio", c.MaxErrorRatio);
  }

  void Prometheus(const YAML::Node& n, EntityPrometheus& p) {
    r_.Bool(r_.Child(n, "open"), "prometheus.open", p.Open);
    r_.Text(r_.Child(n, "namespace"), "prometheus.namespace", p.Namespace);
    r_.Text(r_.Child(n, "subsystem"), "prometheus.subsystem", p.Subsystem);
    r_.Integer(r_.Child(n, "port"), "prometheus.port", p.Port);
  }

  // Shared by alidayu and alidayu1, which differ only in the prefix p and the optional they fill.
  void Alidayu(const YAML::Node& n, const std::string& p, EntityAlidayu& a) {
    r_.Text(r_.Child(n, "key"), p + ".key", a.Key);
    r_.Text(r_.Child(n, "secret"), p + ".secret", a.Secret);
    r_.Text(r_.Child(n, "product"), p + ".product", a.Product);
    r_.Text(r_.Child(n, "template"), p + ".template", a.Template);
    r_.Text(r_.Child(n, "sign"), p + ".sign", a.Sign);
    r_.Text(r_.Child(n, "endpoint"), p + ".endpoint", a.Endpoint);
  }

  Reader r_;
  std::vector<std::string> missing_;
};

}  // namespace

runtime::Result<EnvOpt> Decode(std::string_view yamlText, std::string_view fileName) {
  std::string file(fileName);
  YAML::Node root;
  try {
    // YAML::Load needs a std::string or a terminated C string, which a string_view does not
    // promise, hence the copy.
    root = YAML::Load(std::string(yamlText));
  } catch (const YAML::Exception& e) {
    // The parser's text quotes at most the offending token, never whole values.
    return runtime::Fail(file + ": " + e.what());
  }
  Decoder d(file);
  EnvOpt opt;
  try {
    opt = d.Run(root);
  } catch (const BadValue& e) {
    // The message goes out as it stands, without the file prefix added in the YAML cases, since
    // the Decoder was given the file name itself.
    return runtime::Fail(e.message);
  } catch (const YAML::Exception& e) {
    // Node access can throw too, for instance when a scalar is indexed like a mapping.
    return runtime::Fail(file + ": " + e.what());
  }
  // Checked last, so a bad value is reported ahead of missing sections. The text then reads like
  // "loginsvr.yaml: missing required sections: brand hall".
  if (!d.missing().empty()) {
    std::string msg = file + ": missing required sections:";
    for (const auto& m : d.missing()) msg += " " + m;
    return runtime::Fail(msg);
  }
  return opt;
}

}  // namespace configs
