#include "ravlon_stream/videostrom.hpp"

#include <gtest/gtest.h>

namespace videostrom = ravlon_stream::videostrom;

namespace {

TEST(BitrateHistory, ThinsItselfAtTheCap) {
    videostrom::VideoStats stats;
    for (std::uint32_t i = 0; i < videostrom::kMaxSamples; ++i) videostrom::add_sample(stats, i);
    ASSERT_EQ(stats.kbps_samples.size(), videostrom::kMaxSamples);
    // Every other new sample is dropped; the others replace the middle entry.
    struct Row {
        std::uint32_t sample;
        bool kept;
    };
    const Row rows[] = {{90001, false}, {90002, true}, {90003, false}, {90004, true}};
    std::uint32_t middle = 1800;
    for (const auto& row : rows) {
        videostrom::add_sample(stats, row.sample);
        EXPECT_EQ(stats.kbps_samples.size(), videostrom::kMaxSamples) << row.sample;
        EXPECT_EQ(stats.kbps_samples.back() == row.sample, row.kept) << row.sample;
        if (row.kept) {
            // The old middle entry is gone, its neighbour moved in.
            EXPECT_EQ(stats.kbps_samples[1800], ++middle) << row.sample;
        }
    }
}

}  // namespace
