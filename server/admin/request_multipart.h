// A multipart/form-data body kept in a file, split without holding it in memory: file parts go
// straight to files of their own, plain fields stay in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/admin/admin_http.h"

// Thread guarantees: stateless; the files made belong to the caller (named in the parts), also when
// splitting fails part-way (then they are removed before returning).
namespace orbisto::server {

struct MultipartLimits {
    std::size_t max_field_bytes = 64 * 1024;        // a plain field (no filename) held in memory
    std::size_t max_part_header_bytes = 16 * 1024;  // the headers of one part
};

// Splits the body in `body_file` by the boundary of `content_type`. A part with a filename is written
// to a new file in `folder` (FormPart::file; `data` stays empty); other parts keep their value in
// `data`. nullopt with the reason for anything malformed, an oversized field or a write failure.
std::optional<std::vector<FormPart>> SplitMultipartFile(std::string_view content_type,
                                                        const std::filesystem::path& body_file,
                                                        const std::filesystem::path& folder,
                                                        const MultipartLimits& limits, std::string* error);

}  // namespace orbisto::server
