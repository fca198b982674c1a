/*
 * Checks the shared vocabulary's lookups and reply builders against literal expected texts, and a
 * few constants at compile time. The log capture tells the two system-error builders apart: one
 * must stay silent, the other must write exactly one line.
 */
#include "internal/const/const.h"

#include <gtest/gtest.h>

#include "internal/pkg/log/log.h"

namespace {

// Covers each code in the table and then both edges: 12 is the first index past the end, and -1
// lies below the start. 256 would come out as "OK" if the code were narrowed to one byte.
TEST(Const, ResultTexts) {
  struct Case {
    int code;
    std::string_view text;
  };
  const Case cases[] = {
      {consts::RcOk, "OK"},
      {consts::RcErrorName, "username error"},
      {consts::RcErrorPassword, "password error"},
      {consts::RcErrorAlreadyLogin, "already login"},
      {consts::RcErrorMac, "macaddress error"},
      {consts::RcErrorLocked, "locked"},
      {consts::RcErrorBusy, "busy"},
      {consts::RcErrorLimit, "limit"},
      {consts::RcErrorNeedMask, "need mask"},
      {consts::RcErrorOutTime, "timeout"},
      {consts::RcErrorMask, "mask error"},
      {consts::RcErrorConcurrentLimited, "concurrent limited"},
      {12, "unknown"},
      {200, "unknown"},
      {consts::RcUnknown, "unknown"},
      {-1, "unknown"},
      {256, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(consts::M(c.code), c.text) << c.code;
}

// 0x24 carries an Android and an Apple bit and must give Android, which is tested first. 0x4001
// and 0xC000 hold no device bit of either platform; 0x8020 shows that a high bit does not hide an
// Apple one.
TEST(Const, Platform) {
  struct Case {
    std::uint16_t clientType;
    std::uint8_t platform;
  };
  const Case cases[] = {
      {0, consts::PlatformUnknown},      {0x01, consts::PlatformUnknown},
      {0x02, consts::PlatformUnknown},   {0x04, consts::PlatformAndroid},
      {0x08, consts::PlatformAndroid},   {0x10, consts::PlatformAndroid},
      {0x20, consts::PlatformApple},     {0x40, consts::PlatformApple},
      {0x80, consts::PlatformApple},     {0x24, consts::PlatformAndroid},
      {0x4001, consts::PlatformUnknown}, {0xC000, consts::PlatformUnknown},
      {0x8020, consts::PlatformApple},
  };
  for (const auto& c : cases)
    EXPECT_EQ(consts::GetPlatfrom(c.clientType), c.platform) << c.clientType;
}

TEST(Const, UserErrorRet) {
  EXPECT_EQ(consts::UserErrorRet("EU_IP_RESTRICTION_DAY", "今日注册次数已达上限"),
            "return {status=10000,code=\"EU_IP_RESTRICTION_DAY\",msg=\"今日注册次数已达上限\"}");
  // Both arguments are escaped: the quote in the code, and the line feed and backslash in the
  // message. Otherwise the quote would end the Lua string early.
  EXPECT_EQ(consts::UserErrorRet("E\"1", "a\nb\\"),
            "return {status=10000,code=\"E\\\"1\",msg=\"a\\nb\\\\\"}");
}

TEST(Const, ClientErrorRetEscapesAndDoesNotLog) {
  logging::Capture cap;
  EXPECT_EQ(consts::ClientErrorRet("E_REG", runtime::Error("bad \"name\"\n")),
            "return {status=20000,code=\"E_REG\",msg=\"系统错误(C), 请稍后重试.\","
            "detail=\"bad \\\"name\\\"\\n\"}");
  // The capture starts before the call, so an empty list proves that building this reply wrote
  // nothing.
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(Const, ServerErrorRetLogsThenReplies) {
  logging::Capture cap;
  EXPECT_EQ(consts::ServerErrorRet("E_DB", runtime::Error("redis: \"down\"")),
            "return {status=20000,code=\"E_DB\",msg=\"系统错误(S), 请稍后重试.\","
            "detail=\"redis: \\\"down\\\"\"}");
  auto lines = cap.Lines();
  // Asserted rather than expected, because the checks below index the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tERROR\t"), std::string::npos) << lines[0];
  // In the log the quotes are escaped by the JSON fields, independently of the Lua escaping in the
  // reply.
  EXPECT_NE(lines[0].find("\tServerError\t{\"code\":\"E_DB\",\"error\":\"redis: \\\"down\\\"\"}"),
            std::string::npos)
      << lines[0];
}

// The static_asserts fail the build rather than the run. The hexadecimal forms show the id blocks:
// 28672 is 0x7000 and 20482 is 0x5002.
TEST(Const, NamedValues) {
  // Spot checks of values the wire depends on.
  static_assert(consts::MsgIDLoginByUserName == 17 && consts::MsgIDLoginUserByUserNameV3 == 21771);
  static_assert(consts::MsgIDRegisterServer == 0x7000 &&
                consts::MsgIDCommonServerHandshakeNotify == 0x7009);
  static_assert(consts::MsgIDRouteServerCommand == 0x5002 &&
                consts::MsgIDRouteServerCommandReply == 0x500E);
  static_assert(consts::RcRegReplyErrorTwoManyAccounts == -2 && consts::DeviceCodeLen == 42);
  EXPECT_EQ(consts::HttpReqTimeout, std::chrono::seconds(4));
}

}  // namespace
