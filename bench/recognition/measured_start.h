// A server started on a data folder the way the benchmarks measure it: the time to serve and the memory
// the start added to this process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_measures.h"
#include "server/service/orbisto_server.h"
#include "server/store/data_dir.h"

namespace orbisto::bench {

struct MeasuredStart {
    std::unique_ptr<server::OrbistoServer> server;  // null when it did not start (`error` says why)
    double seconds = 0.0;
    double memory_mb = 0.0;
};

inline MeasuredStart StartMeasured(const server::DataDir& data_dir, int threads, std::string* error) {
    MeasuredStart started;
    const double rss_before = ResidentMb();
    const auto start = std::chrono::steady_clock::now();
    server::ServeOptions options;
    options.data_dir = data_dir;
    options.port = 0;
    options.threads = threads;
    options.access_log = false;
    auto server = server::OrbistoServer::Create(options, error);
    if (!server || !server->Start(error)) return started;
    started.seconds = Seconds(start);
    started.memory_mb = ResidentMb() - rss_before;
    started.server = std::move(server);
    return started;
}

}  // namespace orbisto::bench
