#pragma once
// The video sender's periodic quality summary.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ravlon_stream/stream.hpp"

namespace ravlon_stream::videostrom {

// What the video sender counts.
struct VideoStats {
    std::uint64_t frames = 0;
    std::vector<std::uint32_t> kbps_samples;
    std::uint64_t keyframes = 0;
    bool thinning = false;  // flips with every sample taken at the cap
};

// The bitrate history is bounded; once full it thins itself so that it still
// spans the whole stream.
inline constexpr std::size_t kMaxSamples = 3600;

// Below the cap the sample is appended. At the cap the thinning flag flips:
// from clear, the sample is dropped; from set, the middle entry (count / 2)
// goes and the sample is appended.
void add_sample(VideoStats& stats, std::uint32_t kbps);

// Info "videokvalitet" with sida, slut, rutor, kbps_median, kbps_p10,
// nyckelbilder, ombyggnader, skarpningar, skarm_pixlar.
void log_video_quality(const stream::StreamShared& shared, const VideoStats& stats, bool end);

}  // namespace ravlon_stream::videostrom
