// Replies of the content-provider account endpoint: every body is {"code":N,"msg":"...",
// "data":...}. The failure bodies are made once and shared; success bodies per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace api::httptsm::code {

struct ErrCode {
  std::int32_t Code = 0;
  std::string Data;  // the whole reply body

  // Sets Code and serialises the three keys; `data` is a JSON text ("" writes null).
  void Json(std::int32_t code, std::string_view msg, std::string_view data);
};

ErrCode NewErrCode(std::int32_t code, std::string_view msg, std::string_view data = {});

extern const ErrCode ErrOk;
extern const ErrCode ErrTest;
extern const ErrCode ErrCpid;
extern const ErrCode ErrSign;
extern const ErrCode ErrBody;
extern const ErrCode ErrAction;
extern const ErrCode ErrJsonUnmarshal;
extern const ErrCode ErrInsertDb;
extern const ErrCode ErrDelDb;
extern const ErrCode ErrUnknow;
extern const ErrCode ErrPrimaryKeyDb;
extern const ErrCode ErrSelectDb;
extern const ErrCode ErrParentSocket;
extern const ErrCode ErrTimeout;

}  // namespace api::httptsm::code
