// The main configuration (loginsvr.yaml): one process-wide EnvOpt, decoded once at start-up
// by Init and read-only afterwards. Readers take it through Get() or the accessors below,
// without locks.
//
// Decoding: an absent key or a YAML null leaves the zero value (or the documented default of
// the keys this server added); a value of the wrong type or out of range is an error naming
// the key. Secrets (passwords, keys) live in plain text fields here; the "load config" line
// prints an explicit list of fields per record that leaves every one of them out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace configs {

// Durations: seconds unless the key says otherwise; the circuit-breaker section counts
// milliseconds; the MySQL lifetimes are duration texts ("300s", "1h30m", "1.5h").
using Seconds = std::chrono::seconds;
using Milliseconds = std::chrono::milliseconds;
using Nanoseconds = std::chrono::nanoseconds;

struct EntityBrand {
  std::int64_t ID = 0;  // 1, 2 or 3
  std::string Tag;
  std::string Name;
  std::string Domain;
  std::uint16_t Client = 0;  // client value carried in upstream route records
  std::string Tel;
  std::string Pfx;  // prefix of generated nicknames
};

struct EntityCenter {
  std::string IP;
  std::uint16_t Port = 0;
  Seconds Timeout{0};    // heartbeat interval and read deadline of both upstream links
  std::string Password;  // secret: register password
  // Secret: the 32-bit constant the parent servers share for the fallback register
  // password (used when the center names no parent password).
  std::uint32_t ParentPassXor = 0;
};

struct EntityRedis {
  std::string Addr;  // host:port
  std::string Pass;  // secret (key "password")
  std::int64_t DBName = 0;
  std::int64_t PoolSize = 0;  // 0 = the client's default
  Seconds PoolTimeout{0};     // 0 = the client's default
};

struct EntityMysql {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;  // secret
  std::string Schema;
  std::int64_t MaxIdleConn = 0;
  std::int64_t MaxOpenConn = 0;
  // Duration texts ("300s", "1h30m"), read by the MySQL set-up; empty = unlimited.
  std::string ConnMaxLifetime;
  std::string ConnMaxIdletime;
};

struct EntityKafka {
  std::string Topic;
  std::string Group;
  std::vector<std::string> Brokers;  // host:port
};

struct EntityRegGive {
  std::map<std::uint32_t, std::int64_t> Ext;  // property id -> count granted
  std::vector<std::string> Disable;           // "<app id>_<channel id>" (key "disabled")
};

struct EntitySMS {
  Seconds Expire{0};
  Seconds Interval{0};
  std::int64_t DailyLimit = 0;
  std::int64_t TenMinLimit = 0;  // 0 = no limit
};

struct MiniGameDomains {
  std::string FixedDomain;
  std::string LoginAccelerateDomainSuffix;      // a regular expression
  std::string HallAccelerateDomainTemplate;     // two text placeholders
  std::vector<std::string> CandidatesTemplate;  // one text placeholder each
};

struct EntityHall {
  std::string OuterIP;                   // key "ip"
  std::vector<std::uint16_t> OuterPort;  // key "port"
  std::string InnerIP;
  std::vector<std::uint16_t> InnerPort;
  std::vector<std::string> IDs;  // "N" or "A-B"
  std::string IPGroupURL;        // one placeholder: the hall id
  configs::MiniGameDomains MiniGameDomains;
  std::map<std::uint32_t, std::string> MiniGameAgent;
  std::string OLTestIP;
  std::uint16_t OLTestPort = 0;
};

struct EntityAliOss {
  std::string Bucket;
  std::string AccessKey;
  std::string AccessSecret;  // secret
  std::string Domain;
  std::string Document;
};

struct EntityDrovan {
  std::string Namespace;   // key "nacos_namespaceid"
  std::string IP;          // key "nacos_ip"
  std::uint16_t Port = 0;  // key "nacos_port"
  std::string AppName;
};

struct EntityLog {
  std::string File;  // "" = standard output
  std::string Level;
};

struct EntityCircuitBreaker {
  Milliseconds RetryTimeout{0};
  std::uint64_t MinRequestAccount = 0;
  Milliseconds StatInterval{0};
  double MaxSlowRequestRatio = 0;
  Milliseconds MaxAllowRt{0};
  double MaxErrorRatio = 0;
};

inline constexpr std::uint16_t kDefaultPrometheusPort = 36524;

struct EntityPrometheus {
  bool Open = false;
  std::string Namespace;
  std::string Subsystem;
  std::uint16_t Port = kDefaultPrometheusPort;  // metrics listener
};

