// Percent-encoding of values placed into a URL query string.
#pragma once

#include <string>
#include <string_view>

namespace orbisto::text {

// Encodes one query value so that it cannot end the value, add a parameter or break the URL:
// the unreserved characters (A-Z, a-z, 0-9, "-", ".", "_", "~") stay as they are; every other
// byte (UTF-8 bytes included) becomes "%" and two upper-case hex digits. Pure; any thread.
std::string PercentEncodeQueryValue(std::string_view value);

}  // namespace orbisto::text
