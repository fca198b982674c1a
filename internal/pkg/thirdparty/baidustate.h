// Baidu's login-state API, asked by the baidu and baidunet channels: an application's
// request signed with MD5 over its id, the access token and its secret, and a reply signed
// with MD5 over the id, the result code, the content and the secret.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/runtime/error.h"

namespace thirdparty {

struct BaiduApp {
  std::string ID;      // Baidu's application id
  std::string Key;     // read, not used
  std::string Secret;  // signs; never sent
};

struct BaiduLoginState {
  std::string URL;
  std::map<std::uint32_t, BaiduApp> Apps;  // by the request's application id

  // Decodes section `name`: the endpoint under `urlKey`, the applications under "apps".
  static runtime::Result<BaiduLoginState> Decode(std::string_view section, std::string_view name,
                                                 std::string_view urlKey);
};

// The request's AppID, AccessToken and Sign.
httpclient::Values BaiduStateRequest(const BaiduApp& app, std::string_view token);
// The request as errors show it: "k=v" pairs with AccessToken and Sign masked.
std::string BaiduStateShown(const httpclient::Values& request);
// Whether `sign` is the reply's signature, compared exactly (case matters) in constant time.
bool BaiduReplySigned(const BaiduApp& app, std::string_view resultCode, std::string_view content,
                      std::string_view sign);

}  // namespace thirdparty
