// The scenario templates a "special" marker may name, with their number of clips (variants).
// The app registers these templates; the server refuses any other name or clip.
#pragma once

#include <string_view>

namespace orbisto::wire {

struct SpecialTemplate {
    std::string_view name;
    int clips;  // valid clip numbers are 0 .. clips - 1
};

inline constexpr SpecialTemplate kSpecialTemplates[] = {
    {"KestaCakeScenario", 3},  // Classic, Berry, Chocolate
};

}  // namespace orbisto::wire