struct EntityAlidayu {
  std::string Key;
  std::string Secret;  // secret
  std::string Product;
  std::string Template;
  std::string Sign;
  std::string Endpoint;  // the provider's URL; "" = its public HTTPS endpoint
};

inline constexpr std::size_t kPackMixTableSize = 256;

// As configured; Init checks that both hold exactly 256 entries.
struct PackMix {
  std::vector<std::uint8_t> Encode;
  std::vector<std::uint8_t> Decode;
};

// The checked pair, ready to replace the packet protocol's substitution tables.
struct PackMixTables {
  std::array<std::uint8_t, kPackMixTableSize> Encode{};
  std::array<std::uint8_t, kPackMixTableSize> Decode{};
};

struct RegBlockIPs {
  // IPv4 address as an integer (first octet in the top byte) -> Unix seconds.
  std::map<std::int64_t, std::int64_t> BlockedUntil;
  std::int64_t MaxRegCountPerIPDay = 0;  // 0 = no limit
};

struct ChannelAccMergeSetting {
  std::uint16_t ReservedUserfrom = 0;
  std::string ChannelAccUsernameFiled;  // key "channel_acc_username_field"
};

struct ChannelAccMerge {
  std::map<std::uint32_t, ChannelAccMergeSetting> Channels;
};

struct Userfrom {
  std::map<std::string, bool> WechatLogin;
  std::map<std::string, bool> ThirdLogin;
  std::map<std::string, bool> WechatReviewLogin;
};

// The host names by which clients reach the URL-style request, in the three groups that
// name its channel; the router compares the CRC-32 of a request's host with them.
struct UrlHosts {
  std::vector<std::string> ThirdLogin;         // the "type" parameter names the channel
  std::vector<std::string> WechatLogin;        // "wechath5" or "wechat"
  std::vector<std::string> WechatReviewLogin;  // "wechat"
};
enum class UrlHostGroup { ThirdLogin, WechatLogin, WechatReviewLogin };

inline constexpr std::uint16_t kDefaultHTTPPort = 6060;
inline constexpr std::uint64_t kDefaultHTTPMaxBodyBytes = 65536;
inline constexpr std::uint64_t kDefaultReassemblyMaxBytes = std::uint64_t{256} << 20;

// Proxies whose X-Forwarded-For / X-Real-IP headers are believed: loopback and the private
// and carrier-grade NAT ranges.
std::vector<std::string> DefaultTrustedProxies();

struct EnvOpt {
  std::string RunMode;
  std::uint16_t TCPPort = 0;
  std::uint16_t WsPort = 0;
  Seconds Timeout{0};  // read deadline of client connections, 0 = none
  std::uint32_t Version = 0;
  std::int64_t DeployType = 0;
  bool SkipUsernameRegBWC = false;
  bool OpenCmdline = false;
  std::int64_t MaxConcurrentRequest = 0;
  std::string LocalGateway;
  std::string LocalName;
  EntityBrand Brand;
  EntityCenter Center;
  EntityRedis WechatAppInfoRedisOpt;
  EntityRedis BusinessRedisOpt;
  std::optional<EntityMysql> MysqlOpt;
  std::optional<EntityKafka> KafkaOpt;
  std::optional<EntityRegGive> RegGive;
  std::optional<EntitySMS> SMSOpt;
  EntityHall Hall;
  EntityAliOss AliOss;
  EntityDrovan Drovan;
  EntityLog LogOpt;
  EntityCircuitBreaker CircuitBreakerOpt;
  EntityPrometheus PrometheusOpt;
  std::vector<std::int32_t> AllowGuestLogin;
  std::string DictionaryURL;
  std::optional<EntityAlidayu> AlidayuOpt;
  std::map<std::string, std::int64_t> OLTestUser;
  std::optional<configs::PackMix> PackMix;
  std::map<std::uint32_t, bool> TPRegBlockChanns;
  std::map<std::uint32_t, bool> TPUpdateProfileBlockChanns;
  configs::RegBlockIPs RegBlockIPs;
  configs::ChannelAccMerge ChannelAccMerge;
  bool EnableUserfrom = false;
  configs::Userfrom Userfrom;
  std::int64_t SmsVersion = 0;
  std::optional<EntityAlidayu> AlidayuOpt1;
  std::string TessimSignSercetkey;  // secret
  std::string TessimCpID;  // the content provider allowed on "/tessim/login/cp"; "" refuses all

