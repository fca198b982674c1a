/*
 * Seals virtual login data from the SDK key table and, when the key is missing there, fetches it
 * from the application information, enters it in the table and seals again.
 */
#include "internal/pkg/tessim/tessim.h"

#include <fmt/format.h>

#include "dizazovi/openid.h"
#include "internal/pkg/thirdparty/stores.h"

namespace tessim {

boost::asio::awaitable<runtime::Result<std::string>> GenerateVirtualLoginData(
    std::string traceID, std::uint32_t appID, std::uint32_t channelID, std::uint32_t userID) {
  const std::string app = std::to_string(appID);
  const std::string channel = std::to_string(channelID);
  const std::string user = std::to_string(userID);
  auto sealed = dizazovi::GenerateVirtualLoginData(traceID, app, channel, user);
  // Only the missing key, recognised by its error text, leads to the lookup; other errors return
  // at once.
  if (sealed || sealed.error().message() != dizazovi::ErrAppKeyNotExistx) co_return sealed;

  auto info = co_await thirdparty::GetAppInfo(fmt::format("app.{}_{}", appID, channelID));
  // A failed lookup, a null result and an empty key all keep the first sealing's error.
  if (!info || !*info || (*info)->AppKey.empty()) co_return sealed;
  // A bad key is simply not entered; the second sealing then reports the missing key.
  (void)dizazovi::AddAESKey(app, channel, (*info)->AppKey);
  co_return dizazovi::GenerateVirtualLoginData(traceID, app, channel, user);
}

}  // namespace tessim
