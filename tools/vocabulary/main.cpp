// orbisto-vocabulary OUTPUT FOLDER...: trains the recognition vocabulary on the features of every PNG
// and JPEG picture under the folders, as markers are indexed and as frames see them (smaller), and
// writes its stored form. The same photographs give the same file.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "recognition/binary_vocabulary.h"
#include "recognition/feature_extractor.h"

namespace {

namespace fs = std::filesystem;
namespace rec = orbisto::recognition;

constexpr int kBranches = 64;
constexpr int kLeaves = 1024;
constexpr std::uint32_t kSeed = 0x0b15u;
// Enough samples for every leaf to have a few dozen; more only slows the training.
constexpr std::size_t kMaxSamples = 1'500'000;

std::vector<fs::path> Pictures(const std::vector<fs::path>& folders) {
    std::vector<fs::path> out;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            std::string ext = it->path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orbisto-vocabulary OUTPUT FOLDER...\n");
        return 2;
    }
    const std::vector<fs::path> folders(argv + 2, argv + argc);
    const auto pictures = Pictures(folders);
    if (pictures.empty()) {
        std::fprintf(stderr, "orbisto-vocabulary: no PNG or JPEG picture under the folders given\n");
        return 1;
    }
    std::vector<std::uint8_t> sample;
    std::size_t used = 0;
    for (const auto& path : pictures) {
        const auto bytes = ReadFile(path);
        bool any = false;
        // As a marker is indexed, and at two smaller working sizes, as far views of it are seen.
        for (const int size : {480, 320, 200}) {
            rec::ExtractOptions options = rec::MarkerExtractOptions();
            options.max_dimension = size;
            std::string error;
            if (auto f = rec::ExtractFeatures(bytes, options, &error)) {
                sample.insert(sample.end(), f->descriptors.begin(), f->descriptors.end());
                any = any || f->Count() > 0;
            }
        }
        used += any ? 1 : 0;
    }
    std::size_t count = sample.size() / rec::BinaryVocabulary::kBytes;
    if (count > kMaxSamples) {
        // A fixed shuffle keeps the result the same for the same photographs.
        std::vector<std::uint32_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::shuffle(order.begin(), order.end(), std::mt19937(kSeed));
        std::vector<std::uint8_t> kept(kMaxSamples * rec::BinaryVocabulary::kBytes);
        for (std::size_t i = 0; i < kMaxSamples; ++i) {
            std::copy_n(sample.begin() + static_cast<std::ptrdiff_t>(order[i] * rec::BinaryVocabulary::kBytes),
                        rec::BinaryVocabulary::kBytes, kept.begin() + static_cast<std::ptrdiff_t>(i * rec::BinaryVocabulary::kBytes));
        }
        sample.swap(kept);
        count = kMaxSamples;
    }
    std::fprintf(stderr, "orbisto-vocabulary: %zu descriptors from %zu of %zu pictures\n", count, used,
                 pictures.size());
    auto vocabulary = rec::BinaryVocabulary::Train(sample, kBranches, kLeaves, kSeed);
    if (!vocabulary) {
        std::fprintf(stderr, "orbisto-vocabulary: training failed\n");
        return 1;
    }
    const auto out = vocabulary->Serialize();
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) {
        std::fprintf(stderr, "orbisto-vocabulary: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu words, fingerprint %s\n", argv[1], vocabulary->WordCount(), vocabulary->Fingerprint().c_str());
    return 0;
}
