// JSON request and reply records of the HTTP account routes, and the route records they
// are turned into for the user server and the database server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/guest/records.h"
#include "api/username/records.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "utils/json_reader.h"

namespace server {
struct NodeContext;
}

namespace api::http {

// What every JSON request names of its client; becomes the request's NodeContext.
struct ReqClient {
  std::string AppType;  // "MINIGAME" in any letter case marks a mini-game client
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::string DeviceCode;

  bool IsMiniGame() const;
  void AddFields(utils::Fields& f);
};

struct ReqLoginByUsername : ReqClient {
  std::uint32_t GameShortName = 0;
  bool IsLusmaPlatform = false;
  std::string Username;
  std::string Password;  // secret
  std::string MacAddress;
  std::string LoginDomain;
  std::uint32_t UserID = 0;
  std::uint32_t UserfromId = 0;

  utils::Fields Fields();
};

struct ReqLoginByGuest : ReqClient {
  std::string Username;  // the guest id in hex digits: the guest's only credential
  bool Sex = false;

  utils::Fields Fields();
};

struct ReqAllocRole : ReqClient {
  std::string Nickname;
  std::uint32_t Avatar = 0;
  std::uint32_t Brand = 0;
  std::uint8_t Sex = 0;
  std::uint32_t Recommend = 0;

  utils::Fields Fields();
};

struct ReqLoginByOther : ReqClient {
  std::uint64_t Key = 0;
  std::string Uri;
  std::string Value;  // the query string; carries credentials
  std::string LoginDomain;

  utils::Fields Fields();
};

// The password field of this road: the raw MD5 of the upper-case hex MD5 of the
// upper-cased password (case-blind, unlike the socket road's three rounds).
std::array<std::uint8_t, 16> PasswordField(std::string_view password);

username::MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& nc,
                                                               const ReqLoginByUsername& req);
username::MsgRouteLoginByUsernameV4 NewMsgRouteLoginByUsernameV4(const server::NodeContext& nc,
                                                                 const ReqLoginByUsername& req);

// The guest id in the socket road's form: leading pairs of hex digits (either case), up to
// the first pair that is not, written in upper case.
std::string GuestName(std::string_view username);
guest::MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const server::NodeContext& nc,
                                                      const ReqLoginByGuest& req);
guest::MsgRouteAllocRole NewMsgRouteAllocRole(const server::NodeContext& nc,
                                              const ReqAllocRole& req);

// The address of "/loginbyother" without one leading scheme ("https://" or "http://", in
// lower case), and `params` filled from the context and the request: the address segments
// and the parsed query. "bad params(<value>)" when a parameter name is badly escaped.
runtime::Result<std::string> parseParams(const server::NodeContext& nc, const ReqLoginByOther& req,
                                         thirdparty::Params& params);

// Replies. A failure carries the result code, its text and the user id that came with it.
std::string RspLoginByUsername(const username::MsgLoginByUsernameReply& r);
std::string RspLoginByUsernameFailed(std::uint8_t result, std::uint32_t userID);
std::string RspLoginByGuest(const guest::MsgLoginByGuestSuccess& r);
std::string RspLoginByGuestFailed(std::uint8_t result, std::uint32_t userID);
std::string RspAllocRole(std::uint8_t status, std::string_view userName);

}  // namespace api::http
