// The Xiaomi session check shared by the SDK logins ("xiaomi", "gold") and the H5 login
// ("mih5"): the application table, the signed parameters, the reply and the accepted player.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty {

// Success code of the Xiaomi checks; 1520 asks the player to authorise again.
inline constexpr std::int64_t kMiVerifyCodeOK = 200;
inline constexpr std::int64_t kMiReauthorise = 1520;

struct MiApp {
  std::string ID;      // id: the Xiaomi app id, sent as appId
  std::string Key;     // key: read, used by no check
  std::string Secret;  // secret: the HMAC key, never sent or shown
};

// The section's "apps": application id -> MiApp.
SectionField MiApps(std::map<std::uint32_t, MiApp>* apps);

// appId, session and uid with "signature": the lower-case hex HMAC-SHA1 under the app secret
// of their MapToRawStr base.
httpclient::Values MiSessionParams(const MiApp& app, const std::string& session,
                                   const std::string& uid);

struct MiVerifyResult {
  std::int64_t ErrCode = 0;
  std::string ErrMsg;
};
// {errcode, errMsg}; "unmarshal error: <cause>".
runtime::Result<MiVerifyResult> DecodeMiVerifyResult(std::string_view body);

// The accepted player: "xiaomi-" + uid, OpenID uid, Sex 1, the request's "nickname" or the
// account name, and the hook keeping mi_session and mi_uid.
Result MiSessionResult(const Params& params, const std::string& session, const std::string& uid);

}  // namespace thirdparty
