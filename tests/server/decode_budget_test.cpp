// The decoding memory a picture needs, read from its header, and the budget all decodes share.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/service/decode_budget.h"
#include "recognition/image_probe.h"

namespace orbisto::server {
namespace {

using namespace std::chrono_literals;
using recognition::DecodeMemoryEstimate;
using recognition::ProbeImage;

// A failed encode is recorded through EXPECT_TRUE without ending the test, so the caller still
// gets whatever bytes there are.
std::vector<std::uint8_t> Encode(const char* ext, const cv::Mat& picture, const std::vector<int>& params = {}) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(ext, picture, bytes, params));
    return {bytes.begin(), bytes.end()};
}

TEST(DecodeMemory, TheHeaderTellsWhatADecodeHolds) {
    // cv::Mat takes rows before columns: each picture is 800 wide and 600 high, the 480000 pixels
    // counted below.
    cv::Mat colour(600, 800, CV_8UC3), grey(600, 800, CV_8UC1), rgba(600, 800, CV_8UC4), deep(600, 800, CV_16UC1);
    for (cv::Mat* m : {&colour, &grey, &rgba, &deep}) cv::randu(*m, cv::Scalar::all(0), cv::Scalar::all(255));
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        int components;
        int bytes_per_sample;
        bool progressive;
    };
    const std::vector<Case> cases = {
        {"baseline colour JPEG", Encode(".jpg", colour), 3, 1, false},
        {"progressive colour JPEG", Encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 3, 1, true},
        {"progressive grey JPEG", Encode(".jpg", grey, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 1, 1, true},
        {"RGBA PNG", Encode(".png", rgba), 4, 1, false},
        {"16-bit grey PNG", Encode(".png", deep), 1, 2, false},
    };
    const std::uint64_t pixels = 800 * 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto info = ProbeImage(c.bytes);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->components, c.components);
        EXPECT_EQ(info->bytes_per_sample, c.bytes_per_sample);
        EXPECT_EQ(info->progressive, c.progressive);
        // At least the decoded grey picture; a progressive picture also every component's coefficients.
        const std::uint64_t needed = DecodeMemoryEstimate(*info);
        EXPECT_GE(needed, pixels);
        if (c.progressive) {
            // The bound takes two bytes per pixel for each component on top of the grey picture:
            // 480000 + 2 * 480000 * 3 = 3360000 bytes for colour, 1440000 for grey.
            EXPECT_GE(needed, pixels + 2 * pixels * static_cast<std::uint64_t>(c.components));
        }
    }
    const auto baseline = ProbeImage(cases[0].bytes);
    const auto progressive = ProbeImage(cases[1].bytes);
    // The first two cases encode the same colour picture, so only the progressive flag can explain
    // the gap of more than 2400000 bytes. Keep them first in the table; the loop has already
    // asserted that both probes succeed.
    EXPECT_GT(DecodeMemoryEstimate(*progressive), DecodeMemoryEstimate(*baseline) + 5 * pixels);
}

TEST(DecodeBudgetTest, DecodesWaitForEachOtherAndNoneOverdrawsTheBudget) {
    DecodeBudget budget(100);
    DecodeBudget::Refusal why = DecodeBudget::Refusal::None;
    EXPECT_FALSE(budget.Take(101, 0ms, &why));
    EXPECT_EQ(why, DecodeBudget::Refusal::NeverFits) << "a decode larger than the budget never waits";
    {
        auto first = budget.Take(70, 0ms);
        ASSERT_TRUE(first);
        // 70 + 40 would make 110 of 100, so this waits out its 20 ms and reports Busy, not
        // NeverFits: 40 alone would fit.
        EXPECT_FALSE(budget.Take(40, 20ms, &why));
        EXPECT_EQ(why, DecodeBudget::Refusal::Busy);
        // 70 + 30 is exactly the budget and must be granted. This lease is a temporary and ends
        // with the statement; the first one ends with the block.
        EXPECT_TRUE(budget.Take(30, 0ms));
    }
    EXPECT_EQ(budget.InUse(), 0u) << "every lease gives its share back";

    // Many workers at once: the sum held never passes the budget, and each one gets its turn.
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> most{0};
    std::atomic<int> served{0};
    std::vector<std::thread> workers;
    // The eight workers ask for 20, 25 and so on up to 55, together 300, three times the budget,
    // so some have to wait.
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                const std::uint64_t want = 20 + static_cast<std::uint64_t>(i) * 5;
                auto lease = budget.Take(want, 10s);
                // A refused turn is left out of the count and shows up as a total below 160.
                if (!lease) continue;
                const std::uint64_t now = held += want;
                // Raises the maximum without a lock: a failed exchange reloads the value seen, and
                // the loop stops once another worker has recorded as much or more.
                for (std::uint64_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                std::this_thread::sleep_for(100us);
                // Lowered while the lease is still held. After its release another worker could
                // add its share first, and the sum would pass 100 with no overdraft.
                held -= want;
                ++served;
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_LE(most.load(), 100u);
    EXPECT_EQ(served.load(), 8 * 20);
}

}  // namespace
}  // namespace orbisto::server
