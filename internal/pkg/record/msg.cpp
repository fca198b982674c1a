/*
 * Writes a Msg as one JSON object by appending to a single string. Encode passes each field to a
 * small writer that skips zero values and places the commas; the order of the calls is the order
 * of the keys.
 */
#include "internal/pkg/record/msg.h"

#include <fmt/format.h>

#include "utils/json.h"

namespace record {

namespace {

// The constructor opens the object and the destructor closes it, so the output is complete JSON
// only once the writer is gone. It keeps a reference to the string, which must outlive it.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }
  // The name is copied without escaping, so it must need none. The caller has to append a value
  // right after.
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  template <class T>
  void Num(std::string_view k, T v) {
    if (v == 0) return;
    Key(k);
    out_ += fmt::format("{}", v);
  }
  void Str(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    Key(k);
    utils::AppendJSONString(out_, v);
  }
  void Bool(std::string_view k, bool v) {
    if (!v) return;
    Key(k);
    out_ += "true";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string Encode(const Msg& m) {
  std::string out;
  out.reserve(256);
  {
    // The inner scope ends the writer, and so adds the closing brace, before out is returned.
    Object o(out);
    o.Num("userid", m.UserID);
    o.Str("username", m.UserName);
    o.Str("nickname", m.NickName);
    o.Num("userfrom", m.UserFrom);
    o.Num("appid", m.AppID);
    o.Num("channelid", m.ChannelID);
    o.Num("platform", m.Platform);
    o.Str("lastlogintime", m.LastLoginTime);
    o.Str("regtime", m.RegTime);
    o.Str("phonenumber", m.PhoneNumber);
    o.Str("source", m.Source);
    o.Num("brandid", m.BrandID);
    o.Str("city", m.City);
    o.Str("devicecode", m.DeviceCode);
    o.Str("regip", m.RegIP);
    o.Num("wechatloginfrom", m.WxLoginFrom);
    o.Num("shareid", m.ShareID);
    o.Str("func", m.Tag);
    o.Num("shareappid", m.ShareAppID);
    o.Num("sharechannelid", m.ShareChannelID);
    o.Num("productid", m.ProductID);
    o.Num("gameid", m.GameID);
    o.Num("roomid", m.RoomID);
    o.Str("sharetime", m.ShareTime);
    o.Num("materialid", m.MaterialID);
    o.Num("region", m.Region);
    o.Str("unionid", m.UnionID);
    o.Str("openid", m.OpenID);
    o.Num("isnewuser", m.IsNewUser);
    o.Str("actiontime", m.ActionTime);
    o.Num("inviteuserid", m.InviteUserID);
    o.Num("hallid", m.HallID);
    o.Str("hallip", m.HallIP);
    o.Num("hallport", m.HallPort);
    o.Bool("ismingamelogin", m.IsMinGameLogin);
    o.Num("version", m.Version);
    // Bypasses Num so that a zero event is still written: a default Msg gives {"event":0}, and
    // with UserID 7 it gives {"userid":7,"event":0}.
    o.Key("event");
    out += fmt::format("{}", m.Event);
  }
  return out;
}

}  // namespace record
