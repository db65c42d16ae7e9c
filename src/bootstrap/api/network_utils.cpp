// The success rule applied to the platform's web request.
#include "bootstrap/api/network_utils.h"

#include "platform/net/web_request.h"

namespace NetworkUtils {

bool IsSuccess(const orbisto::net::WebRequest& request) {
    return IsSuccess(RequestOutcome{request.isNetworkError(), request.responseCode()});
}

}  // namespace NetworkUtils
