// Limits every HTTP transfer of the process starts with, so that a peer that stops sending cannot hold one for ever.
#pragma once

#include <cstddef>

namespace orbisto::net {

struct TransferLimits {
    double connectSeconds = 10.0;  // to open the connection (TLS included)
    double stallSeconds = 20.0;    // a transfer that receives nothing for this long ends as a network error
};

// Redirects a transfer follows when it follows them at all; http and https targets only.
inline constexpr long kMaxRedirects = 5;

// Answers kept in memory (configuration, marker content) are refused beyond this size.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4u << 20;

// The limits transfers started from now on get. Thread-safe.
TransferLimits DefaultTransferLimits();
// Replaces them for transfers started afterwards and returns the previous ones (tests use short ones).
TransferLimits SetDefaultTransferLimits(TransferLimits limits);

// Sets the default limits for its lifetime and puts the previous ones back.
class ScopedTransferLimits {
public:
    explicit ScopedTransferLimits(TransferLimits limits) : previous_(SetDefaultTransferLimits(limits)) {}
    ~ScopedTransferLimits() { SetDefaultTransferLimits(previous_); }
    ScopedTransferLimits(const ScopedTransferLimits&) = delete;
    ScopedTransferLimits& operator=(const ScopedTransferLimits&) = delete;

private:
    TransferLimits previous_;
};

}  // namespace orbisto::net
