// The copy of a channel's avatar picture into object storage. The picture's address comes
// from the channel's answer, and some channels let the client name it, so the fetch admits
// only public addresses and reads a bounded image.
#include <fmt/format.h>

#include "api/other/profile.h"
#include "api/other/wait.h"
#include "configs/configs.h"
#include "internal/pkg/httpclient/checked.h"
#include "internal/pkg/oss/oss.h"
#include "internal/pkg/utils/ip.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

WaitSetting gAvatarWait{std::chrono::seconds(4)};

// Public addresses and the configured blocks (checked when the file was loaded).
httpclient::AddressCheck AvatarAddressCheck() {
  // Read anew for each fetch. If the list does not parse, `allow` stays empty and only public
  // addresses pass. The closure owns the list, so the check may outlive this call.
  auto nets = pkgutils::ParseTrustedProxies(configs::Get().AvatarFetchAllowNetworks);
  std::vector<pkgutils::IPNet> allow = nets ? std::move(*nets) : std::vector<pkgutils::IPNet>{};
  return [allow = std::move(allow)](const httpclient::PeerAddress& ip) {
    for (const auto& net : allow) {
      if (net.Contains(ip)) return true;
    }
    return pkgutils::IsPublicIP(ip);
  };
}

}  // namespace

std::chrono::steady_clock::duration GetAvatarWait() { return gAvatarWait.Get(); }
void SetAvatarWait(std::chrono::steady_clock::duration d) { gAvatarWait.Set(d); }

bool IsAvatarPicture(std::string_view b) {
  using namespace std::string_view_literals;
  // Bytes 4 to 7 of a RIFF file hold its size and are skipped; "WEBP" at byte 8 tells a picture
  // from other RIFF data such as WAVE. The size test must come first, since substr(8, 4) throws on
  // fewer than 8 bytes.
  return b.starts_with("\xFF\xD8\xFF"sv) || b.starts_with("\x89PNG\r\n\x1A\n"sv) ||
         b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv) ||
         (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv);
}

asio::awaitable<runtime::Result<std::string>> FetchAvatar(std::string url) {
  auto ctx = httpclient::Context::WithTimeout(GetAvatarWait());
  auto fetch = httpclient::GetChecked(ctx, std::move(url), AvatarAddressCheck(), kAvatarMaxBytes);
  auto body = co_await std::move(fetch);
  if (!body) co_return runtime::Fail(body.error());
  if (!IsAvatarPicture(*body)) co_return runtime::Fail("not a JPEG, PNG, GIF or WebP picture");
  co_return std::move(*body);
}

asio::awaitable<runtime::Result<AvatarChange>> checkAvatar(std::uint32_t userID,
                                                           std::int32_t avatarID,
                                                           std::string newAvatarURL,
                                                           std::string oldAvatarURL) {
  if (newAvatarURL.size() < 4 || !newAvatarURL.starts_with("http")) co_return AvatarChange{};
  std::string key = AvatarKey(userID, newAvatarURL);
  const auto* oss = configs::GetAliOss();
  const std::string objectURL = fmt::format("https://{}/{}", oss ? oss->Domain : "", key);
  // The key is derived from the user id and the picture's address, so an old address equal to
  // objectURL means this very picture is already stored, and the download is skipped.
  if (oldAvatarURL != objectURL) {
    // A copy, because newAvatarURL is still needed for the HD address after the fetch has consumed
    // its argument.
    std::string source = newAvatarURL;
    auto fetch = FetchAvatar(std::move(source));
    auto body = co_await std::move(fetch);
    if (!body) co_return runtime::Fail("get error: " + body.error().message());
    auto put = oss::Obj().Putobject(std::move(key), std::move(*body));
    auto stored = co_await std::move(put);
    if (!stored) co_return runtime::Fail("put object error: " + stored.error().message());
    co_return AvatarChange{-2, std::move(*stored), avatarToHD(newAvatarURL)};
  }
  // The copy exists but the id is -1: the change carries the channel's own address instead of the
  // stored one, without any transfer.
  if (avatarID == -1) co_return AvatarChange{-2, newAvatarURL, avatarToHD(newAvatarURL)};
  co_return AvatarChange{};
}

}  // namespace api::other
