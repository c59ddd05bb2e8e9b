/*
 * Keeps per-stream video statistics: a bounded list of kbps samples, and a log line with frames,
 * keyframes and quality counters.
 */
#include "ravlon_stream/videostrom.hpp"

#include "ravlon_grund/log.hpp"

#include "ravlon_stream/kvalitet.hpp"

namespace ravlon_stream::videostrom {

void add_sample(VideoStats& stats, std::uint32_t kbps) {
    auto& samples = stats.kbps_samples;
    // Until the list holds kMaxSamples, each sample is appended.
    if (samples.size() < kMaxSamples) {
        samples.push_back(kbps);
        return;
    }
    const bool was_set = stats.thinning;
    // Once full, calls alternate: one sample is dropped, the next replaces the middle entry
    // (removed) by being appended, so the size stays at kMaxSamples while older history thins out.
    stats.thinning = !stats.thinning;
    if (!was_set) return;
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2));
    samples.push_back(kbps);
}

void log_video_quality(const stream::StreamShared& shared, const VideoStats& stats, bool end) {
    namespace rlog = ravlon_grund::log;
    // The median and 10th percentile come from kvalitet::percentile over the kept samples; `end`
    // marks the final summary.
    LOG_INFO("ravlon_stream::videostrom", "videokvalitet", rlog::field("sida", "kund"), rlog::field("slut", end),
             rlog::field("rutor", stats.frames),
             rlog::field("kbps_median", kvalitet::percentile(stats.kbps_samples, 50)),
             rlog::field("kbps_p10", kvalitet::percentile(stats.kbps_samples, 10)),
             rlog::field("nyckelbilder", stats.keyframes), rlog::field("ombyggnader", shared.rebuild_count.load()),
             rlog::field("skarpningar", shared.sharpening_count.load()),
             rlog::field("skarm_pixlar", shared.screen_pixels.load()));
}

}  // namespace ravlon_stream::videostrom
