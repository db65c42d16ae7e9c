// Download throughput of DownloadClient against the curl program, both fetching one large file from one loopback server.
#include "platform/net/download_client.h"
#include "support/http_test_server.h"
#include "support/video_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using orbisto::testing::HttpTestServer;

// Compares two download clients on one file from one loopback server. main writes a pseudo-random
// source file, serves it, and in each round times TimeClient and then TimeCurl, checking the size
// of each copy before deleting it. The medians of the rates give the printed ratio. A failed
// transfer or a wrong size lets the run finish but turns the exit code to 1; the ratio does not
// affect it.
struct Options {
    size_t megabytes = 200;
    int rounds = 5;
    // Left empty, it makes main create a temporary directory and delete it at the end.
    std::filesystem::path dir;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: orbisto_bench_download [--size-mb N] [--rounds N] [--dir DIR]\n"
                 "  Serves an N MB file (default 200) from a loopback server and fetches it N rounds (default 5)\n"
                 "  with DownloadClient and with the curl program, alternating; DIR (default: a new temporary\n"
                 "  directory, removed afterwards) holds the file and the copies.\n");
}

// A key without a value and an unknown key both return false, and main then prints the usage text.
bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--size-mb") {
            // Raised to at least 1 while still signed; converting first would turn -5 into a huge
            // size_t. Text that is not a number reads as 0 and so becomes 1 as well.
            options.megabytes = static_cast<size_t>(std::max(1L, std::strtol(value.c_str(), nullptr, 10)));
        } else if (arg == "--rounds") {
            options.rounds = static_cast<int>(std::max(1L, std::strtol(value.c_str(), nullptr, 10)));
        } else if (arg == "--dir") {
            options.dir = value;
        } else {
            return false;
        }
    }
    return true;
}

// Fills the file with bytes from a linear congruential generator. The fixed start value gives the
// same content on every run, and one state runs through all the blocks, so they do not repeat each
// other. Returns false when the file cannot be opened or a write fails.
bool WriteSourceFile(const std::filesystem::path& path, size_t megabytes) {
    std::vector<char> block(1 << 20);
    uint32_t state = 12345;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t m = 0; m < megabytes && out; ++m) {
        for (auto& byte : block) {
            // Unsigned arithmetic wraps at 2^32, which serves as the generator's modulus.
            state = state * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            byte = static_cast<char>(state >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

// Seconds for one DownloadClient transfer, from start to the completion having run on "the main thread".
double TimeClient(const std::string& url, const std::filesystem::path& target, bool& ok) {
    // Stands for the application's main-thread queue; the loop below drains it on this thread.
    auto queue = std::make_shared<orbisto::rt::MainThreadQueue>();
    orbisto::net::DownloadClient client;
    bool done = false;
    const auto start = Clock::now();
    client.StartDownload(url, target, queue);
    client.SetCompletionHandler([&](const std::optional<orbisto::net::DownloadError>& error) {
        done = true;
        ok = !error.has_value();
        if (error) {
            std::fprintf(stderr, "%s\n", error->Describe().c_str());
        }
    });
    // The frame loop's cadence does not matter for throughput; a short sleep keeps this thread out of the way.
    while (!done) {
        queue->Drain();
        // Asked again after the drain, so that a finished transfer is not charged another 200
        // microseconds of sleep.
        if (!done) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time includes starting the curl process. --fail turns an HTTP error status into a non-zero
// exit code, which is how a refused request shows up in `ok`.
double TimeCurl(const std::string& url, const std::filesystem::path& target, bool& ok) {
    const auto start = Clock::now();
    const int status =
        orbisto::testing::RunProgram({"curl", "--silent", "--show-error", "--fail", "--output", target.string(), url});
    ok = status == 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, leaving the rates in round order. With an even count the upper middle is
// taken: {90, 100, 110, 120} gives 110. At least one value is needed.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage();
        return 2;
    }
    // Must be noted before the next block fills in the path, since afterwards both cases look
    // alike.
    const bool ownDir = options.dir.empty();
    if (ownDir) {
        // The process id keeps runs at the same time out of each other's directories.
        options.dir = std::filesystem::temp_directory_path() / ("orbisto-bench-download-" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(options.dir);
    const auto source = options.dir / "source.bin";
    const auto ours = options.dir / "client.bin";
    const auto theirs = options.dir / "curl.bin";
    if (!WriteSourceFile(source, options.megabytes)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    // Taken from the file on disk, in units of 1,048,576 bytes; both rates divide this figure by
    // their own seconds.
    const double megabytes = static_cast<double>(std::filesystem::file_size(source)) / (1024.0 * 1024.0);

    HttpTestServer server;
    server.ServeFile("/source.bin", source);
    const std::string url = server.Url("source.bin");

    std::vector<double> clientRates;
    std::vector<double> curlRates;
    bool allOk = true;
    // Rounds alternate so that both clients see the same page cache and machine load.
    for (int round = 0; round < options.rounds; ++round) {
        bool ok = false;
        const double clientSeconds = TimeClient(url, ours, ok);
        // The order of the conditions matters: file_size throws for a missing file, so it is
        // reached only after a successful transfer.
        allOk = allOk && ok && std::filesystem::file_size(ours) == std::filesystem::file_size(source);
        const double curlSeconds = TimeCurl(url, theirs, ok);
        allOk = allOk && ok && std::filesystem::file_size(theirs) == std::filesystem::file_size(source);
        clientRates.push_back(megabytes / clientSeconds);
        curlRates.push_back(megabytes / curlSeconds);
        std::printf("round %d: DownloadClient %.0f MB/s, curl %.0f MB/s\n", round + 1, clientRates.back(),
                    curlRates.back());
        // Removed so that both clients create a new file in the next round and do not write over
        // an old one.
        std::filesystem::remove(ours);
        std::filesystem::remove(theirs);
    }
    const double clientMedian = Median(clientRates);
    const double curlMedian = Median(curlRates);
    std::printf("file: %.0f MB over http://127.0.0.1, %d rounds\n", megabytes, options.rounds);
    std::printf("DownloadClient median %.0f MB/s (best %.0f)\n", clientMedian,
                *std::max_element(clientRates.begin(), clientRates.end()));
    std::printf("curl           median %.0f MB/s (best %.0f)\n", curlMedian,
                *std::max_element(curlRates.begin(), curlRates.end()));
    std::printf("ratio (median): %.3f  (goal >= 0.95)\n", clientMedian / curlMedian);

    // A directory named by the user stays. The copies went at the end of each round, so only the
    // source file is left to remove.
    if (ownDir) {
        std::filesystem::remove_all(options.dir);
    } else {
        std::filesystem::remove(source);
    }
    if (!allOk) {
        std::fprintf(stderr, "a transfer failed or produced a file of the wrong size\n");
        return 1;
    }
    return 0;
}
