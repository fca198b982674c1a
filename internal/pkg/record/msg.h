// One user-event record and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace record {

// Fields in the order of the JSON object. Every field but Event is left out of
// the JSON while it holds its zero value.
struct Msg {
  std::uint32_t UserID = 0;         // "userid"
  std::string UserName;             // "username"
  std::string NickName;             // "nickname"
  std::uint16_t UserFrom = 0;       // "userfrom"
  std::uint32_t AppID = 0;          // "appid"
  std::uint32_t ChannelID = 0;      // "channelid"
  std::int64_t Platform = 0;        // "platform"
  std::string LastLoginTime;        // "lastlogintime"
  std::string RegTime;              // "regtime"
  std::string PhoneNumber;          // "phonenumber"
  std::string Source;               // "source"
  std::int64_t BrandID = 0;         // "brandid"
  std::string City;                 // "city"
  std::string DeviceCode;           // "devicecode"
  std::string RegIP;                // "regip"
  std::int64_t WxLoginFrom = 0;     // "wechatloginfrom"
  std::int64_t ShareID = 0;         // "shareid"
  std::string Tag;                  // "func"
  std::int64_t ShareAppID = 0;      // "shareappid"
  std::int64_t ShareChannelID = 0;  // "sharechannelid"
  std::int64_t ProductID = 0;       // "productid"
  std::int64_t GameID = 0;          // "gameid"
  std::int64_t RoomID = 0;          // "roomid"
  std::string ShareTime;            // "sharetime"
  std::int64_t MaterialID = 0;      // "materialid"
  std::int64_t Region = 0;          // "region"
  std::string UnionID;              // "unionid"
  std::string OpenID;               // "openid"
  std::int64_t IsNewUser = 0;       // "isnewuser"
  std::string ActionTime;           // "actiontime"
  std::uint32_t InviteUserID = 0;   // "inviteuserid"
  std::uint32_t HallID = 0;         // "hallid"
  std::string HallIP;               // "hallip"
  std::uint16_t HallPort = 0;       // "hallport"
  bool IsMinGameLogin = false;      // "ismingamelogin"
  std::uint64_t Version = 0;        // "version"
  std::int64_t Event = 0;           // "event", always written
};

// The JSON object, as the record's consumers read it: no blanks, "<", ">" and "&"
// escaped, and every byte that is not valid UTF-8 written as \ufffd.
std::string Encode(const Msg& m);

}  // namespace record
