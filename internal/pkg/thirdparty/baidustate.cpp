/*
 * Reads Baidu's login-state settings, builds the signed request and its masked form for errors,
 * and checks the signature of the reply.
 */
#include "internal/pkg/thirdparty/baidustate.h"

#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"

namespace thirdparty {

runtime::Result<BaiduLoginState> BaiduLoginState::Decode(std::string_view section,
                                                         std::string_view name,
                                                         std::string_view urlKey) {
  BaiduLoginState s;
  // Fields are decoded straight into s through these pointers; on failure the partly filled s is
  // dropped and only the error returned.
  auto st = DecodeSection(
      section, name, {{urlKey, &s.URL}, AppMap("apps", &s.Apps, [](BaiduApp& a) -> SectionFields {
                        return {{"id", &a.ID}, {"key", &a.Key}, {"secret", &a.Secret}};
                      })});
  if (!st) return std::unexpected(st.error());
  return s;
}

httpclient::Values BaiduStateRequest(const BaiduApp& app, std::string_view token) {
  // The digest covers id, token and secret in exactly this order, and the secret goes out only
  // inside it.
  return {{"AppID", app.ID},
          {"AccessToken", std::string(token)},
          {"Sign", utils::Md5Sum(Concat({app.ID, token, app.Secret}))}};
}

std::string BaiduStateShown(const httpclient::Values& request) {
  return RedactPairs(SignPairs(request.begin(), request.end()), {"AccessToken", "Sign"});
}

bool BaiduReplySigned(const BaiduApp& app, std::string_view resultCode, std::string_view content,
                      std::string_view sign) {
  // The result code comes before the content in the digest; swapping them would reject genuine
  // replies.
  return EqualConstantTime(sign, utils::Md5Sum(Concat({app.ID, resultCode, content, app.Secret})));
}

}  // namespace thirdparty
