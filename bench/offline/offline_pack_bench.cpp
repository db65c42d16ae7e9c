// Recognition from a 1,000-marker pack on one core, beside the server's index over the same markers (the
// peer, in the same run): CPU time per frame, recall on the real set's check half, pack load, memory.
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_measures.h"
#include "bootstrap/offline/offline_pack.h"
#include "realset/real_set.h"
#include "recognition/feature_extractor.h"
#include "recognition/recognition_index.h"
#include "server/demo_content/marker_art.h"
#include "wire/marker_pack.h"

namespace rec = orbisto::recognition;
namespace rs = orbisto::realset;

using orbisto::bench::Percentile;
using orbisto::bench::ThreadCpuMs;
using orbisto::bench::ResidentMb;

namespace {

// The marker picture as the server puts it in a pack: the tracker's size, JPEG.
std::vector<std::uint8_t> TrackerPicture(const std::vector<std::uint8_t>& png) {
    // Wraps the PNG bytes as a one-row matrix without copying them. The constructor wants a
    // non-const pointer, but decoding only reads.
    const cv::Mat picture = cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8UC1,
                                                 const_cast<std::uint8_t*>(png.data())),
                                         cv::IMREAD_COLOR);
    // A cv::Mat copy shares its pixels, so a picture that is small enough reaches the encoder
    // without being duplicated.
    cv::Mat small = picture;
    const int longest = std::max(picture.cols, picture.rows);
    if (longest > orbisto::wire::kPackPictureSide) {
        // Pictures are shrunk and not enlarged. One twice as long as the limit gets s = 0.5, and
        // both axes use the same factor, which keeps the proportions.
        const double s = static_cast<double>(orbisto::wire::kPackPictureSide) / longest;
        // Area averaging takes all source pixels into account when shrinking, which avoids moire
        // patterns.
        cv::resize(picture, small, cv::Size(), s, s, cv::INTER_AREA);
    }
    std::vector<std::uint8_t> out;
    cv::imencode(".jpg", small, out, {cv::IMWRITE_JPEG_QUALITY, 90});
    return out;
}

}  // namespace

