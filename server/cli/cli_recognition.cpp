// The match command: which registered markers a picture shows.
#include "server/cli/cli_commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "recognition/recognition_index.h"
#include "server/intake/marker_registry.h"

namespace orbisto::server::commands {

namespace fs = std::filesystem;
namespace {

// Reads a whole picture with checked I/O; a folder, a missing or unreadable file is an error.
std::optional<std::vector<std::uint8_t>> ReadPictureFile(const fs::path& path, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        *error = path.string() + " is not a readable file";
        return std::nullopt;
    }
    // The size is checked before the buffer is allocated, so an oversized file costs no memory; a
    // file of exactly the limit is accepted. On an error file_size returns the largest possible
    // value, which is why `ec` is tested first to pick the message.
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxMarkerImageBytes) {
        *error = path.string() + (ec ? " cannot be read" : " is too large");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path.string() + " cannot be opened: " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank or failed during the read would leave zero bytes at the end of the
    // buffer, so a short count is an error instead of being passed on as a picture.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        *error = path.string() + " cannot be read";
        return std::nullopt;
    }
    return bytes;
}

// The pictures a match run looks at: each --image, a folder standing for its PNG and JPEG files in name order.
std::vector<fs::path> MatchPictures(const std::vector<std::string>& given, bool* batch) {
    std::vector<fs::path> out;
    *batch = given.size() > 1;
    for (const auto& g : given) {
        std::error_code ec;
        // Anything that is not a folder is passed on unchecked, even a path that does not exist.
        // ReadPictureFile reports it later as a failure of that one picture.
        if (!fs::is_directory(g, ec)) {
            out.emplace_back(g);
            continue;
        }
        *batch = true;
        std::vector<fs::path> inside;
        // Subfolders are not searched. A folder that cannot be listed adds no pictures instead of
        // throwing at this point.
        for (const auto& entry : fs::directory_iterator(g, ec)) {
            std::string extension = entry.path().extension().string();
            // Lower-casing makes "A.JPG" count as a JPEG. The cast to unsigned char is needed
            // because std::tolower is undefined for negative values, which a plain char can hold.
            for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (extension == ".jpg" || extension == ".jpeg" || extension == ".png") inside.push_back(entry.path());
        }
        // Directory order is unspecified, so sorting keeps the output the same from run to run.
        // Each folder is sorted by itself, and the order of the --image arguments is kept.
        std::sort(inside.begin(), inside.end());
        out.insert(out.end(), inside.begin(), inside.end());
    }
    return out;
}

}  // namespace

int Match(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    const auto given = p.Values("--image");
    if (given.empty()) {
        err << "orbisto-server match: --image F is required\n" << HelpPointer("match");
        return kUsage;
    }
    bool batch = false;
    const auto pictures = MatchPictures(given, &batch);
    std::string error;
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    // File arguments are always added to the list, so it can be empty only when the arguments were
    // folders without pictures; the first of them is named in the message.
    if (pictures.empty()) {
        err << "orbisto-server match: no PNG or JPEG picture in " << given.front() << "\n";
        return kFailed;
    }
    recognition::RecognitionIndex index;
    if (!store->ForEachMarkerFeatures(
            [&](const MarkerRecord& m, recognition::FeatureSet&& f) {
                index.Add({m.uid, m.name, m.image_file}, std::move(f));
            },
            &error)) {
        err << "orbisto-server match: " << error << "\n";
        return kFailed;
    }
    // The index is filled completely, then built once, then queried for each picture. The features
    // were moved into it, so no second copy of them is held here.
    index.Build();
    int failed = 0;
    int found = 0;
    for (const auto& picture : pictures) {
        const auto bytes = ReadPictureFile(picture, &error);
        // For an unreadable picture the default result is only a placeholder: the test below looks
        // at `bytes` first and takes the reason from `error`.
        const auto result = bytes ? index.Query(*bytes) : recognition::QueryResult{};
        if (!bytes || result.error != recognition::QueryError::None) {
            ++failed;
            const std::string why = bytes ? result.message : error;
            if (batch) {
                out << picture.string() << "\tfailed: " << why << "\n";
            } else {
                // ReadPictureFile puts the path in its own message, while the query's message does
                // not have it, so the path is added only in the second case.
                err << "orbisto-server match: " << (bytes ? picture.string() + ": " : std::string()) << why << "\n";
            }
            continue;
        }
        found += result.matches.empty() ? 0 : 1;
        // A batch gives one line per picture: the path, then uid and name for each match, or
        // "none", all separated by tabs. A single picture gives one line per match without the
        // path.
        if (batch) out << picture.string();
        for (const auto& match : result.matches) {
            const auto& t = index.Target(match.target);
            out << (batch ? "\t" : "") << t.uid << "\t" << t.name << (batch ? "" : "\n");
        }
        if (batch) {
            out << (result.matches.empty() ? "\tnone\n" : "\n");
        } else if (result.matches.empty()) {
            err << "no registered marker found in " << picture.string() << "\n";
        }
    }
    if (batch) {
        // With 10 pictures, 6 with a marker and 1 failed, 3 are reported as without. A picture is
        // counted as found once, however many markers it shows.
        err << pictures.size() << " pictures: " << found << " with a marker, "
            << pictures.size() - static_cast<std::size_t>(found + failed) << " without, " << failed << " failed\n";
    }
    // Finding no marker is a valid answer and gives kOk; only pictures that could not be read or
    // queried make the status kFailed.
    return failed == 0 ? kOk : kFailed;
}

}  // namespace orbisto::server::commands
