// nginx in front of orbisto-server processes, with the repository's deploy/nginx/orbisto.conf filled in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orbisto::testing {

// Supports: Debian's nginx (/usr/sbin/nginx) in a prefix folder of its own on 127.0.0.1:`port`, the
// upstream servers and the admin server on loopback ports, media from `media`; running as root (the
// workers then run as root too, since the data directory is owner-only). Stopped with the object.
class NginxFront {
public:
    NginxFront(int port, const std::filesystem::path& media, const std::vector<int>& servers, int admin,
               int worker_processes = 1);
    ~NginxFront();
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    // False when nginx did not start or does not answer; log() then says why.
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string log() const;

private:
    TempDir dir_;
    int port_;
    bool ok_ = false;
    std::string output_;
};

// Fills the @NAME@ placeholders of a configuration template, leaving its comment lines as they are.
std::string FillTemplate(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values);

// True when a server on 127.0.0.1:`port` answers "/" with 200 (waits up to `seconds` for it).
bool WaitUntilAnswers(int port, double seconds);

}  // namespace orbisto::testing
