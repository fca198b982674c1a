// The fakes' own MD5: channel signatures recomputed with OpenSSL directly, apart from the
// digest helpers of the code under test.
#pragma once

#include <string>
#include <string_view>

namespace thirdparty::testkit {

// Lower-case hexadecimal MD5 of `text`.
std::string Md5Hex(std::string_view text);

}  // namespace thirdparty::testkit
