// Camera source texts: any text is classified and either makes a (not yet opened) source or says why
// not; synthetic options that parse pass their own validation; a numbered-picture pattern that is
// accepted expands to a name holding the number.
#include "fuzz/fuzz_check.h"
#include "platform/ar/camera_source_factory.h"
#include "platform/ar/picture_sources.h"
#include "platform/ar/synthetic_options.h"
#include "platform/runtime/log.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orbisto::rt::Log::SetConsoleEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);

    const ar::SourceChoice choice = ar::MakeCameraSource(text);
    FUZZ_CHECK((choice.source == nullptr) != choice.error.empty());
    if (ar::ClassifySource(text) == ar::SourceKind::Invalid) FUZZ_CHECK(choice.source == nullptr);

    // The option text on its own, as after "synthetic:".
    std::string error;
    if (const auto options = ar::ParseSyntheticOptions(text, error)) {
        std::string invalid;
        FUZZ_CHECK(ar::ValidateSyntheticOptions(*options, invalid));
        // A clip may end before its script does; the spans themselves stay well formed.
        for (const auto& span : ar::EffectiveScript(*options)) FUZZ_CHECK(span.begin <= span.end);
        FUZZ_CHECK(ar::EffectiveFrameCount(*options) >= 0);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    error.clear();
    if (const auto script = ar::ParseSyntheticScript(text, error)) {
        for (std::size_t i = 0; i < script->size(); ++i) {
            FUZZ_CHECK((*script)[i].begin <= (*script)[i].end);
            if (i > 0) FUZZ_CHECK((*script)[i - 1].end <= (*script)[i].begin);
        }
    }

    const std::string pattern(text);
    if (ar::PictureSequenceSource::ValidPattern(pattern)) {
        for (const std::int64_t index : {std::int64_t{0}, std::int64_t{7}, std::int64_t{123456789012}}) {
            FUZZ_CHECK(ar::PictureSequenceSource::Expand(pattern, index).find(std::to_string(index)) !=
                       std::string::npos);
        }
    }
    return 0;
}
