// The record reader on any text: the app's marker answer, target description and scenario record, and a
// record using every kind the reader supports. Failures must come with a reason; successes without one.
#include "bootstrap/api/api_records.h"
#include "bootstrap/api/kesta_record.h"
#include "fuzz/fuzz_check.h"
#include "platform/json/record_reader.h"

#include <string>
#include <vector>

namespace {

struct Leaf {
    std::optional<std::string> text;
    bool flag = false;
    void Describe(orbisto::json::Reader& r) {
        r.Field("text", text);
        r.Field("flag", flag);
    }
};

struct EveryKind {
    std::optional<std::string> text;
    bool flag = false;
    int32_t small = 0;
    int64_t large = 0;
    float single = 0;
    double real = 0;
    Leaf leaf;
    std::optional<Leaf> maybe;
    std::vector<int32_t> numbers;
    std::vector<std::vector<double>> grid;
    std::vector<Leaf> leaves;
    std::vector<std::optional<std::string>> texts;

    void Describe(orbisto::json::Reader& r) {
        r.Field("text", text);
        r.Field("flag", flag);
        r.Field("small", small);
        r.Field("large", large);
        r.Field("single", single);
        r.Field("real", real);
        r.Field("leaf", leaf);
        r.Field("maybe", maybe);
        r.Field("numbers", numbers);
        r.Field("grid", grid);
        r.Field("leaves", leaves);
        r.Field("texts", texts);
    }
};

// A parse result and its error text agree: a reason exactly when there is no record.
template <class Result>
void CheckOutcome(const Result& result, const std::string& error) {
    FUZZ_CHECK(result.has_value() == error.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    std::string error = "unset";

    const auto every = orbisto::json::Parse<EveryKind>(text, &error);
    CheckOutcome(every, error);

    error = "unset";
    const auto answer = OrbistoAPI::ParseAPIResponse(text, &error);
    CheckOutcome(answer, error);
    if (answer && answer->Response && answer->Response->Content && answer->Response->Content->Data &&
        answer->Response->Content->Data->data) {
        // A "special" answer carries a second document as text; the app parses that one too.
        std::string inner = "unset";
        CheckOutcome(ParseKestaSpecial(*answer->Response->Content->Data->data, &inner), inner);
    }

    error = "unset";
    CheckOutcome(OrbistoAPI::ParseTargetMetaData(text, &error), error);
    error = "unset";
    CheckOutcome(ParseKestaSpecial(text, &error), error);
    return 0;
}
