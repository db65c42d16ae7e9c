// nginx in front of orbisto-server processes, with the repository's deploy/nginx/orbisto.conf filled in.
#include "support/nginx_front.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/video_fixtures.h"

namespace orbisto::testing {

// Runs a private nginx for a test. The constructor reads the repository's site template, fills its
// placeholders with loopback addresses and the media folder, and writes the result beside a small
// main configuration in the object's temporary directory. It then launches nginx and polls it over
// HTTP, so that ok_ reflects a server that really answers. The destructor needs that same
// directory to stop nginx, and the directory goes only afterwards.
std::string FillTemplate(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] != '#') {
            for (const auto& [name, value] : values) {
                // The search resumes behind the inserted text, so a value containing its own
                // placeholder cannot loop for ever. Pairs are applied in order, so a later pair
                // also replaces names that an earlier value brought in.
                for (auto at = line.find(name); at != std::string::npos; at = line.find(name, at + value.size())) {
                    line.replace(at, name.size(), value);
                }
            }
        }
        out += line + "\n";
    }
    return out;
}

bool WaitUntilAnswers(int port, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(0, 200000);
        auto res = client.Get("/");
        if (res && res->status == 200) return true;
        // The deadline is checked after a request, so even `seconds` = 0 makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

NginxFront::NginxFront(int port, const std::filesystem::path& media, const std::vector<int>& servers, int admin,
                       int worker_processes)
    : port_(port) {
    std::ifstream in(std::filesystem::path(ORBISTO_SOURCE_DIR) / "deploy" / "nginx" / "orbisto.conf");
    std::stringstream site;
    site << in.rdbuf();
    std::string lines;
    // Servers 9001 and 9002 become two "server ...;" directives on one line, because @SERVERS@ is
    // replaced within a line.
    for (int p : servers) lines += "server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=5s; ";
    WriteFile(dir_ / "orbisto.conf", FillTemplate(site.str(), {{"@SERVERS@", lines},
                                                               {"@LISTEN@", "127.0.0.1:" + std::to_string(port_)},
                                                               {"@MEDIA_DIR@", media.string()},
                                                               {"@ADMIN@", "127.0.0.1:" + std::to_string(admin)}}));
    const std::string prefix = dir_.str();
    // As root the workers would run as nobody, who cannot read the owner-only data directory.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    WriteFile(dir_ / "nginx.conf", user + "worker_processes " + std::to_string(worker_processes) + ";\n" + "pid " +
                                       prefix + "/nginx.pid;\n" + "error_log " + prefix + "/error.log;\n" +
                                       "events { worker_connections 4096; }\n" + "http {\n  access_log off;\n" +
                                       "  client_body_temp_path " + prefix + "/body;\n" + "  proxy_temp_path " +
                                       prefix + "/proxy;\n" + "  include " + prefix + "/orbisto.conf;\n}\n");
    // nginx puts itself in the background by default, so its command returns and a status of 0
    // means that the configuration was accepted. Polling starts only then.
    ok_ = RunProgramCapturingOutput({"/usr/sbin/nginx", "-p", prefix, "-c", prefix + "/nginx.conf"}, output_) == 0 &&
          WaitUntilAnswers(port_, 5.0);
}

NginxFront::~NginxFront() {
    // The same prefix and configuration lead nginx to the pid file of this instance, so another
    // nginx on the machine is not stopped.
    RunProgram({"/usr/sbin/nginx", "-p", dir_.str(), "-c", dir_.str() + "/nginx.conf", "-s", "stop"});
}

std::string NginxFront::log() const {
    return output_ + ReadFile(dir_ / "error.log");
}

}  // namespace orbisto::testing
