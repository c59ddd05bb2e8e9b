#pragma once
// The video sender's periodic quality summary.

#include <cstdint>
#include <vector>

#include "ravlon_stream/stream.hpp"

namespace ravlon_stream::videostrom {

// What the video sender counts.
struct VideoStats {
    std::uint64_t frames = 0;
    std::vector<std::uint32_t> kbps_samples;
    std::uint64_t keyframes = 0;
};

// Info "videokvalitet" with sida, slut, rutor, kbps_median, kbps_p10,
// nyckelbilder, ombyggnader, skarpningar, skarm_pixlar.
void log_video_quality(const stream::StreamShared& shared, const VideoStats& stats, bool end);

}  // namespace ravlon_stream::videostrom
