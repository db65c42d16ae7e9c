// Which bytes of a file a Range header asks for, bounded: a few ranges, merged, never more than the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Thread guarantees: stateless.
namespace orbisto::server {

// More ranges than this in one header are refused as a whole (416).
inline constexpr std::size_t kMaxRanges = 8;

struct RangePlan {
    enum class Kind {
        Whole,          // no usable Range header, or ranges that stay apart after merging: send the file
        Partial,        // one range: send bytes [first, last]
        Unsatisfiable,  // 416: nothing of the file is asked for, or too many ranges
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// `header` is the Range header text (may be empty); `size` the file's size in bytes. A header in
// another unit or with a malformed part is ignored (the whole file), as HTTP allows.
RangePlan PlanRanges(std::string_view header, std::uint64_t size);

}  // namespace orbisto::server
