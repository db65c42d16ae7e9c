// Opening links through the redirect endpoint.
#include "shell/open_url.h"

#include "bootstrap/api/orbisto_api.h"
#include "platform/runtime/system.h"

namespace orbisto::shell {

void OpenUrl::Open(const std::string& link) {
    rt::OpenUrlExternally(OrbistoAPI::RedirectUrl(link));
}

}  // namespace orbisto::shell
