// Whether a downloaded video file is whole: the check for answers that arrived without a length.
#pragma once

#include <filesystem>
#include <string>

namespace orbisto::media {

// Supports:
//  [x] MP4 and QuickTime (faststart, fragmented or not): the boxes must fill the file exactly, the last one
//      ending at its end, and every sample of the sample table must lie inside the file
//  [x] Matroska and WebM: the top-level elements must fill the file exactly (when their sizes are known)
//  [x] fragmented MP4, Matroska and every other container FFmpeg reads: all packets must be read to a
//      clean end, none short or past the end (for containers without sizes this is the whole check, and
//      a cut exactly at a packet boundary passes it)
//  [ ] decoding: the pictures themselves are not checked (playback reports a damaged stream)
// Threads: any thread; reads only the file. Cost: the headers alone for plain MP4, one pass over the
// packets (no decoding) otherwise.

// Empty when the file is a whole container; otherwise a short reason ("box 3 at byte 1229 is cut short, the
// file has 1236").
std::string WhyVideoFileIsIncomplete(const std::filesystem::path& file);

}  // namespace orbisto::media
