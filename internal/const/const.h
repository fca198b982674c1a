// Vocabulary shared by every package: message ids, result codes, client-type bits,
// server and command types, field lengths, and the generic Lua error reply texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/const/lua.h"
#include "internal/pkg/runtime/error.h"

namespace consts {

// ---- Message ids of the client protocol and of the upstream route messages.
inline constexpr std::uint16_t MsgIDLoginCheckVersion1 = 0;
inline constexpr std::uint16_t MsgIDLoginCheckVersion2 = 19;
inline constexpr std::uint16_t MsgIDLoginCheckVersionReply = 1;
inline constexpr std::uint16_t MsgIDLoginByUserName = 17;
inline constexpr std::uint16_t MsgIDLoginByUnName = 9;
inline constexpr std::uint16_t MsgIDLoginByNameReplay = 3;
inline constexpr std::uint16_t MsgIDLoginByNameFaild = 4;
inline constexpr std::uint16_t MsgIDLoginAllocRole = 14;
inline constexpr std::uint16_t MsgIDLoginAllocRoleReply = 15;
inline constexpr std::uint16_t MsgIDLoginWebPost = 22;
inline constexpr std::uint16_t MsgIDLoginWebReply = 23;

inline constexpr std::uint16_t MsgIDLoginUserByUserNameV3 = 21771;
inline constexpr std::uint16_t MsgIDLoginUserByUserNameV4 = 21781;
inline constexpr std::uint16_t MsgIDLoginUserByUnNameV3 = 21773;
inline constexpr std::uint16_t MsgIDLoginUserLoginPlayerReply = 21742;
inline constexpr std::uint16_t MsgIDLoginUserByOtherV3 = 21770;
inline constexpr std::uint16_t MsgIDLoginUserByOtherReplyV3 = 21772;
inline constexpr std::uint16_t MsgIDLoginUserByOtherReply = 21755;
inline constexpr std::uint16_t MsgIDLoginUserUpdateAvatar = 21756;
// Earlier route forms: defined for completeness, never sent.
inline constexpr std::uint16_t MsgIDLoginUserByUnName = 21741;
inline constexpr std::uint16_t MsgIDLoginUserByUserName = 21749;
inline constexpr std::uint16_t MsgIDLoginUserByOther = 21754;

inline constexpr std::uint16_t MsgIDRouteAllocRole = 20488;
inline constexpr std::uint16_t MsgIDRouteAllocRoleReply = 20489;
inline constexpr std::uint16_t MsgIDRouteRegister = 20503;
inline constexpr std::uint16_t MsgIDRouteRegisterReply = 20504;
inline constexpr std::uint16_t MsgIDRouteChangeAccount = 20507;
inline constexpr std::uint16_t MsgIDRouteChangeAccountReply = 20508;
inline constexpr std::uint16_t MsgIDRouteServerCommand = 20482;
inline constexpr std::uint16_t MsgIDRouteServerCommandReply = 20494;

inline constexpr std::uint16_t MsgIDRegisterServer = 28672;
inline constexpr std::uint16_t MsgIDRegisterServerReply = 28673;
inline constexpr std::uint16_t MsgIDCommonServerJoinPlatform = 28678;
inline constexpr std::uint16_t MsgIDCommonServerLeavePlatform = 28679;
inline constexpr std::uint16_t MsgIDCommonServerHandshakeNotify = 28681;

// ---- One-byte login result codes (texts: M).
inline constexpr std::uint8_t RcOk = 0;
inline constexpr std::uint8_t RcErrorName = 1;
inline constexpr std::uint8_t RcErrorPassword = 2;
inline constexpr std::uint8_t RcErrorAlreadyLogin = 3;
inline constexpr std::uint8_t RcErrorMac = 4;
inline constexpr std::uint8_t RcErrorLocked = 5;
inline constexpr std::uint8_t RcErrorBusy = 6;
inline constexpr std::uint8_t RcErrorLimit = 7;
inline constexpr std::uint8_t RcErrorNeedMask = 8;
inline constexpr std::uint8_t RcErrorOutTime = 9;
inline constexpr std::uint8_t RcErrorMask = 10;
inline constexpr std::uint8_t RcErrorConcurrentLimited = 11;
inline constexpr std::uint8_t RcUnknown = 255;

// Version check.
inline constexpr std::uint8_t RcNewVersion = 1;
inline constexpr std::uint8_t RcVersionNotSupport = 2;

// Login replies of the user server.
inline constexpr std::uint8_t RcReplyOk = 0;
inline constexpr std::uint8_t RcReplyErrorName = 1;
inline constexpr std::uint8_t RcReplyErrorPassword = 2;
inline constexpr std::uint8_t RcReplyErrorAlreadyLogin = 3;
inline constexpr std::uint8_t RcReplyErrorMac = 4;
inline constexpr std::uint8_t RcReplyErrorLocked = 5;
inline constexpr std::uint8_t RcReplyErrorBusy = 6;
inline constexpr std::uint8_t RcReplyErrorUpgrade = 7;
inline constexpr std::uint8_t RcReplyErrorUnknown = 8;

// Registration replies (signed: -2 is a code of its own).
inline constexpr int RcRegReplyOK = 0;
inline constexpr int RcRegReplyErrorUsername = 1;
inline constexpr int RcRegReplyErrorNickname = 2;
inline constexpr int RcRegReplyErrorSpread = 3;
inline constexpr int RcRegReplyErrorTwoManyAccounts = -2;
inline constexpr int RcRegReplyErrorUnknown = 255;

// Change-account replies.
inline constexpr std::uint8_t RcChangeAccountOk = 0;
inline constexpr std::uint8_t RcChangeAccountNotExist = 1;
inline constexpr std::uint8_t RcChangeAccountExist = 2;
inline constexpr std::uint8_t RcChangeAccountLocked = 3;
inline constexpr std::uint8_t RcChangeAccountUnknown = 255;

// Results of registering this server with the center and parent.
inline constexpr std::uint8_t RegisterServerOK = 0;
inline constexpr std::uint8_t RegisterServerErrorServerName = 1;
inline constexpr std::uint8_t RegisterServerErrorDisable = 2;
inline constexpr std::uint8_t RegisterServerErrorMac = 3;
inline constexpr std::uint8_t RegisterServerErrorType = 4;
inline constexpr std::uint8_t RegisterServerErrorPassword = 5;
inline constexpr std::uint8_t RegisterServerErrorIP = 6;
inline constexpr std::uint8_t RegisterServerErrorExist = 7;
inline constexpr std::uint8_t RegisterServerErrorRefuse = 8;
inline constexpr std::uint8_t RegisterServerErrorUnlogin = 9;
inline constexpr std::uint8_t RegisterServerErrorVersion = 10;
inline constexpr std::uint8_t RegisterServerErrorUnkown = 11;

// ---- Client-type bits (NodeContext.ClientType).
inline constexpr std::uint16_t ClientTypeUnknown = 0;
inline constexpr std::uint16_t ClientTypePC = 0x01;
inline constexpr std::uint16_t ClientTypeWeb = 0x02;
inline constexpr std::uint16_t ClientTypeAndroid = 0x04;
inline constexpr std::uint16_t ClientTypeAndroidPad = 0x08;
inline constexpr std::uint16_t ClientTypeAndroidTV = 0x10;
inline constexpr std::uint16_t ClientTypeIphone = 0x20;
inline constexpr std::uint16_t ClientTypeIpad = 0x40;
inline constexpr std::uint16_t ClientTypeITV = 0x80;
// 0x4000 and 0x8000: the client supports the platform of one of the two brands.
inline constexpr std::uint16_t ClientTypePlatformMask = 0xC000;
inline constexpr std::uint16_t ClientTypeDeviceMask = 0x0FFF;
inline constexpr std::uint16_t ClientTypeAll = 0xFFFF;

inline constexpr std::uint8_t PlatformUnknown = 0;
inline constexpr std::uint8_t PlatformAndroid = 1;
inline constexpr std::uint8_t PlatformApple = 2;

// ---- Server types (ServerType of route sections and platform notices).
inline constexpr std::uint16_t ServerTypeUnkown = 0;
inline constexpr std::uint16_t ServerTypeDatabase = 1;
inline constexpr std::uint16_t ServerTypeCenter = 2;
inline constexpr std::uint16_t ServerTypeUser = 3;
inline constexpr std::uint16_t ServerTypeLogin = 4;
inline constexpr std::uint16_t ServerTypeHall = 5;
inline constexpr std::uint16_t ServerTypeGame = 6;

// ---- Operator command types.
inline constexpr int SvrCmdTypeAddIP = 1;
inline constexpr int SvrCmdTypeRemoveIP = 2;
inline constexpr int SvrCmdTypeSaveBL = 3;
inline constexpr int SvrCmdTypeSetSafeMode = 4;
inline constexpr int SvrCmdTypeSetReconnectIP = 5;
inline constexpr int SvrCmdTypeLockHall = 6;
inline constexpr int SvrCmdTypeUnlockHall = 7;

// ---- User-event kinds of the Kafka records.
inline constexpr int KafkaEventRegisterGuest = 1;
inline constexpr int KafkaEventRegisterAccount = 2;
inline constexpr int KafkaEventRegisterThirdparty = 4;
inline constexpr int KafkaEventInvite = 8;
inline constexpr int KafkaEventLoginThirdparty = 16;
inline constexpr int KafkaEventDefence = 32;

// ---- Account origins.
inline constexpr int UserFromUnknow = 0;
inline constexpr int UserFromUnlogin = 1;
inline constexpr int UserFromPlatform = 2;
inline constexpr int UserFromTencent = 3;
inline constexpr int UserFromWeibo = 4;
inline constexpr int UserFromQuenbar = 7;

// ---- WeChat and QQ login sources, mini-game login kinds, profile update bits, deployment.
inline constexpr int WxLoginFromApp = 1;
inline constexpr int WxLoginFromMinGame = 2;
inline constexpr int WxLoginFromPublic = 3;
inline constexpr int QQLoginFromMinGame = 4;
inline constexpr int WxMinGameLoginTypeBase = 1;
inline constexpr int WxMinGameLoginTypeNormal = 2;
inline constexpr int UpdateNickname = 1;
inline constexpr int UpdateAvatar = 2;
inline constexpr int UpdateAvatarHD = 4;
inline constexpr int DeployTypeApp = 0;
inline constexpr int DeployTypeMiniGame = 1;

// ---- Field lengths.
inline constexpr std::size_t UserNameLen = 36;
inline constexpr std::size_t MaxUserNameLen = 36;
inline constexpr std::size_t MaxUserNameLen2 = 128;  // UTF-16 units
inline constexpr std::size_t Md5PwdLen = 16;
inline constexpr std::size_t AvaterImgPathLen = 128;
inline constexpr std::size_t DeviceCodeLen = 42;
inline constexpr std::size_t MacLen = 6;
inline constexpr std::size_t IPAddressLen = 64;  // bytes

// Deadline of calls to outside login channels.
inline constexpr std::chrono::seconds HttpReqTimeout{4};

// ---- Operations.

// Text of a login result code; "unknown" for 255 and every code not in the table.
std::string_view M(int code);

// PlatformAndroid for any Android bit, else PlatformApple for any Apple bit, else
// PlatformUnknown.
std::uint8_t GetPlatfrom(std::uint16_t clientType);

// return {status=10000,code="<code>",msg="<msg>"}: a refusal with a code word.
std::string UserErrorRet(std::string_view code, std::string_view msg);
// return {status=20000,code="<code>",msg="系统错误(C), 请稍后重试.",detail="<err>"}.
std::string ClientErrorRet(std::string_view code, const runtime::Error& err);
// As ClientErrorRet with "(S)"; first logs "ServerError" at error level.
std::string ServerErrorRet(std::string_view code, const runtime::Error& err);

}  // namespace consts
