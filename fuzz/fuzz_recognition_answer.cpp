// The app's reading of a recognition answer: any body ends in a found / none status with matching
// targets or in a protocol error with a reason. Inputs starting with '!' are taken as the picture of one
// target in an otherwise well-formed answer, so that the picture decoding is reached directly.
#include "fuzz/fuzz_check.h"
#include "platform/ar/cloud_recognizer.h"
#include "wire/recognition_protocol.h"
#include "platform/json/base64.h"
#include "platform/runtime/log.h"

#include <string>

namespace protocol = orbisto::wire;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orbisto::rt::Log::SetConsoleEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::AsText(data, size);
    std::string body;
    if (!text.empty() && text.front() == '!') {
        text.remove_prefix(1);
        body = R"({"status":"found","targets":[{"uid":"u1","name":"n","image_type":"image/png","image":")" +
               orbisto::text::Base64Encode(text) + R"("}]})";
    } else {
        body = std::string(text);
    }

    const ar::AnswerReading reading = ar::ReadRecognitionAnswer(body);
    switch (reading.status) {
        case ar::CloudStatus::FoundTargets:
            FUZZ_CHECK(reading.targets > 0 && reading.targets <= protocol::kMaxTargets && reading.problem.empty());
            break;
        case ar::CloudStatus::NoTargetsFound:
            FUZZ_CHECK(reading.targets == 0 && reading.problem.empty());
            break;
        case ar::CloudStatus::ProtocolError:
            FUZZ_CHECK(reading.targets == 0 && !reading.problem.empty());
            break;
        default:
            FUZZ_CHECK(!"a 200 answer is found, none or a protocol error");
    }
    return 0;
}
