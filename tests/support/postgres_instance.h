// A real PostgreSQL server for a test: a new cluster in a temporary directory, on a free loopback port.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orbisto::testing {

// Supports: initdb + pg_ctl from Debian's postgresql package (the newest version under
// /usr/lib/postgresql), trust authentication on 127.0.0.1 only, fsync off (tests only), stop and start
// again on the same port and data, and running as root (the server then runs as `nobody`, since
// PostgreSQL refuses to run as root). The cluster is stopped and removed with the object.
class PostgresInstance {
public:
    PostgresInstance();
    ~PostgresInstance();
    PostgresInstance(const PostgresInstance&) = delete;
    PostgresInstance& operator=(const PostgresInstance&) = delete;

    // False (with the reason in error()) when the binaries are missing or the server did not start.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // postgresql://orbisto@127.0.0.1:PORT/NAME; the database `name` is created on first use (any thread).
    std::string Uri(const std::string& name = "orbisto");
    int port() const { return port_; }

    bool Stop();
    bool Start();

private:
    bool Run(const std::vector<std::string>& argv);

    TempDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path data_;
    int port_ = 0;
    bool ok_ = false;
    bool running_ = false;
    std::string error_;
    std::mutex mutex_;
    std::set<std::string> created_;
};

}  // namespace orbisto::testing
