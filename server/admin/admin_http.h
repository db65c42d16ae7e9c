// Requests and answers of the admin API in plain types, independent of the HTTP library that carries them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbisto::server {

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string filename;      // empty for a plain field
    std::string content_type;  // empty when the part names none
    std::string data;
    std::filesystem::path file;  // a file part kept on disk instead of in `data` (see SplitMultipartFile)

    bool Empty() const { return data.empty() && file.empty(); }
};

struct AdminRequest {
    std::string method;                          // "GET", "POST", ...
    std::string path;                            // without the query, e.g. "/admin/api/markers"
    std::string query;                           // raw text after '?', may be empty
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // raw bytes
    // A transport that keeps a long body in a file passes it here instead (read after the token check).
    std::filesystem::path body_file;
    std::uint64_t body_size = 0;
    // A transport that splits multipart bodies itself passes the parts here instead of the body.
    std::optional<std::vector<FormPart>> form;
    // The transport already checked the token on these headers (AdminApi::Admit let them on).
    bool signed_in = false;

    std::string Header(std::string_view name) const;
};

struct AdminResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The boundary of a multipart/form-data content type; nullopt for another type or a bad boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);
// Reads one part's header lines (name, filename, content type) into `part`; false when malformed or nameless.
bool ParsePartHeaders(std::string_view headers, FormPart* part);

// Splits a multipart/form-data body by the boundary of `content_type`. nullopt for anything malformed
// (no boundary, a part without headers' end, a missing closing delimiter, a part without a name).
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view content_type, std::string_view body);

// The decoded value of `key` in a query string ("a=1&b=x%20y"); nullopt when absent.
std::optional<std::string> QueryParameter(std::string_view query, std::string_view key);

}  // namespace orbisto::server
