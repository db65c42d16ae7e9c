// What the server reads from a request: raw query values, media names, redirect links, ids, placements,
// the signed headers of a recognition query and its replay memory; and the marker answer it writes, read
// back by the app.
// The input is split at NUL bytes into the texts each check needs.
#include "bootstrap/api/api_records.h"
#include "bootstrap/api/kesta_record.h"
#include "fuzz/fuzz_check.h"
#include "wire/recognition_protocol.h"
#include "server/service/request_auth.h"
#include "server/http/request_policy.h"
#include "server/service/wire_forms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace {

// The input's texts: up to `N`, split at NUL bytes; missing ones are empty.
template <std::size_t N>
std::array<std::string_view, N> Parts(std::string_view text) {
    std::array<std::string_view, N> parts{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto [head, tail] = fuzz::SplitAtNul(text);
        parts[i] = head;
        text = tail;
        if (i + 2 == N) {
            parts[N - 1] = text;  // the last one keeps its NULs (bodies are binary)
            break;
        }
    }
    return parts;
}

bool Control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

void CheckQueryParts(std::string_view target, std::string_view link) {
    for (const char* key : {"id", "link", "k"}) {
        if (const auto value = orbisto::server::RawQueryValue(target, key)) {
            FUZZ_CHECK(value->find('\0') == std::string::npos);
        }
    }
    if (orbisto::server::IsSafeMediaName(target)) {
        FUZZ_CHECK(target.find('/') == std::string_view::npos && target.front() != '.');
    }
    if (orbisto::server::IsAcceptableId(target)) {
        FUZZ_CHECK(target.size() <= orbisto::server::kMaxIdLength &&
                   std::none_of(target.begin(), target.end(), Control));
    }
    std::string reason;
    if (const auto redirect = orbisto::server::RedirectTarget(link, &reason)) {
        std::string lower = redirect->substr(0, 8);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        FUZZ_CHECK(lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0);
        FUZZ_CHECK(std::none_of(redirect->begin(), redirect->end(), [](char c) { return Control(c) || c == ' '; }));
    } else {
        FUZZ_CHECK(!reason.empty());
    }
}

void CheckPlacement(std::string_view json) {
    std::string error;
    const auto placement = orbisto::server::ParsePlacement(json, &error);
    if (!placement) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    // What the server stores, the app reads back from the marker answer.
    orbisto::server::MarkerRecord marker;
    marker.uid = "u";
    marker.kind = orbisto::server::ContentKind::Video;
    marker.video_file = "clip.mp4";
    marker.placement = *placement;
    const auto answer = OrbistoAPI::ParseAPIResponse(orbisto::server::MarkerContentJson(marker), &error);
    FUZZ_CHECK(answer && answer->Response && answer->Response->Content && answer->Response->Content->Data);
}

// A scenario template name travels as JSON text inside the JSON answer; the app gets the same name back.
// Names are checked to be plain ASCII when a marker is registered, so only those are tried.
void CheckSpecialName(std::string_view name) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return;
    orbisto::server::MarkerRecord marker;
    marker.uid = "u";
    marker.kind = orbisto::server::ContentKind::Special;
    marker.special_template = std::string(name);
    marker.special_clip = 3;
    std::string error;
    const auto answer = OrbistoAPI::ParseAPIResponse(orbisto::server::MarkerContentJson(marker), &error);
    FUZZ_CHECK(answer && answer->Response && answer->Response->Content && answer->Response->Content->Data &&
               answer->Response->Content->Data->data);
    const auto special = ParseKestaSpecial(*answer->Response->Content->Data->data, &error);
    FUZZ_CHECK(special && special->clipNumber == 3 && special->templateName == name);
}

void CheckErrorAnswer(std::string_view reason) {
    std::string error;
    const auto answer = OrbistoAPI::ParseAPIResponse(orbisto::server::ErrorJson(reason), &error);
    FUZZ_CHECK(answer && !answer->Response);
    FUZZ_CHECK(answer->Error.has_value() && answer->Error->empty() == reason.empty());
}

// Only the signature of these very bytes verifies, and a nonce is remembered only once.
void CheckSignature(std::string_view timestamp, std::string_view nonce, std::string_view signature,
                    std::string_view body) {
    using orbisto::server::AuthVerdict;
    using orbisto::server::RequestAuthenticator;
    constexpr std::int64_t kNow = 1'700'000'000;
    RequestAuthenticator auth({"app", "key", "secret"}, 64);
    const orbisto::server::SignedRequest forged{"app", "key", timestamp, nonce, signature, "POST", "/search", body};
    if (auth.Verify(forged, kNow) == AuthVerdict::Accepted) {
        FUZZ_CHECK(signature == RequestAuthenticator::Sign("secret", "POST", "/search", timestamp, nonce, body));
    }
    if (!orbisto::wire::IsValidNonce(nonce)) return;
    const std::string now = std::to_string(kNow);
    const std::string genuine_signature = RequestAuthenticator::Sign("secret", "POST", "/search", now, nonce, body);
    const orbisto::server::SignedRequest genuine{"app", "key", now, nonce, genuine_signature, "POST", "/search", body};
    FUZZ_CHECK(auth.Verify(genuine, kNow) == AuthVerdict::Accepted);
    FUZZ_CHECK(auth.Remember(genuine, "127.0.0.1", kNow) == AuthVerdict::Accepted);
    FUZZ_CHECK(auth.Remember(genuine, "127.0.0.1", kNow) == AuthVerdict::Refused);
}

// The replay memory stays within its capacity whatever keys and owners arrive, and a key never seen
// before is always taken, whoever filled the memory.
void CheckReplayMemory(std::string_view operations) {
    orbisto::server::ReplayMemory memory(16, 4);
    constexpr std::int64_t kNow = 1'700'000'000;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const auto byte = static_cast<unsigned char>(operations[i]);
        const std::string owner(1, static_cast<char>('a' + (byte & 3)));
        const std::string key = std::to_string(byte >> 2);
        memory.Remember(key, owner, kNow - (byte & 7), kNow);
        FUZZ_CHECK(memory.Size() <= 16);
    }
    FUZZ_CHECK(memory.Remember("never seen", "z", kNow, kNow));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [target, link, json, timestamp, nonce, signature, body] = Parts<7>(fuzz::AsText(data, size));
    CheckQueryParts(target, link);
    CheckPlacement(json);
    CheckSpecialName(link);
    CheckErrorAnswer(target);
    CheckSignature(timestamp, nonce, signature, body);
    CheckReplayMemory(body);
    return 0;
}
