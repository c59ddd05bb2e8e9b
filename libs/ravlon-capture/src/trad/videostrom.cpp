// The capture thread's H.264 path: a fixed 33 ms pace, every new picture
// encoded and handed to the video sender, with the encoder rebuilt to follow
// the wanted bitrate, keyframes forced and checked, one sharper picture on a
// still screen, and the fall-back to tiles.
#include <algorithm>
#include <deque>

#include <ravlon_grund/log.hpp>

#include "trad/trad.hpp"

namespace ravlon_capture::stream {
namespace {

constexpr const char* kTarget = "ravlon_stream::videostrom";
using ravlon_grund::log::field;
using ravlon_stream::stream::Fas;
namespace mf = ravlon_video::mf;
using namespace std::chrono_literals;

class OpenH264 final : public VideoEncoder {
public:
    explicit OpenH264(mf::H264Encoder e) : encoder_(std::move(e)) {}
    std::uint32_t kbps() const override { return encoder_.kbps(); }
    bool hardware() const override { return encoder_.hardware(); }
    mf::VideoResult<std::optional<mf::EncodedFrame>> encode(const mf::EncoderInput& input, bool force) override {
        return mf::encode_frame(encoder_, input, force);
    }

private:
    mf::H264Encoder encoder_;
};

// The sharpening bitrate: three times the target, within 6000..20000.
std::uint32_t sharpening_kbps(std::uint32_t target) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::uint64_t{target} * 3, 6000, 20000));
}

}  // namespace

bool VideoEncoder::has_idr_and_sps(const mf::EncodedFrame& frame) const { return mf::has_idr_and_sps(frame.data); }

mf::EncoderSettings encoder_settings(std::uint32_t kbps) {
    mf::EncoderSettings s;
    s.fps = 30;
    s.kbps = kbps;
    s.quality_vs_speed = 0;
    s.quality = 70;
    s.rate_mode = mf::RateControlMode::Cbr;
    s.high_profile = true;
    return s;
}

EncoderBuilder openh264_builder() {
    return [](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) -> mf::VideoResult<std::unique_ptr<VideoEncoder>> {
        auto e = mf::new_h264_encoder(w, h, encoder_settings(kbps));
        if (!e) return tl::unexpected(e.error());
        return std::unique_ptr<VideoEncoder>(std::make_unique<OpenH264>(std::move(*e)));
    };
}

bool rebuild_wanted(std::uint32_t e, std::uint32_t t, std::uint64_t outflow_kbps, Clock::duration since_built,
                    std::optional<Clock::duration> since_down_step) {
    const float ratio = static_cast<float>(t) / static_cast<float>(std::max(e, 1U));
    if (ratio <= 0.75F) return since_built >= 1s && outflow_kbps > t;
    if (since_built < 3s) return false;
    if (since_down_step && *since_down_step < 15s) return false;
    return (e < 2000 ? ratio >= 1.5F : ratio >= 1.3F) || (t >= 10000 && e < t);
}

