// A recognition client for benchmarks: sends a camera frame to a running server signed as the app
// signs it, and reads the uids of the answer.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/common/crypto.h"
#include "server/service/request_auth.h"
#include "server/store/store.h"
#include "wire/recognition_protocol.h"

namespace orbisto::bench {

struct SignedQueryClient {
    httplib::Client http;
    server::Credentials credentials;

    // The uids the server finds in the frame, best first; nullopt on a failed request.
    std::optional<std::vector<std::string>> Query(const std::vector<std::uint8_t>& frame) {
        namespace protocol = orbisto::wire;
        const std::string body(frame.begin(), frame.end());
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string ts = protocol::FormatTimestamp(now);
        // A nonce of its own, so that a frame sent again is no replay.
        const std::string nonce = server::RandomHex(protocol::kNonceBytes).value_or("");
        httplib::Headers headers = {
            {std::string(protocol::kHeaderAppId), credentials.app_id},
            {std::string(protocol::kHeaderApiKey), credentials.api_key},
            {std::string(protocol::kHeaderTimestamp), ts},
            {std::string(protocol::kHeaderNonce), nonce},
            {std::string(protocol::kHeaderSignature),
             server::RequestAuthenticator::Sign(credentials.api_secret, "POST", protocol::kQueryPath, ts, nonce,
                                                body)}};
        auto res = http.Post(std::string(protocol::kQueryPath), headers, body, "image/jpeg");
        if (!res || res->status != 200) {
            if (std::getenv("ORBISTO_BENCH_VERBOSE") != nullptr) {
                std::fprintf(stderr, "query failed: %d %s\n", res ? res->status : -1, res ? res->body.c_str() : "");
            }
            return std::nullopt;
        }
        const auto answer = nlohmann::json::parse(res->body, nullptr, false);
        if (answer.is_discarded() || !answer.contains("targets")) return std::nullopt;
        std::vector<std::string> uids;
        for (const auto& t : answer.at("targets")) uids.push_back(t.at("uid").get<std::string>());
        return uids;
    }
};

}  // namespace orbisto::bench
