// The user-editable host of the statistics endpoint, shown in a text field and opened outside the app.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/ui.h"

#include <string>
#include <string_view>

namespace orbisto::shell {

// `host` is an absolute web address ending in "/", used as a prefix to which endpoint paths are appended.
// It starts from the scene's value at every launch, is shown in `input` when the component awakes, and
// changes only through UpdateHost(); nothing is persisted. It does not affect OrbistoAPI::BaseUrl().
// Main thread only.
class Server : public rt::Component {
public:
    static constexpr std::string_view kNewHostLog = "Новый хост: ";

    // Set on the scene object.
    rt::Ref<rt::InputField> input;
    std::string host;

    // `host` takes the input field's text; logs "Новый хост: " and the new host. Bound to a UI control.
    void UpdateHost();
    // Opens `host` outside the app. Only http:// and https:// addresses are handed to the system; any
    // other text (a path, another scheme, an option-like word) is refused with a logged error.
    void OpenOrbisto();

protected:
    void Awake() override;
};

}  // namespace orbisto::shell