namespace detail {
namespace {

// The path's state, new at every entry.
struct H264State {
    Clock::time_point deadline, built_at, last_frame;
    std::deque<std::pair<Clock::time_point, std::size_t>> history;  // frames handed over in the last second
    std::optional<Clock::time_point> down_step;
    bool keyframe_pending = true;
    bool keyframe_after_rebuild = false;
    std::uint32_t misses = 0, keyframe_rebuilds = 0;
    bool no_sharpening = true;
    bool rebuilt_after_error = false;
    std::unique_ptr<VideoEncoder> sharpener;
};

}  // namespace

Ending CaptureThread::h264_path(capture::FrameSource& cap) {
    const std::uint32_t w = cap.width() & ~1U, h = cap.height() & ~1U;
    const std::uint64_t old = shared_->screen_pixels.exchange(std::uint64_t{w} * h);
    if (old == 0 && !shared_->inherited_bitrate.load()) {
        const std::uint64_t c = std::clamp<std::uint64_t>(std::uint64_t{w} * h * 2500 / 2073600, 2500, 6000);
        ravlon_stream::stream::fetch_max(shared_->target_kbps, static_cast<std::uint32_t>(c));
    }
    if (!encoder_ || encoder_width_ != w || encoder_height_ != h) {
        const std::uint32_t t0 = shared_->target_kbps.load();
        auto built = args_.build_encoder(w, h, t0);
        if (!built) {
            LOG_WARN(kTarget, "H.264-kodaren gick inte att bygga, skickar kakel", field("fel", built.error()));
            return Ending::FallBack;
        }
        encoder_ = std::move(*built);
        encoder_width_ = w;
        encoder_height_ = h;
        LOG_INFO(kTarget, "H.264-kodaren igång", field("bredd", w), field("hojd", h), field("kbps", t0),
                 field("grafikkort", encoder_->hardware()));
    }
    H264State s;
    s.deadline = s.built_at = s.last_frame = now();
    CursorTracker tracker = new_cursor_tracker(now());

    // Hands one frame over, blocking; its capture time never goes backwards,
    // so that no two access units share a timestamp. false: end the thread.
    auto hand_over = [&](mf::EncodedFrame frame, Clock::time_point captured) {
        auto time = std::chrono::duration_cast<std::chrono::nanoseconds>(captured - start_);
        if (last_video_time_.count() >= 0 && time <= last_video_time_) time = last_video_time_ + 1ms;
        last_video_time_ = time;
        phase(Fas::Lamnar);
        return args_.video->send(VideoItem{std::move(frame), time});
    };
    auto build = [&](std::uint32_t kbps) { return args_.build_encoder(w, h, kbps); };
    auto input_of = [&](const capture::CapturedFrame& f, Clock::time_point captured) {
        return mf::EncoderInput{std::chrono::duration_cast<std::chrono::nanoseconds>(captured - start_), f.pixels,
                                f.pitch, w, h};
    };

    // The one sharpening try of a still period; false: end the thread.
    auto sharpen = [&]() -> bool {
        if (!s.no_sharpening) {
            if (now() - s.last_frame < 800ms) return true;
            s.no_sharpening = true;
        } else {
            return true;
        }
        const std::uint32_t e = encoder_->kbps(), t = shared_->target_kbps.load();
        if (!(e < 8000 && t >= 1500 && e < sharpening_kbps(t) && shared_->queue_ms.load() < 150 &&
              shared_->unrepaired_promille.load() < 10))
            return true;
        const std::uint32_t sk = sharpening_kbps(shared_->target_kbps.load());
        phase(Fas::Bygger);
        if (!s.sharpener || s.sharpener->kbps() != sk) {
            auto b = build(sk);
            if (!b) {
                LOG_DEBUG(kTarget, "skärpningens kodare gick inte att bygga", field("fel", b.error()));
                return true;
            }
            s.sharpener = std::move(*b);
        }
        const auto captured = now();
        auto pic = cap.next_frame(0ms, true);
        if (!pic || !*pic || ((*pic)->width & ~1U) != w || ((*pic)->height & ~1U) != h) return true;
        phase(Fas::Kodar);
        auto out = s.sharpener->encode(input_of(**pic, captured), true);
        if (!out) {
            LOG_DEBUG(kTarget, "skärpningen gick inte att koda", field("fel", out.error()));
            s.sharpener.reset();
            return true;
        }
        if (!*out || !s.sharpener->has_idr_and_sps(**out)) return true;
        LOG_DEBUG(kTarget, "skickar en skarpare bild", field("kbps", sk), field("storlek", (*out)->data.size()));
        shared_->sharpening_count.fetch_add(1, std::memory_order_relaxed);
        if (!hand_over(std::move(**out), captured)) return false;
        encoder_ = std::move(s.sharpener);
        s.built_at = now();
        s.history.clear();
        s.keyframe_after_rebuild = false;
        return true;
    };

    for (;;) {
        if (stopped()) return Ending::EndThread;
        if (must_leave(cap)) return Ending::Leave;
        if (now() < s.deadline) clock_->sleep_until(s.deadline);
        s.deadline = now() + 33ms;
        pointer(cap, tracker);
        s.keyframe_pending |= shared_->keyframe_wanted.exchange(false);
        const std::uint32_t t = shared_->target_kbps.load();
        while (!s.history.empty() && now() - s.history.front().first > 1s) s.history.pop_front();
        std::uint64_t bytes = 0;
        for (const auto& [when, len] : s.history) bytes += len;
        const std::uint64_t outflow = bytes * 8 / 1000;

        phase(Fas::Bygger);
        const std::uint32_t e = encoder_->kbps();
        const auto since_down = s.down_step ? std::optional<Clock::duration>(now() - *s.down_step) : std::nullopt;
        if (rebuild_wanted(e, t, outflow, now() - s.built_at, since_down)) {
            const auto t0 = now();
            if (auto b = build(t); !b) {
                LOG_WARN(kTarget, "kodaren gick inte att bygga om, behåller den gamla", field("fel", b.error()));
            } else {
                LOG_DEBUG(kTarget, "kodaren byggdes om för ny bitrate", field("fran", e), field("till", t),
                          field("utflode_kbps", outflow),
                          field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(now() - t0).count()));
                if (t < e) s.down_step = now();
                encoder_ = std::move(*b);
                shared_->rebuild_count.fetch_add(1, std::memory_order_relaxed);
                s.keyframe_after_rebuild = true;
                s.history.clear();
            }
            s.built_at = now();
        }
        shared_->encoder_kbps = encoder_->kbps();

        phase(Fas::Fangar);
        const auto captured = now();
        auto pic = cap.next_frame(100ms, s.keyframe_pending);
        shared_->capture_us.fetch_add(static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<std::chrono::microseconds>(now() - captured).count()),
                                      std::memory_order_relaxed);
        shared_->capture_count.fetch_add(1, std::memory_order_relaxed);
        if (pic && !*pic) {
            shared_->still_count.fetch_add(1, std::memory_order_relaxed);
            if (!sharpen()) return Ending::EndThread;
            continue;
        }
        if (!pic) {
            log_capture_failure(pic.error(), kTarget);
            return Ending::Leave;
        }
        const capture::CapturedFrame& frame = **pic;
        if ((frame.width & ~1U) != w || (frame.height & ~1U) != h) return Ending::Leave;