// Builds two recognisers from the same pictures: the server's index in memory, and a pack that
// goes through a file and is loaded back. Every view of the real set is then put to both in turn
// on this thread, followed by the frames without a marker. The printed figures are the result; the
// exit code is 1 only when the photographs, the set, a marker's features or the pack cannot be
// used.
int main(int argc, char** argv) {
    int markers_wanted = 1000;
    std::string pack_path = "/tmp/orbisto-offline-bench.pack";
    int crops = 3;
    // Arguments are read in pairs. Unknown keys are passed over together with their value, and so
    // is a last key that has none.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--markers") markers_wanted = std::stoi(argv[i + 1]);
        if (key == "--pack") pack_path = argv[i + 1];
        if (key == "--crops") crops = std::stoi(argv[i + 1]);
    }
    cv::setNumThreads(1);  // one core, as the goal is stated
    std::string error;
    const auto folder = rs::PhotoFolder(&error);
    if (!folder) {
        std::fprintf(stderr, "no photographs: %s\n", error.c_str());
        return 1;
    }
    rs::Options options;
    options.crops_per_photo = crops;
    const auto set = rs::BuildRealSet(*folder, options, &error);
    if (!set) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The real markers, then synthetic ones up to the pack's size; both sides get the same pictures.
    std::vector<std::vector<std::uint8_t>> pictures;
    // The real markers must come first: the position in `pictures` becomes the uid, and the views
    // refer to their marker by its position in the set.
    for (const auto& m : set->markers) pictures.push_back(m.png);
    // Adds nothing when the real markers already reach the wanted number, and does not drop any of
    // them either.
    for (int d = 0; static_cast<int>(pictures.size()) < markers_wanted; ++d)
        pictures.push_back(orbisto::demo::MakeMarkerPng(d, 640, 480));
    // One vocabulary serves both sides, so the words computed once per marker hold for the index
    // and for the pack.
    const auto vocabulary = rec::BuiltinVocabulary();
    rec::RecognitionIndex server_index({}, vocabulary);
    std::vector<std::vector<std::uint8_t>> entries;
    std::size_t feature_bytes = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        auto features = rec::ExtractFeatures(pictures[i], rec::MarkerExtractOptions(), &error);
        if (!features) {
            std::fprintf(stderr, "marker %zu: %s\n", i, error.c_str());
            return 1;
        }
        std::vector<rec::WordId> words = vocabulary->Words(*features);
        // The index takes the full features and has to be filled before ThinForPack cuts them down
        // and the moves below empty them.
        server_index.Add({std::to_string(i), std::to_string(i), {}}, *features, words);
        orbisto::wire::PackMarker marker;
        marker.uid = std::to_string(i);
        marker.name = "marker " + marker.uid;
        marker.answer = R"({"error":"","response":{"content":{"type":"model","url":null,"data":{"transform":{}}}}})";
        marker.picture_type = "image/jpeg";
        marker.picture = TrackerPicture(pictures[i]);
        // Features and words are thinned in one call, because the pack stores both for the same
        // marker.
        orbisto::wire::ThinForPack(*features, words);
        marker.features = std::move(*features);
        marker.words = std::move(words);
        const auto entry = orbisto::wire::EncodePackEntry(marker);
        // Counts what an entry needs besides its JPEG, for the per-marker figure printed below.
        feature_bytes += entry.size() - marker.picture.size();
        entries.push_back(entry);
    }
    const auto bytes = orbisto::wire::AssemblePack(vocabulary->Serialize(), entries);
    {
        // The inner scope closes the stream, so the whole file is written out before it is loaded.
        std::ofstream out(pack_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::printf("pack: %zu markers (%zu real), %.1f MB, %.1f KB per marker besides the picture\n", pictures.size(),
                set->markers.size(), static_cast<double>(bytes.size()) / 1e6,
                static_cast<double>(feature_bytes) / static_cast<double>(pictures.size()) / 1024.0);

    // Load: read, check and index the file, as the app does at start; five times, the median.
    std::vector<double> load_ms;
    std::shared_ptr<const orbisto::bootstrap::OfflinePack> pack;
    const double rss_before = ResidentMb();
    double rss_after = 0;
    for (int round = 0; round < 5; ++round) {
        // Lets go of the previous pack first, so that two do not fill memory together and the
        // release stays outside the timed span.
        pack.reset();
        const auto start = std::chrono::steady_clock::now();
        pack = orbisto::bootstrap::OfflinePack::Load(pack_path, &error);
        load_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Taken in the first round only; later loads can reuse memory freed by earlier ones and
        // would show too little growth.
        if (round == 0) rss_after = ResidentMb();
        if (!pack) {
            std::fprintf(stderr, "pack refused: %s\n", error.c_str());
            return 1;
        }
    }
    // With five values a share of 0.5 picks index 2, the middle one.
    std::printf("pack load: median %.0f ms (wall, 5 rounds)\n", Percentile(load_ms, 0.5));
    std::printf("memory: the loaded pack holds %.1f MB (index and answers); resident growth on the first load %.1f MB\n",
                static_cast<double>(pack->MemoryBytes()) / 1e6, rss_after - rss_before);
    std::printf("        the server's index over the same markers (800 features each) holds %.1f MB\n",
                static_cast<double>(server_index.MemoryBytes()) / 1e6);

    // Recognition: every view; recall on the check half (odd markers; the even ones were looked at while
    // choosing the pack's feature budget).
    std::vector<double> ours_cpu, peer_cpu;
    int check_views = 0, ours_hits = 0, peer_hits = 0, agree = 0;
    int tuning_views = 0, tuning_ours = 0, tuning_peer = 0;
    for (const rs::View& view : set->views) {
        const std::string want = std::to_string(view.marker);
        // Both recognisers run on this thread and OpenCV is held to one, so the thread's CPU time
        // covers the work of either.
        double start = ThreadCpuMs();
        const auto found = pack->Recognize(view.jpeg);
        ours_cpu.push_back(ThreadCpuMs() - start);
        start = ThreadCpuMs();
        const auto result = server_index.Query(view.jpeg);
        peer_cpu.push_back(ThreadCpuMs() - start);
        // Only the first answer counts; the right marker in second place is a miss.
        const bool ours = !found.empty() && found.front().uid == want;
        // The index answers with its own target handle, which has to be looked up to get the uid.
        const bool peer = !result.matches.empty() && server_index.Target(result.matches.front().target).uid == want;
        // Both timings are already recorded at this point, so the percentiles cover all the views
        // while the recall figures keep the halves apart. Marker 4 goes to the tuning half, marker
        // 7 to the check half.
        if (view.marker % 2 == 0) {
            ++tuning_views;
            tuning_ours += ours;
            tuning_peer += peer;
            continue;
        }
        ++check_views;
        ours_hits += ours;
        peer_hits += peer;
        // Counts the views on which both sides are right or both are not.
        agree += ours == peer;
    }
    int ours_fp = 0, peer_fp = 0;
    // These frames show no marker, so any match at all is a false positive.
    for (const auto& negative : set->negatives) {
        ours_fp += !pack->Recognize(negative.jpeg).empty();
        peer_fp += !server_index.Query(negative.jpeg).matches.empty();
    }
    std::printf("recognition CPU ms per frame, one core: pack p50 %.1f p95 %.1f; server index p50 %.1f p95 %.1f\n",
                Percentile(ours_cpu, 0.5), Percentile(ours_cpu, 0.95), Percentile(peer_cpu, 0.5),
                Percentile(peer_cpu, 0.95));
    // The lower bound of 1 keeps an empty half from dividing by zero; it then prints 0 %.
    std::printf("recall on the check half (%d views): pack %.1f %%, server index %.1f %% (same answer on %d)\n",
                check_views, 100.0 * ours_hits / std::max(1, check_views), 100.0 * peer_hits / std::max(1, check_views),
                agree);
    std::printf("(tuning half, %d views: pack %.1f %%, server index %.1f %%)\n", tuning_views,
                100.0 * tuning_ours / std::max(1, tuning_views), 100.0 * tuning_peer / std::max(1, tuning_views));
    std::printf("marker-free frames with a match: pack %d, server index %d, of %zu\n", ours_fp, peer_fp,
                set->negatives.size());
    return 0;
}
