/*
 * Logs a player in by decrypting the client's sign parameter, asking a user-info service about the
 * player and building the account from the uid in its reply. The isnew parameter selects one of
 * two protocols, which differ in the URL template and in the reply's format. Both fill the same
 * result record, so the checks after decoding are shared. Config must have parsed both templates
 * and stored the public key before Verify runs.
 */
#include "internal/thirdparty/ximi/ximi.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/pkg/gorsa/gorsa.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"
#include "utils/rsa/rsa.h"
#include "utils/strings.h"

namespace thirdparty::ximi {
namespace {

// Filled from the decrypted sign. On the older route Verify then overwrites Uid and Token with the
// client's parameters and keeps Chanelid.
struct GetThirdUserInfoParm {
  std::int64_t Chanelid = 0;
  std::int64_t Uid = 0;
  std::string Token;
};

struct GetThirdUserInfoResult {
  std::int64_t Retcode = 0;
  std::int64_t Uid = 0;
  std::string NickName;
  std::string IconUrl;
  std::int64_t IconIndex = 0;
  std::int64_t Coin = 0;
  std::int64_t Gender = 0;
};

runtime::Status DecodeResult(std::string_view text, GetThirdUserInfoResult& r) {
  return DecodeRecord(text, {{"Retcode", &r.Retcode},
                             {"Uid", &r.Uid},
                             {"NickName", &r.NickName},
                             {"IconUrl", &r.IconUrl},
                             {"IconIndex", &r.IconIndex},
                             {"Coin", &r.Coin},
                             {"Gender", &r.Gender}});
}

// The call's error without the address, which carries the player's token.
std::string WithoutURL(std::string err, const std::string& url) {
  const std::string shown = RedactURL(url);
  // An empty search text would match at every position and the loop would not end, hence the test
  // on shown.
  for (std::size_t at = err.find(shown); !shown.empty() && at != std::string::npos;
       at = err.find(shown, at)) {
    err.replace(at, shown.size(), "<url>");
  }
  return err;
}

}  // namespace

runtime::Status Ximi::Config(const std::string& section) {
  std::string oldURL, newURL, pubKey;
  auto st = DecodeSection(section, kKey,
                          {{"get_userinfo_url", &oldURL},
                           {"get_userinfo_url_new", &newURL},
                           {"pub_key", &pubKey}});
  if (!st) return st;
  // The last argument agrees with the number of values Verify passes to Fill: one JSON text here,
  // three values for the newer template.
  auto oldT = UrlTemplate::Parse("get_userinfo_url", oldURL, 1);
  if (!oldT) return std::unexpected(oldT.error());
  auto newT = UrlTemplate::Parse("get_userinfo_url_new", newURL, 3);
  if (!newT) return std::unexpected(newT.error());
  // The members change after both templates have parsed, so an error in the second does not leave
  // a half-updated adapter.
  GetUserInfoURL = std::move(*oldT);
  GetUserInfoURLNew = std::move(*newT);
  PubKey = std::move(pubKey);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Ximi::Verify(Params& params) {
  auto sign = Require(params, "sign", "param(sign) is required");
  if (!sign) co_return Failed(sign.error());
  const std::string signBytes = HexDecodeLax(*sign);
  const std::string userToken = params.Get("usertoken");
  const std::string uid = params.Get("uid");
  // The value 1 selects the newer route; other numbers take the older one.
  const std::int64_t isnew = utils::Atoi(params.Get("isnew"));

  // The key is wrapped in PEM form at this point because the decryption takes it as PEM text.
  const std::string pem = utils::rsa::WrapPEM(utils::rsa::kLabelPublic, PubKey);
  auto opened = gorsa::PublicDecryptNotBase64Key(signBytes, pem);
  if (!opened) co_return Failed("decrypt err: " + opened.error().message());
  GetThirdUserInfoParm parm;
  // Both routes need this record: the newer one takes Uid and Chanelid from it, the older one
  // Chanelid.
  if (auto st = DecodeRecord(std::string_view(*opened),
                             {{"Chanelid", &parm.Chanelid}, {"Uid", &parm.Uid}, {"Token", &parm.Token}});
      !st) {
    co_return Failed("unmarshal XimiGetThirdUserInfoParm failed, error: " + st.error().message());
  }

  std::string url;
  if (isnew == 1) {
    const std::string uidText = std::to_string(parm.Uid);
    const std::string chanText = std::to_string(parm.Chanelid);
    // The order of the values is fixed by the template: uid, channel, then the sign in its
    // original hex form, not the decoded bytes.
    url = GetUserInfoURLNew.Fill({uidText, chanText, *sign});
  } else {
    parm.Uid = utils::Atoi(uid);
    parm.Token = userToken;
    // An ordered_json keeps the keys as written, Chanelid, Uid, Token; the plain json type would
    // sort them and put Token before Uid.
    const nlohmann::ordered_json record = {
        {"Chanelid", parm.Chanelid}, {"Uid", parm.Uid}, {"Token", parm.Token}};
    // With the default handler dump throws on invalid UTF-8, which a client's token could contain;
    // this one substitutes a replacement character.
    const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    url = GetUserInfoURL.Fill({text});
  }
  httpclient::Values noParams, noHeader;
  // The call consumes the copy, while url is still needed to strip the address from an error.
  std::string callURL = url;
  auto body = co_await CallGet(std::move(callURL), std::move(noParams), std::move(noHeader));
  if (!body) co_return Failed("get failed: " + WithoutURL(body.error().message(), url));

  GetThirdUserInfoResult res;
  runtime::Status decoded;
  // The newer service answers with a query string whose "response" field holds the JSON record;
  // the older one sends the record as the whole body.
  if (isnew == 1) {
    auto q = utils::ParseQuery(*body);
    if (q.error) co_return Failed("parse query error: " + q.error->message());
    auto first = [&](const char* key) {
      auto it = q.values.find(key);
      return it == q.values.end() || it->second.empty() ? std::string() : it->second.front();
    };
    // A missing status reads as empty and so fails too, with the service's "result" text as the
    // error.
    if (first("status") != "ok") co_return Failed(first("result"));
    decoded = DecodeResult(first("response"), res);
  } else {
    decoded = DecodeResult(*body, res);
  }
  if (!decoded) {
    co_return Failed("unmarshal XimiGetThirdUserInfoResult error: " + decoded.error().message());
  }
  if (res.Retcode != 0) {
    co_return Refused(res.Retcode, runtime::Error(fmt::format("ximi verify failed, code: {}", res.Retcode)));
  }
  if (auto st = RequireID(res.Uid, "uid"); !st) co_return Failed(st.error());
  Result r;
  r.UserName = fmt::format("ximi{}", res.Uid);
  r.OpenID = std::to_string(res.Uid);
  r.Sex = static_cast<int>(res.Gender);
  // The account name is set first because it replaces an empty nickname.
  r.NickName = NickOr(std::move(res.NickName), r.UserName);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Ximi>()); }

}  // namespace thirdparty::ximi
