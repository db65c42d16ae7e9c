// Completeness of a video container, from FFmpeg's sample index or a pass over its packets.
#include "platform/media/container_completeness.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

namespace orbisto::media {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

bool IsMp4Family(const AVFormatContext& format) {
    const std::string_view name =
        format.iformat != nullptr && format.iformat->name != nullptr ? format.iformat->name : "";
    return name.find("mp4") != std::string_view::npos || name.find("mov") != std::string_view::npos;
}

std::string EndsPast(const char* what, int64_t index, unsigned stream, int64_t pos, int64_t size, int64_t fileSize) {
    return std::string(what) + " " + std::to_string(index) + " of stream " + std::to_string(stream) + " (" +
           std::to_string(size) + " bytes at byte " + std::to_string(pos) + ") ends past the end, the file has " +
           std::to_string(fileSize);
}

// An MP4 file is a row of boxes, each announcing its own size: a whole file ends exactly where its last
// box does. This catches a cut anywhere, the tail of the header or of the last fragment included.
std::string CheckTopLevelBoxes(const std::filesystem::path& file, int64_t fileSize) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "it cannot be read";
    int64_t at = 0;
    for (int64_t index = 0; at < fileSize; ++index) {
        const auto cutShort = [&] {
            return "box " + std::to_string(index) + " at byte " + std::to_string(at) + " is cut short, the file has " +
                   std::to_string(fileSize);
        };
        unsigned char header[16];
        const int64_t available = std::min<int64_t>(16, fileSize - at);
        in.seekg(at);
        if (available < 8 || !in.read(reinterpret_cast<char*>(header), available)) return cutShort();
        auto bigEndian = [&header](int from, int count) {
            uint64_t value = 0;
            for (int i = 0; i < count; ++i) value = (value << 8) | header[from + i];
            return value;
        };
        uint64_t boxSize = bigEndian(0, 4);
        if (boxSize == 0) return {};  // the last box runs to the end of the file
        if (boxSize == 1) {
            if (available < 16) return cutShort();
            boxSize = bigEndian(8, 8);
        }
        if (boxSize < 8 || boxSize > static_cast<uint64_t>(fileSize - at)) return cutShort();
        at += static_cast<int64_t>(boxSize);
    }
    return {};
}

// Matroska and WebM: a row of EBML elements (an ID, a size, the data); the segment announces its size
// unless it was written live. Nothing when a size is unknown, so that the packets decide.
std::optional<std::string> CheckTopLevelElements(const std::filesystem::path& file, int64_t fileSize) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "it cannot be read";
    int64_t at = 0;
    // A variable-length number: the count of leading zero bits of the first byte gives its length.
    auto readNumber = [&in, &at, fileSize](bool keepMarker, uint64_t& value, bool& allOnes) {
        if (at >= fileSize) return false;
        in.seekg(at);
        const int first = in.get();
        if (first <= 0) return false;
        int length = 1;
        while (length <= 8 && (first & (0x80 >> (length - 1))) == 0) ++length;
        if (length > 8 || at + length > fileSize) return false;
        const int marker = 0x80 >> (length - 1);
        value = static_cast<uint64_t>(keepMarker ? first : (first & (marker - 1)));
        allOnes = (first & (marker - 1)) == marker - 1;
        for (int i = 1; i < length; ++i) {
            const int next = in.get();
            if (next < 0) return false;
            value = (value << 8) | static_cast<uint64_t>(next);
            allOnes = allOnes && next == 0xFF;
        }
        at += length;
        return true;
    };
    for (int64_t index = 0; at < fileSize; ++index) {
        const int64_t start = at;
        uint64_t id = 0;
        uint64_t size = 0;
        bool unused = false;
        bool unknownSize = false;
        if (!readNumber(true, id, unused) || !readNumber(false, size, unknownSize)) {
            return "element " + std::to_string(index) + " at byte " + std::to_string(start) +
                   " is cut short, the file has " + std::to_string(fileSize);
        }
        if (unknownSize) return std::nullopt;
        if (size > static_cast<uint64_t>(fileSize - at)) {
            return "element " + std::to_string(index) + " at byte " + std::to_string(start) +
                   " is cut short, the file has " + std::to_string(fileSize);
        }
        at += static_cast<int64_t>(size);
    }
    return std::string();
}

bool IsMatroska(const AVFormatContext& format) {
    const std::string_view name =
        format.iformat != nullptr && format.iformat->name != nullptr ? format.iformat->name : "";
    return name.find("matroska") != std::string_view::npos || name.find("webm") != std::string_view::npos;
}

// Plain MP4 lists every sample's place in its header. Nothing when there is no such list (fragments).
std::optional<std::string> CheckSampleTable(AVFormatContext& format, int64_t fileSize) {
    int64_t samples = 0;
    for (unsigned s = 0; s < format.nb_streams; ++s) {
        AVStream* stream = format.streams[s];
        const int count = avformat_index_get_entries_count(stream);
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
            if (entry == nullptr) continue;
            // Compared without adding: the offsets come from the file and may be anything.
            if (entry->pos < 0 || entry->size < 0 || entry->pos > fileSize || entry->size > fileSize - entry->pos) {
                return EndsPast("sample", i, s, entry->pos, entry->size, fileSize);
            }
        }
        samples += count;
    }
    if (samples == 0) return std::nullopt;
    return std::string();
}

std::string ReadAllPackets(AVFormatContext& format, int64_t fileSize) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return "out of memory";
    int64_t count = 0;
    while (true) {
        const int read = av_read_frame(&format, packet.get());
        if (read == AVERROR_EOF) break;
        if (read < 0) return "the packets end in an error: " + ErrorText(read);
        const bool corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        const int64_t pos = packet->pos;  // -1 when the demuxer does not know it
        const int64_t size = packet->size;
        const unsigned stream = static_cast<unsigned>(packet->stream_index);
        av_packet_unref(packet.get());
        if (corrupt)
            return "packet " + std::to_string(count) + " of stream " + std::to_string(stream) + " is cut short";
        if (pos >= 0 && (pos > fileSize || size > fileSize - pos)) {
            return EndsPast("packet", count, stream, pos, size, fileSize);
        }
        ++count;
    }
    if (count == 0) return "it holds no packets";
    return {};
}

}  // namespace

std::string WhyVideoFileIsIncomplete(const std::filesystem::path& file) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });

    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return "it cannot be read: " + ec.message();
    const auto fileSize = static_cast<int64_t>(size);

    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
    if (opened < 0) return "it is not a container that can be opened (" + ErrorText(opened) + ")";
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (format->nb_streams == 0) return "it has no streams";

    if (IsMp4Family(*format)) {
        if (std::string boxes = CheckTopLevelBoxes(file, fileSize); !boxes.empty()) return boxes;
        if (auto verdict = CheckSampleTable(*format, fileSize)) return *verdict;
    }
    if (IsMatroska(*format)) {
        if (auto verdict = CheckTopLevelElements(file, fileSize); verdict && !verdict->empty()) return *verdict;
    }
    return ReadAllPackets(*format, fileSize);
}

}  // namespace orbisto::media
