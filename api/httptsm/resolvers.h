// Credential resolvers of the content-provider account query: a channel credential (a type
// and an object of parameters, taken as the caller states it) turned into the account name
// and channel id that identify a platform account upstream. No outside call is made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace api::httptsm {

struct ResolvedAccount {
  std::string name;
  std::uint16_t userfrom = 0;
};

// A resolver: the credential-parameter object to the account.
using FuncThirdparty = std::function<runtime::Result<ResolvedAccount>(const nlohmann::json&)>;

// Credential type (matched exactly) to resolver; 28 entries, built once, read-only.
const std::map<std::string, FuncThirdparty, std::less<>>& FuncThirdpartyMap();

// The value of `key` when it is a JSON string, else "".
std::string GetString(const nlohmann::json& datas, std::string_view key);

// Resolves a whole account-query body: "credential_type" and "credential_params".
runtime::Result<ResolvedAccount> ThirdpartyData(const nlohmann::json& datas);

// Second consumer of the section "meituan": keeps the key that opens sealed ids. On any
// error the previous key stays.
runtime::Status MeiTuanConfig(const std::string& val);

// Whether the account name of a credential type is the credential itself (logged masked).
bool NameIsCredential(std::string_view credentialType);

// Enters MeiTuanConfig as the second consumer of the section "meituan" and the route
// "/tessim/login/cp" (initialisation only).
void Register();

// Tests only: forgets the meituan key.
void ResetMeiTuanKeyForTest();

}  // namespace api::httptsm