        phase(Fas::Kodar);
        const bool forced = s.keyframe_pending || s.keyframe_after_rebuild;
        const auto encode_start = now();
        auto out = encoder_->encode(input_of(frame, captured), forced);
        if (!out) {
            if (s.rebuilt_after_error) {
                LOG_WARN(kTarget, "H.264-kodningen fallerade igen, skickar kakel", field("fel", out.error()));
                return Ending::FallBack;
            }
            LOG_WARN(kTarget, "H.264-kodningen fallerade, bygger om kodaren", field("fel", out.error()));
            auto b = build(encoder_->kbps());
            if (!b) {
                LOG_WARN(kTarget, "kodaren gick inte att bygga om, skickar kakel", field("fel", b.error()));
                return Ending::FallBack;
            }
            encoder_ = std::move(*b);
            s.history.clear();
            s.built_at = now();
            s.rebuilt_after_error = true;
            s.keyframe_pending = true;
            continue;
        }
        if (!*out) continue;
        mf::EncodedFrame& encoded = **out;
        s.history.emplace_back(now(), encoded.data.size());
        s.last_frame = now();
        const bool idr = encoder_->has_idr_and_sps(encoded);
        if (forced && !idr) {
            ++s.misses;
            if (s.misses % 3 == 0) {
                LOG_WARN(kTarget, "kodaren gav ingen användbar nyckelbild, bygger om den", field("missade", s.misses),
                         field("storlek", encoded.data.size()), field("markt_nyckel", encoded.keyframe));
                if (s.keyframe_rebuilds >= 2) {
                    LOG_WARN(kTarget, "kodaren ger inga nyckelbilder, skickar kakel");
                    return Ending::FallBack;
                }
                auto b = build(encoder_->kbps());
                if (!b) {
                    LOG_WARN(kTarget, "kodaren gick inte att bygga om, skickar kakel", field("fel", b.error()));
                    return Ending::FallBack;
                }
                ++s.keyframe_rebuilds;
                encoder_ = std::move(*b);
                s.built_at = now();
            }
        } else if (idr) {
            s.misses = 0;
            s.keyframe_rebuilds = 0;
        }
        shared_->encode_us.fetch_add(static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::microseconds>(now() - encode_start).count()),
                                     std::memory_order_relaxed);
        shared_->encode_count.fetch_add(1, std::memory_order_relaxed);
        if (!hand_over(std::move(encoded), captured)) return Ending::EndThread;
        s.keyframe_pending = s.keyframe_pending && !idr;
        s.keyframe_after_rebuild = s.keyframe_after_rebuild && !idr;
        s.no_sharpening = false;
        s.rebuilt_after_error = false;
    }
}

}  // namespace detail
}  // namespace ravlon_capture::stream
