// Options of the synthetic camera sequence and their text form ("synthetic:key=value,...").
#pragma once

// Supports:
//  [x] every knob of the synthetic clip: pictures, size, length, motion, blur, noise, light, occlusion,
//      tilt, scale, view angle, seed
//  [x] a script of spans saying which marker is in view when, still or moving, occluded or not
//  [x] the help text that documents all of it (SyntheticHelp)
// Threads: plain values and pure functions.

#include "platform/ar/camera_source.h"
#include "platform/ar/image.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ar {

// Markers are named by letters in scripts: A is the first marker, B the second, ...
inline constexpr int kMaxSyntheticMarkers = 6;
inline constexpr int kMaxSyntheticAhead = 4;

struct SyntheticSpan {
    int marker = -1;         // 0 = A, 1 = B, ...; -1: no marker in view
    std::int64_t begin = 0;  // first frame of the span
    std::int64_t end = 0;    // one past its last frame
    bool still = false;      // the camera holds still for the whole span
    bool occluded = false;   // something covers a corner of the marker
    bool operator==(const SyntheticSpan&) const = default;
};

struct SyntheticOptions {
    // Marker pictures by letter; an empty path (or an index past the end) means a built-in picture.
    std::vector<std::filesystem::path> markerFiles;
    // Pictures given in memory take precedence over markerFiles at the same index.
    std::vector<Image> markers;
    std::filesystem::path backgroundFile;  // empty: a built-in texture
    FrameSize size{640, 480};
    // Length of the clip; unset: 300 frames, or the end of the script. With a script, frames past
    // its last span show no marker.
    std::optional<std::int64_t> frames;
    double speed = 5.0;  // mean speed of the marker centre, px per frame
    std::uint64_t seed = 1;
    double blur = 0.3;        // motion blur length as a share of each frame's motion (exposure)
    double noise = 2.0;       // sensor noise, standard deviation in grey levels
    double light = 0.15;      // lighting change, relative amplitude of the brightness swing
    double occlusion = 0.25;  // share of the marker's area an occluder covers in occluded spans
    double tilt = 20.0;       // largest out-of-plane tilt, degrees
    double roll = 10.0;       // largest in-plane turn, degrees
    double scale = 0.5;       // the marker's longer side as a share of the frame height
    double zoom = 0.15;       // relative change of the marker's size along the path
    double fov = 60.0;        // horizontal view angle, degrees
    double fps = 30.0;
    // Frames drawn ahead on the source's own thread (at most kMaxSyntheticAhead); 0 draws each frame
    // when it is asked for, on the caller's thread.
    int ahead = 1;
    std::vector<SyntheticSpan> script;  // empty: DefaultScript(frames)
    bool operator==(const SyntheticOptions&) const = default;
};

// Parses the text after "synthetic:" (may be empty). Returns nullopt and a sentence in `error` for an
// unknown key, a malformed or out-of-range value, or a bad script.
std::optional<SyntheticOptions> ParseSyntheticOptions(std::string_view text, std::string& error);

// Checks options built in code against the ranges the text form allows (the parser's results always
// pass). Returns false and a sentence in `error` for the first value out of range.
bool ValidateSyntheticOptions(const SyntheticOptions& options, std::string& error);

// Parses a script such as "A:0-120/none:120-150/B:150-300:still". Spans must be in order and must not
// overlap; gaps show no marker.
std::optional<std::vector<SyntheticSpan>> ParseSyntheticScript(std::string_view text, std::string& error);

// The clip used when no script is given: marker A moving, then occluded, then out of view, back
// again, then a switch to marker B.
std::vector<SyntheticSpan> DefaultScript(std::int64_t frames);

// The script a set of options plays: its own, or the default one.
std::vector<SyntheticSpan> EffectiveScript(const SyntheticOptions& options);
// One past the last frame the options produce.
std::int64_t EffectiveFrameCount(const SyntheticOptions& options);

// Help text for "synthetic:" sources, for a program's --help.
std::string SyntheticHelp();

}  // namespace ar
