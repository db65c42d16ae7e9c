// Follows the markers' change feed of a data directory's store on a thread of its own.
#include "server/store/marker_watch.h"

#include "server/common/log.h"

#include <chrono>

namespace orbisto::server {
namespace {

using namespace std::chrono_literals;

// Short waits keep the destructor prompt; a notification ends a wait at once.
constexpr auto kWaitSlice = 250ms;
// On PostgreSQL the feed is read on every notification and at least this often.
constexpr int kSlicesBetweenReads = 8;

}  // namespace

std::unique_ptr<MarkerWatch> MarkerWatch::Start(const DataDir& dir, std::int64_t after, OnChanges on_changes,
                                                std::string* error) {
    auto store = Store::OpenFor(dir, /*create=*/false, error);
    if (!store) return nullptr;
    return std::unique_ptr<MarkerWatch>(new MarkerWatch(std::move(*store), after, std::move(on_changes)));
}

MarkerWatch::MarkerWatch(Store store, std::int64_t after, OnChanges on_changes)
    : store_(std::move(store)), on_changes_(std::move(on_changes)), delivered_(after) {
    thread_ = std::thread([this] { Run(); });
}

MarkerWatch::~MarkerWatch() {
    stop_ = true;
    thread_.join();
}

void MarkerWatch::Run() {
    const bool notified_engine = store_.dialect() == Dialect::PostgreSQL;
    bool failing = false;
    int slices = kSlicesBetweenReads;
    while (!stop_) {
        const bool notified = store_.WaitForChange(kWaitSlice);
        if (notified_engine && !notified && ++slices < kSlicesBetweenReads) continue;
        slices = 0;
        std::string error;
        auto changes = store_.ChangesSince(delivered_.load(), &error);
        if (!changes) {
            if (!failing) LogError("cannot follow the marker changes: " + error);
            failing = true;
            continue;
        }
        if (failing) LogInfo("following the marker changes again");
        failing = false;
        if (changes->empty()) continue;
        on_changes_(*changes);
        delivered_ = changes->back().seq;
    }
}

}  // namespace orbisto::server