  // Settings of this server (defaults keep the historical behaviour).
  std::vector<std::string> TrustedProxies = DefaultTrustedProxies();  // CIDR texts
  std::uint16_t HTTPPort = kDefaultHTTPPort;                          // the second HTTP listener
  std::string TLSCAFile;  // CA bundle for outbound HTTPS; "" = the system store
  std::uint64_t HTTPMaxBodyBytes = kDefaultHTTPMaxBodyBytes;
  // Memory all split messages being received may hold together.
  std::uint64_t ReassemblyMaxBytes = kDefaultReassemblyMaxBytes;
  // Seconds an SDK-sealed OpenID record stays acceptable after its time stamp; 0: no limit.
  std::uint64_t TessimOpenIDMaxAge = 0;
  // What "/tessim/loginbyother" asks of the login data's account name: "openid" (it must be
  // the sealed openid) or "none" (taken as sent).
  std::string TessimUsernameBinding = "openid";
  configs::UrlHosts UrlHosts;  // key "url_hosts"; empty by default
  std::string WechatAPIHost = "api.weixin.qq.com";  // host[:port] of WeChat's public API
  // Address blocks (CIDR texts) an avatar picture may be copied from besides public addresses.
  std::vector<std::string> AvatarFetchAllowNetworks;
};

// ---- Loading ----

// Decodes loginsvr.yaml text into a new EnvOpt: types, ranges and the required sections
// (every missing one named in one error that names `fileName`). No logging.
runtime::Result<EnvOpt> Decode(std::string_view yamlText, std::string_view fileName);

// The start-up loader: reads `mainFile` (a relative name is taken beside the executable),
// decodes and checks it, builds the logger from `log`, logs "load config: {...}" without
// secrets, loads `thirdPartyFile` and hands its sections to the registered callbacks
// (InitThirdParty). On success the record is installed for Get(). Start-up then builds
// the circuit-breaker rules (circuitbreaker::InitCircuitbreakers) and only after them
// checks and applies `pack_mix` (CheckPackMix).
runtime::Status Init(std::string_view mainFile = "loginsvr.yaml",
                     std::string_view thirdPartyFile = "thirdparty.yaml");

// The process-wide record (empty until Init or Install).
const EnvOpt& Get();
// Installs a record built by hand (tests, tools); a bad `pack_mix` is refused.
// Not for use while other threads read the configuration.
runtime::Status Install(EnvOpt opt);

// The JSON object of the "load config" line: field names as keys, secrets left out.
std::string ConfigJSON(const EnvOpt& opt);

// Checks that both tables hold exactly 256 entries.
runtime::Result<PackMixTables> CheckPackMix(const PackMix& mix);

// Go's time.ParseDuration: "300s", "1h30m", "1.5h", "-2m", "100ms", "0".
runtime::Result<Nanoseconds> ParseDuration(std::string_view text);

// Substitutes `values` for the placeholders (%s, %d or %v) of a configured template, in
// order, as plain text; "%%" is a percent sign and any other "%" stays as it is. Templates
// are never handed to a printf-style formatter.
std::string FillPlaceholders(std::string_view tmpl, std::initializer_list<std::string_view> values);
// Number of placeholders in a template.
std::size_t CountPlaceholders(std::string_view tmpl);

// ---- Accessors ----

std::uint16_t GetTCPListenPort();
std::uint16_t GetWsListenPort();
Seconds GetTimeout();
const EntityBrand* GetBrand();
const EntityCenter* GetCenter();
const EntityHall* GetHall();
std::string GetIPGroupURL(std::uint32_t hallID);
std::string GetVGameAgent(std::uint32_t appID);
MiniGameDomains GetMiniGameDomains();
std::pair<std::string, std::uint16_t> GetOLTestHall();
const std::map<std::string, std::int64_t>& GetOLTestUser();
const std::string& GetLocalGateway();
const std::string& GetLocalLocalName();
const EntityRegGive* GetRegGive();  // null without `reg_give`
const EntitySMS* GetSMSOpt();  // null without `sms`
bool GetSkipUsernameRegBWC();
const std::map<std::uint32_t, bool>& GetTPRegBlockChanns();
// The `url_hosts` group of a host by the CRC-32 (IEEE) of its text, taken when the record
// was installed; a host listed in several groups belongs to the first of ThirdLogin,
// WechatLogin, WechatReviewLogin.
std::optional<UrlHostGroup> GetUrlHostGroup(std::uint32_t hostCRC);
const EntityAliOss* GetAliOss();
std::vector<std::uint32_t> GetHallList();
bool IsAllowGuestLogin(std::uint32_t appID);
bool IsRegGiveDisabled(std::string_view ac);

// Pure forms of the two rules above, for any record.
std::vector<std::uint32_t> HallList(const std::vector<std::string>& ids);
bool AllowGuestLogin(const std::vector<std::int32_t>& list, std::uint32_t appID);

// Largest id range one `hall.ids` entry may name.
inline constexpr std::uint64_t kMaxHallIDRange = 65536;

}  // namespace configs
