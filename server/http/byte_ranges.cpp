// Which bytes of a file a Range header asks for, bounded: a few ranges, merged, never more than the file.
#include "server/http/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace orbisto::server {
namespace {

// Turns a Range header into a plan: one span, the whole file or a refusal. PlanRanges splits the
// list at commas, reads the parts with Trim and Number, cuts each to the file's size, then sorts
// and merges them. A malformed part drops the whole header, while a well-formed range past the end
// drops only itself.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> Number(std::string_view s) {
    // 19 digits fit in 64 bits; from_chars may stop early, so the end check below rejects text
    // such as 12x.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

struct Span {
    std::uint64_t first;
    std::uint64_t last;
};

}  // namespace

RangePlan PlanRanges(std::string_view header, std::uint64_t size) {
    using Kind = RangePlan::Kind;
    header = Trim(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return {};
    std::string_view rest = header.substr(kUnit.size());

    std::vector<Span> spans;
    std::size_t specs = 0;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view range = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (++specs > kMaxRanges) return {Kind::Unsatisfiable};
        const std::size_t dash = range.find('-');
        if (dash == std::string_view::npos) return {};
        const std::string_view from = range.substr(0, dash);
        const std::string_view to = range.substr(dash + 1);
        if (from.empty()) {  // a suffix: the last n bytes
            const auto n = Number(to);
            if (!n) return {};
            // With size 1000, -200 gives 800..999 and -5000 gives 0..999; -0 is well formed but
            // asks for nothing.
            if (*n > 0 && size > 0) spans.push_back({size - std::min(*n, size), size - 1});
        } else {
            const auto first = Number(from);
            const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : Number(to);
            if (!first || !last || *last < *first) return {};
            // first < size implies size > 0, so size - 1 cannot wrap; an open end such as 500- is
            // cut here.
            if (*first < size) spans.push_back({*first, std::min(*last, size - 1)});
        }
        if (comma == std::string_view::npos) break;
    }
    if (spans.empty()) return {Kind::Unsatisfiable};
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    Span merged = spans[0];
    for (std::size_t i = 1; i < spans.size(); ++i) {
        // Touching spans join: 0-99 and 100-199 become 0-199, but 0-99 and 101-199 stay apart.
        if (spans[i].first > merged.last + 1) return {};  // parts apart: the file once, never more
        merged.last = std::max(merged.last, spans[i].last);
    }
    return {Kind::Partial, merged.first, merged.last};
}

}  // namespace orbisto::server
