// Showing, editing and opening the statistics host.
#include "shell/server.h"

#include "platform/runtime/log.h"
#include "platform/runtime/system.h"

#include <algorithm>
#include <cctype>

namespace orbisto::shell {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A web address worth handing to the desktop: http(s) with something after the scheme and no control
// characters (the opener treats anything else as a file, a command option or another kind of link).
bool IsWebAddress(std::string_view url) {
    std::string_view rest;
    if (StartsWithNoCase(url, "http://")) {
        rest = url.substr(7);
    } else if (StartsWithNoCase(url, "https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/') {
        return false;
    }
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace

void Server::Awake() {
    if (input.exists()) {
        input->text = host;
    }
}

void Server::UpdateHost() {
    if (!input.exists()) {
        rt::Log::Error("Server::UpdateHost(): no input field is set; the host stays " + host);
        return;
    }
    host = input->text;
    rt::Log::Info(std::string(kNewHostLog) + host);
}

void Server::OpenOrbisto() {
    if (!IsWebAddress(host)) {
        rt::Log::Error("Server::OpenOrbisto(): the host \"" + host + "\" is not an http(s) address; not opened");
        return;
    }
    rt::OpenUrlExternally(host);
}

}  // namespace orbisto::shell
