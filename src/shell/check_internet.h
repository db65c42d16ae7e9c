// One connectivity probe of the content server shortly after start; a failure opens a dialog that quits.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/routine.h"

#include <string_view>

namespace orbisto::shell {

// When the component starts it waits one second, then sends one GET to OrbistoAPI::BaseUrl() (the body
// is discarded) and judges it with NetworkUtils::IsSuccess. On failure it opens a modal window whose only
// button quits the application. Success shows and logs nothing; there is no retry. Destroying or
// deactivating the object within the first second means no request is made; destroying it while the
// request is in flight cancels and releases the request. Main thread only.
class CheckInternet : public rt::Component {
public:
    static constexpr double kDelaySeconds = 1.0;
    static constexpr std::string_view kHeader = "Проверьте соединение с Интернетом";
    static constexpr std::string_view kBody = "Проблемы с подключением";
    static constexpr std::string_view kButtonText = "Сейчас проверю";

protected:
    void Start() override;

private:
    rt::Routine WaitThenCheck();
    rt::Routine CheckInternet_Routine();
};

}  // namespace orbisto::shell
