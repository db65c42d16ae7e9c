// One memory budget shared by every picture decode of the server: a decode takes what its header
// says it needs before it starts, and gives it back when it ends.
#include "server/service/decode_budget.h"

#include <utility>

namespace orbisto::server {

DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Lease::~Lease() {
    if (budget_ != nullptr) budget_->GiveBack(bytes_);
}

std::optional<DecodeBudget::Lease> DecodeBudget::Take(std::uint64_t bytes, std::chrono::milliseconds wait,
                                                      Refusal* why) {
    auto refuse = [&](Refusal reason) -> std::optional<Lease> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    if (bytes > capacity_) return refuse(Refusal::NeverFits);
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait, [&] { return capacity_ - in_use_ >= bytes; })) return refuse(Refusal::Busy);
    in_use_ += bytes;
    if (why != nullptr) *why = Refusal::None;
    return Lease(this, bytes);
}

std::uint64_t DecodeBudget::InUse() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

void DecodeBudget::GiveBack(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
    }
    freed_.notify_all();
}

}  // namespace orbisto::server
