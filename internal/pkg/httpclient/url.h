// Text helpers of outbound requests: query and form building, header names and
// values, and the URL forms that go on the wire and into error texts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace httpclient {

using Values = std::map<std::string, std::string>;

// apiUrl + "?" + "k=v" pairs joined by "&", keys and values through UrlValue and otherwise
// unescaped; an empty map leaves apiUrl unchanged (a second "?" is appended when apiUrl
// already has a query).
std::string BuildQueryURL(std::string_view apiUrl, const Values& parm);

// A client's or a channel's value as it may stand in an outgoing URL: "&" and "#" (in a path
// segment also "/" and "?") percent-encoded so the value cannot add, override or cut
// parameters; every other byte as given (space and non-ASCII are WireURL's, control bytes
// still fail the call there).
std::string UrlValue(std::string_view v, bool inPath = false);

// Query escaping of a form value: unreserved bytes stay, space becomes "+",
// everything else %XX.
std::string QueryEscape(std::string_view s);

// The form body of PostMap: keys sorted, keys and values query-escaped, "k=v" joined by "&".
std::string EncodeForm(const Values& parm);

// "content-type" -> "Content-Type"; a name that is not a valid token is kept as it is.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields that would split the request are refused (CR, LF, NUL; names must be tokens).
runtime::Status CheckHeaderField(std::string_view name, std::string_view value);

// The URL as it may appear in an error text: no user information, query or fragment.
std::string RedactURL(std::string_view url);

// The URL as it goes on the wire: bytes that cannot stand in a request line (space,
// non-ASCII, quotes, braces and the like) percent-encoded. Control characters are refused.
runtime::Result<std::string> WireURL(std::string_view url);

// The standard reason phrase of a status code ("" when unknown).
std::string_view StatusText(int code);

}  // namespace httpclient
