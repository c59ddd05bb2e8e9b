#include "styrloop/reglering.hpp"

namespace ravlon_guest::styrloop {

RegulatedStream::RegulatedStream(std::shared_ptr<ravlon_stream::stream::StreamShared> shared, std::uint32_t start_kbps,
                                 bool inherited, proto::Quality preset, Instant now)
    : shared_(std::move(shared)), regulation_(shared_, start_kbps, inherited, preset, now) {}

void RegulatedStream::want_keyframe() { shared_->keyframe_wanted.store(true); }

// The loop has already asked for a keyframe before a resume; the flag itself
// is a plain store, read by the capture thread.
void RegulatedStream::set_paused(bool paused) { shared_->paused.store(paused); }

void RegulatedStream::set_monitor(std::uint32_t monitor) {
    ravlon_stream::stream::select_monitor(shared_.get(), monitor);
}

void RegulatedStream::set_quality(proto::Quality preset, Instant now) { regulation_.set_quality(preset, now); }

void RegulatedStream::video_delay(std::uint32_t queue_ms, Instant now) { regulation_.video_delay(queue_ms, now); }

void RegulatedStream::video_loss(std::uint16_t promille, std::uint16_t olagad_promille, Instant now) {
    regulation_.video_loss(promille, olagad_promille, now);
}

}  // namespace ravlon_guest::styrloop
