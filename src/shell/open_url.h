// Opens a link outside the app through the content server's redirect endpoint.
#pragma once

#include "platform/runtime/component.h"

#include <string>

namespace orbisto::shell {

// Open(link) hands OrbistoAPI::BaseUrl() + "redirect.php?link=" + the link (percent-encoded, so a link
// cannot add a parameter; A-Z a-z 0-9 - . _ ~ stay unchanged) to the system's URL opener. Whether the
// opener starts makes no difference here. Each scene control binds Open with its own link.
class OpenUrl : public rt::Component {
public:
    void Open(const std::string& link);
};

}  // namespace orbisto::shell
