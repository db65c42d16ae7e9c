// Percent-encoding of values placed into a URL, and of whole URLs that carry unsafe characters.
#pragma once

#include <string>
#include <string_view>

namespace orbisto::text {

// Encodes one query value so that it cannot end the value, add a parameter or break the URL:
// the unreserved characters (A-Z, a-z, 0-9, "-", ".", "_", "~") stay as they are; every other
// byte (UTF-8 bytes included) becomes "%" and two upper-case hex digits. Pure; any thread.
std::string PercentEncodeQueryValue(std::string_view value);

// Encodes the bytes that may not appear in a URL at all (controls, space, DEL, bytes above 127 and
// the characters " < > \ ^ ` { | }) as "%" and two upper-case hex digits, and keeps everything
// else, "%" and the delimiters included, so that an address that is already encoded stays the same.
// For addresses built from server-given paths ("media/my clip.mp4"). Pure; any thread.
std::string EncodeUnsafeUrlCharacters(std::string_view url);

}  // namespace orbisto::text
