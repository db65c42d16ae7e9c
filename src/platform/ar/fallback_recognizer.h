// Recognition without the service: what the cloud recogniser asks when the service does not answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ar {

// A target found without the service: its identity and its marker picture as a PNG or JPEG file.
struct FallbackTarget {
    std::string uid;
    std::string name;
    std::vector<std::uint8_t> picture;
};

// Threads: Recognize() runs on the recogniser's query thread, so implementations must be safe from any
// thread and stay alive while a query holds them (the recogniser keeps a shared reference per query).
class FallbackRecognizer {
public:
    virtual ~FallbackRecognizer() = default;
    // The targets in `encodedFrame` (the JPEG the service would have been sent), best first.
    virtual std::vector<FallbackTarget> Recognize(std::span<const std::uint8_t> encodedFrame) const = 0;
};

}  // namespace ar
