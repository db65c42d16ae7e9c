// Parsing of the scenario record.
#include "bootstrap/api/kesta_record.h"

std::optional<KestaSpecial> ParseKestaSpecial(std::string_view text, std::string* error) {
    return orbisto::json::Parse<KestaSpecial>(text, error);
}
