/*
 * Turns a Mi application entry and a player's session into signed request parameters, decodes the
 * reply to that check, and builds the login result for an accepted player. It makes no network
 * call itself and does not judge ErrCode; both are left to the caller.
 */
#include "internal/pkg/thirdparty/misession.h"

#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"

namespace thirdparty {

SectionField MiApps(std::map<std::uint32_t, MiApp>* apps) {
  return AppMap("apps", apps, [](MiApp& a) -> SectionFields {
    return {{"id", &a.ID}, {"key", &a.Key}, {"secret", &a.Secret}};
  });
}

httpclient::Values MiSessionParams(const MiApp& app, const std::string& session,
                                   const std::string& uid) {
  httpclient::Values p{{"appId", app.ID}, {"session", session}, {"uid", uid}};
  // The right side of an assignment is evaluated first since C++17, so the signed base holds just
  // appId, session and uid; operator[] adds "signature" afterwards.
  p["signature"] = utils::HashHmac(utils::MapToRawStr(p), app.Secret);
  return p;
}

runtime::Result<MiVerifyResult> DecodeMiVerifyResult(std::string_view body) {
  MiVerifyResult r;
  if (auto st = DecodeRecord(body, {{"errcode", &r.ErrCode}, {"errMsg", &r.ErrMsg}}); !st) {
    return runtime::Fail("unmarshal error: " + st.error().message());
  }
  return r;
}

Result MiSessionResult(const Params& params, const std::string& session, const std::string& uid) {
  Result r;
  r.UserName = "xiaomi-" + uid;
  r.OpenID = uid;
  r.Sex = 1;
  r.NickName = NickOr(params.Get("nickname"), r.UserName);
  r.AfterLogin = SaveSession({{"mi_session", session}, {"mi_uid", uid}});
  return r;
}

}  // namespace thirdparty
