// Feature extraction and the recognition query on any bytes: the header probe agrees with the decoded
// picture (the pixel bound relies on it), the features lie inside the working picture, their stored form
// reads back, and a query against a small index answers or refuses without failing.
#include "fuzz/fuzz_check.h"
#include "recognition/feature_extractor.h"
#include "recognition/feature_set.h"
#include "recognition/image_probe.h"
#include "recognition/recognition_index.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace {

// A picture with corners and texture, so that the index has features to match against.
std::vector<std::uint8_t> MarkerPicture() {
    cv::Mat picture(240, 320, CV_8UC1, cv::Scalar(128));
    cv::RNG rng(7);
    for (int i = 0; i < 60; ++i) {
        const cv::Point a(rng.uniform(0, 320), rng.uniform(0, 240));
        cv::rectangle(picture, a, a + cv::Point(rng.uniform(5, 40), rng.uniform(5, 40)),
                      cv::Scalar(rng.uniform(0, 255)), cv::FILLED);
    }
    std::vector<std::uint8_t> png;
    cv::imencode(".png", picture, png);
    return png;
}

const orbisto::recognition::RecognitionIndex& Index() {
    static const auto index = [] {
        auto built = std::make_unique<orbisto::recognition::RecognitionIndex>();
        const auto features =
            orbisto::recognition::ExtractFeatures(MarkerPicture(), orbisto::recognition::MarkerExtractOptions(), nullptr);
        FUZZ_CHECK(features && features->Count() > 0);
        built->Add({"u1", "marker", "u1.png"}, *features);
        built->Build();
        return built;
    }();
    return *index;
}

void CheckExtraction(std::span<const std::uint8_t> bytes, const orbisto::recognition::ImageInfo& info,
                     const orbisto::recognition::ExtractOptions& options) {
    std::string error;
    double scale = 0.0;
    const auto features = orbisto::recognition::ExtractFeatures(bytes, options, &error, &scale);
    if (!features) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(features->Consistent());
    FUZZ_CHECK(scale >= 1.0);
    // The decoded picture has the size the probe read from the header.
    FUZZ_CHECK(std::abs(features->image_width * scale - info.width) <= scale + 1.0);
    FUZZ_CHECK(std::abs(features->image_height * scale - info.height) <= scale + 1.0);
    for (const auto& point : features->points) {
        FUZZ_CHECK(point.x >= 0 && point.y >= 0 && point.x <= features->image_width &&
                   point.y <= features->image_height);
    }
    const auto points = orbisto::recognition::DeserializePoints(orbisto::recognition::SerializePoints(features->points));
    FUZZ_CHECK(points && points->size() == features->points.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::setNumThreads(1);
    Index();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // Stored point lists are read back from the database: any bytes either read or are refused.
    (void)orbisto::recognition::DeserializePoints(bytes);

    const auto info = orbisto::recognition::ProbeImage(bytes);
    if (!info) {
        FUZZ_CHECK(!orbisto::recognition::ExtractFeatures(bytes, orbisto::recognition::QueryExtractOptions(), nullptr));
        return 0;
    }
    FUZZ_CHECK(info->width > 0 && info->height > 0);
    const auto marker = orbisto::recognition::MarkerExtractOptions();
    const auto query = orbisto::recognition::QueryExtractOptions();
    CheckExtraction(bytes, *info, marker);
    CheckExtraction(bytes, *info, query);
    const orbisto::recognition::QueryResult result = Index().Query(bytes);
    FUZZ_CHECK((result.error == orbisto::recognition::QueryError::None) == result.message.empty());
    for (const auto& match : result.matches) FUZZ_CHECK(match.target < Index().Size());
    return 0;
}
