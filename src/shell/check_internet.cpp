// The start-up connectivity probe and its failure dialog.
#include "shell/check_internet.h"

#include "shell/modal_window_controller.h"

#include "bootstrap/api/network_utils.h"
#include "bootstrap/api/orbisto_api.h"
#include "platform/net/web_request.h"
#include "platform/runtime/scene.h"

#include <string>
#include <vector>

namespace orbisto::shell {

void CheckInternet::Start() {
    StartRoutine(WaitThenCheck());
}

rt::Routine CheckInternet::WaitThenCheck() {
    co_await rt::WaitForSeconds{kDelaySeconds};
    co_await CheckInternet_Routine();
}

rt::Routine CheckInternet::CheckInternet_Routine() {
    // Owned by the routine's frame: ending the routine in any way cancels and releases the request.
    net::WebRequest request(OrbistoAPI::BaseUrl());
    request.SetKeepBody(false);
    request.SetFollowRedirects(true);  // a base address that moved is judged by where it leads
    request.Send();
    co_await rt::Done(request);

    if (!NetworkUtils::IsSuccess(request)) {
        // The scene outlives every object in it, the dialog's button included.
        rt::Scene* appScene = &scene();
        std::vector<ModalWindow::ButtonCallback> buttons{
            {std::string(kButtonText), [appScene] { appScene->RequestQuit(); }}};
        ModalWindowController::ShowModal(std::string(kBody), std::string(kHeader), buttons);
    }
}

}  // namespace orbisto::shell
