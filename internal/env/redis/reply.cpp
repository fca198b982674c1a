/*
 * Turns replies into the value a caller wants, or into an error. A failed Result is passed on
 * first, so the reply is read only when there is one.
 */
#include "internal/env/redis/reply.h"

#include "utils/decimal.h"

namespace env::redis {

runtime::Result<Reply> CheckReply(Reply r) {
  if (r.type == Reply::Type::Error) return runtime::Fail(std::move(r.str));
  return r;
}

runtime::Result<Reply> CheckReply(runtime::Result<Reply> r) {
  if (!r) return r;
  return CheckReply(std::move(*r));
}

runtime::Result<std::string> AsString(runtime::Result<Reply> r) {
  if (!r) return runtime::Fail(r.error());
  switch (r->type) {
    case Reply::Type::Nil:
      // This exact text is what IsNil compares, so a caller can tell a missing key from a failure.
      return runtime::Fail(std::string(kNil));
    case Reply::Type::String:
    case Reply::Type::Status:
      return std::move(r->str);
    case Reply::Type::Integer:
      return std::to_string(r->integer);
    case Reply::Type::Error:
      return runtime::Fail(std::move(r->str));
    // Leaves the switch for the array error below it.
    case Reply::Type::Array:
      break;
  }
  return runtime::Fail("redis: unexpected array reply");
}

runtime::Result<std::int64_t> AsInteger(runtime::Result<Reply> r) {
  if (!r) return runtime::Fail(r.error());
  switch (r->type) {
    case Reply::Type::Integer:
      return r->integer;
    case Reply::Type::Nil:
      return runtime::Fail(std::string(kNil));
    case Reply::Type::Error:
      return runtime::Fail(std::move(r->str));
    case Reply::Type::String:
    case Reply::Type::Status: {
      // A String "42" gives 42; text that does not parse is quoted in the error.
      if (auto v = utils::ParseDecimal<std::int64_t>(r->str)) return *v;
      return runtime::Fail("redis: can't parse int reply: \"" + r->str + "\"");
    }
    case Reply::Type::Array:
      break;
  }
  return runtime::Fail("redis: unexpected array reply");
}

}  // namespace env::redis
