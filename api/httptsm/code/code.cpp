/*
 * Builds the JSON reply bodies and the fixed error replies, which are serialised once at static
 * initialisation and then copied by their users.
 */
#include "api/httptsm/code/code.h"

#include "utils/json.h"

namespace api::httptsm::code {

// `msg` is escaped, while `data` goes in as it stands and must already be valid JSON. Code 2 with
// "err:cpid" gives {"code":2,"msg":"err:cpid","data":null}.
void ErrCode::Json(std::int32_t code, std::string_view msg, std::string_view data) {
  Code = code;
  Data = "{\"code\":" + std::to_string(code) + ",\"msg\":";
  utils::AppendJSONString(Data, msg);
  Data += ",\"data\":";
  Data += data.empty() ? std::string_view("null") : data;
  Data += '}';
}

ErrCode NewErrCode(std::int32_t code, std::string_view msg, std::string_view data) {
  ErrCode e;
  e.Json(code, msg, data);
  return e;
}

// These are built at run time before main, so static initialisers in other source files must not
// read them.
const ErrCode ErrOk = NewErrCode(0, "");
const ErrCode ErrTest = NewErrCode(1, "err:test");
const ErrCode ErrCpid = NewErrCode(2, "err:cpid");
const ErrCode ErrSign = NewErrCode(3, "err:sign");
const ErrCode ErrBody = NewErrCode(4, "err:body");
const ErrCode ErrAction = NewErrCode(5, "err:action");
const ErrCode ErrJsonUnmarshal = NewErrCode(6, "err:json.Unmarshal");
const ErrCode ErrInsertDb = NewErrCode(7, "err:insert db");
const ErrCode ErrDelDb = NewErrCode(8, "err:Del db");
const ErrCode ErrUnknow = NewErrCode(9, "unknow");
const ErrCode ErrPrimaryKeyDb = NewErrCode(10, "db primary_key");
const ErrCode ErrSelectDb = NewErrCode(11, "err:select db");
const ErrCode ErrParentSocket = NewErrCode(12, "err:parent socket");
const ErrCode ErrTimeout = NewErrCode(13, "err:timeout");

}  // namespace api::httptsm::code
