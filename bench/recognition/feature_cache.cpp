// Distractor features kept on disk in chunks.
#include "bench/recognition/feature_cache.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace orbisto::bench {
namespace {

namespace fs = std::filesystem;

// A chunk file: count, then per item its length and bytes.
std::optional<std::vector<std::vector<std::uint8_t>>> ReadChunk(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::uint64_t count = 0;
    // The count is checked before the vector is sized by it, so a file with a wild header is
    // turned down instead of asking for a huge allocation.
    if (!in.read(reinterpret_cast<char*>(&count), sizeof count) || count > ChunkedCache::kChunk) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> items(count);
    for (auto& item : items) {
        std::uint64_t size = 0;
        // A length above 64 MiB (67,108,864 bytes) makes the whole chunk unreadable. A length of 0
        // is valid and stands for an item that `make` refused.
        if (!in.read(reinterpret_cast<char*>(&size), sizeof size) || size > (64u << 20)) return std::nullopt;
        item.resize(size);
        if (size > 0 && !in.read(reinterpret_cast<char*>(item.data()), static_cast<std::streamsize>(size)))
            return std::nullopt;
    }
    return items;
}

// Counts and lengths are written as raw 64-bit integers in the machine's own byte order, which
// ReadChunk expects. The process id in the partial name keeps two runs on one cache folder from
// writing into the same partial file.
bool WriteChunk(const fs::path& file, const std::vector<std::vector<std::uint8_t>>& items) {
    // Written beside, then renamed: a run stopped halfway never leaves a torn chunk.
    const fs::path partial = file.string() + ".part" + std::to_string(::getpid());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        const std::uint64_t count = items.size();
        out.write(reinterpret_cast<const char*>(&count), sizeof count);
        for (const auto& item : items) {
            const std::uint64_t size = item.size();
            out.write(reinterpret_cast<const char*>(&size), sizeof size);
            out.write(reinterpret_cast<const char*>(item.data()), static_cast<std::streamsize>(size));
        }
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(partial, file, ec);
    return !ec;
}

}  // namespace

ChunkedCache::ChunkedCache(fs::path folder, std::string label) : folder_(std::move(folder)), label_(std::move(label)) {}

// Works in two passes: missing chunks are made and written, then all chunks are read back from
// disk one at a time for `use`. `use` runs on the calling thread alone, while `make` is called
// from several threads at once. On false, `use` may already have seen the earlier items.
bool ChunkedCache::ForEach(std::size_t count, int threads,
                           const std::function<std::vector<std::uint8_t>(std::size_t)>& make,
                           const std::function<void(std::size_t, const std::vector<std::uint8_t>&)>& use) const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
        std::fprintf(stderr, "cannot make the feature cache %s: %s\n", folder_.c_str(), ec.message().c_str());
        return false;
    }
    // Rounded up, and a chunk is always made whole: a count of 1,500 gives 2 chunks, so `make` is
    // also asked for items 1,500 to 1,999 and must accept them.
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    auto chunk_file = [&](std::size_t k) { return folder_ / ("chunk-" + std::to_string(k) + ".bin"); };
    std::vector<std::size_t> missing;
    for (std::size_t k = 0; k < chunks; ++k) {
        std::ifstream in(chunk_file(k), std::ios::binary);
        std::uint64_t stored = 0;
        // Only the header is looked at here; a chunk counts as present when it announces exactly
        // kChunk items.
        if (!in.read(reinterpret_cast<char*>(&stored), sizeof stored) || stored != kChunk) missing.push_back(k);
    }
    if (!missing.empty()) {
        // Items of the missing chunks are made on all threads at once, chunk by chunk in order.
        std::fprintf(stderr, "%s: making %zu of %zu chunks of %zu (cache %s)\n", label_.c_str(), missing.size(), chunks,
                     kChunk, folder_.c_str());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t done = 0; done < missing.size(); ++done) {
            const std::size_t k = missing[done];
            std::vector<std::vector<std::uint8_t>> items(kChunk);
            std::atomic<std::size_t> next{0};
            std::vector<std::thread> pool;
            for (int t = 0; t < std::max(1, threads); ++t) {
                pool.emplace_back([&] {
                    // Each index is drawn by one thread only, so the slots of `items` need no
                    // lock. `make` must not throw, since an exception leaving a thread ends the
                    // process.
                    for (std::size_t i; (i = next.fetch_add(1)) < kChunk;) items[i] = make(k * kChunk + i);
                });
            }
            for (auto& th : pool) th.join();
            if (!WriteChunk(chunk_file(k), items)) {
                std::fprintf(stderr, "cannot write %s\n", chunk_file(k).c_str());
                return false;
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The average so far times what remains: 3 of 10 chunks after 60 s is 20 s each, so
            // about 140 s left.
            std::fprintf(stderr, "%s: chunk %zu of %zu made (%.0f s, about %.0f s left)\n", label_.c_str(), done + 1,
                         missing.size(), s, s / static_cast<double>(done + 1) * static_cast<double>(missing.size() - done - 1));
        }
    }
    for (std::size_t k = 0; k < chunks; ++k) {
        const auto items = ReadChunk(chunk_file(k));
        if (!items) return false;
        // The second condition drops the surplus of the last chunk, which was made beyond `count`.
        for (std::size_t i = 0; i < items->size() && k * kChunk + i < count; ++i) use(k * kChunk + i, (*items)[i]);
    }
    return true;
}

fs::path DefaultFeatureCacheFolder() {
    if (const char* dir = std::getenv("ORBISTO_FEATURE_CACHE"); dir != nullptr && *dir != '\0') return dir;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // The ".cache" part belongs to the HOME branch alone; XDG_CACHE_HOME already names a cache
    // folder.
    const fs::path base = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : fs::path(home != nullptr ? home : "/tmp") / ".cache";
    return base / "orbisto" / "eval-features";
}

}  // namespace orbisto::bench
