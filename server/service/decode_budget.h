// One memory budget shared by every picture decode of the server: a decode takes what its header
// says it needs before it starts, and gives it back when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

// Thread guarantees: Take() from any thread; a Lease may end on any thread, before the budget does.
namespace orbisto::server {

class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease();

    private:
        friend class DecodeBudget;
        Lease(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        DecodeBudget* budget_;
        std::uint64_t bytes_;
    };

    enum class Refusal { None, NeverFits, Busy };

    // Takes `bytes`, waiting up to `wait` for others to give theirs back. nullopt with the reason when
    // the request is larger than the whole budget (at once) or the wait ran out.
    std::optional<Lease> Take(std::uint64_t bytes, std::chrono::milliseconds wait, Refusal* why = nullptr);

    std::uint64_t Capacity() const { return capacity_; }
    std::uint64_t InUse() const;

private:
    void GiveBack(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t in_use_ = 0;
};

}  // namespace orbisto::server
