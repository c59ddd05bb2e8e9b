// The capture thread's H.264 path: a fixed 33 ms pace, every new picture
// encoded and handed to the video sender, with the encoder rebuilt to follow
// the wanted bitrate, keyframes forced and checked, one sharper picture on a
// still screen, and the fall-back to tiles.
#include <algorithm>
#include <deque>

#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/system.hpp"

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

std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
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

EncoderBuilder openh264_builder(bool high_profile, std::uint32_t threads) {
    return [high_profile, threads](std::uint32_t w, std::uint32_t h,
                                   std::uint32_t kbps) -> mf::VideoResult<std::unique_ptr<VideoEncoder>> {
        auto settings = encoder_settings(kbps);
        settings.high_profile = high_profile;
        settings.threads = threads;
        // Slices for the processors this process may use, not the machine's.
        settings.processors = ravlon_plattform::system::usable_processors();
        auto e = mf::new_h264_encoder(w, h, settings);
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

// One entry into the H.264 path: its state, and the steps of each pass.
class H264Path {
public:
    H264Path(CaptureThread& t, capture::FrameSource& cap)
        : t_(t), cap_(cap), w_(cap.width() & ~1U), h_(cap.height() & ~1U), tracker_(new_cursor_tracker(t.now())) {}

    Ending run() {
        if (!enter()) return Ending::FallBack;
        for (;;) {
            if (t_.stopped()) return Ending::EndThread;
            if (t_.must_leave(cap_)) return Ending::Leave;
            if (auto ending = pass()) return *ending;
        }
    }

private:
    // The encoder for this size, and the start bitrate of a new stream.
    bool enter() {
        auto& shared = *t_.shared_;
        const std::uint64_t old = shared.screen_pixels.exchange(std::uint64_t{w_} * h_);
        if (old == 0 && !shared.inherited_bitrate.load()) {
            // In 64 bits: 3840 × 2160 × 2500 does not fit in 32.
            const std::uint64_t c = std::clamp<std::uint64_t>(std::uint64_t{w_} * h_ * 2500 / 2073600, 2500, 6000);
            ravlon_stream::stream::fetch_max(shared.target_kbps, static_cast<std::uint32_t>(c));
        }
        if (!t_.encoder_ || t_.encoder_width_ != w_ || t_.encoder_height_ != h_) {
            const std::uint32_t t0 = shared.target_kbps.load();
            auto built = build(t0);
            if (!built) {
                LOG_WARN(kTarget, "H.264-kodaren gick inte att bygga, skickar kakel", field("fel", built.error()));
                return false;
            }
            t_.encoder_ = std::move(*built);
            t_.encoder_width_ = w_;
            t_.encoder_height_ = h_;
            LOG_INFO(kTarget, "H.264-kodaren igång", field("bredd", w_), field("hojd", h_), field("kbps", t0),
                     field("grafikkort", t_.encoder_->hardware()));
        }
        deadline_ = built_at_ = last_frame_ = t_.now();
        return true;
    }

    // One pass; an ending, or none to go on.
    std::optional<Ending> pass() {
        auto& shared = *t_.shared_;
        if (t_.now() < deadline_) t_.sleep_until(deadline_);
        deadline_ = t_.now() + 33ms;
        t_.pointer(cap_, tracker_);
        keyframe_pending_ |= shared.keyframe_wanted.exchange(false);
        const std::uint32_t target = shared.target_kbps.load();
        t_.phase(Fas::Bygger);
        rebuild_if_due(target, outflow_kbps());
        shared.encoder_kbps = t_.encoder_->kbps();

        t_.phase(Fas::Fangar);
        const auto captured = t_.now();
        auto pic = cap_.next_frame(100ms, keyframe_pending_ || picture_owed_);
        shared.capture_us.fetch_add(micros(t_.now() - captured), std::memory_order_relaxed);
        shared.capture_count.fetch_add(1, std::memory_order_relaxed);
        if (pic && !*pic) {
            shared.still_count.fetch_add(1, std::memory_order_relaxed);
            if (!sharpen()) return Ending::EndThread;
            return std::nullopt;
        }
        if (!pic) {
            t_.log_capture_failure(pic.error(), kTarget);
            return Ending::Leave;
        }
        // A new size: the next entry builds the encoder for it.
        if (((*pic)->width & ~1U) != w_ || ((*pic)->height & ~1U) != h_) return Ending::Leave;
        return encode(**pic, captured);
    }

    std::uint64_t outflow_kbps() {
        const auto now = t_.now();
        while (!history_.empty() && now - history_.front().first > 1s) history_.pop_front();
        std::uint64_t bytes = 0;
        for (const auto& entry : history_) bytes += entry.second;
        return bytes * 8 / 1000;
    }

    void rebuild_if_due(std::uint32_t target, std::uint64_t outflow) {
        const std::uint32_t e = t_.encoder_->kbps();
        const auto now = t_.now();
        const auto since_down = down_step_ ? std::optional<Clock::duration>(now - *down_step_) : std::nullopt;
        if (!rebuild_wanted(e, target, outflow, now - built_at_, since_down)) return;
        if (auto b = build(target); !b) {
            LOG_WARN(kTarget, "kodaren gick inte att bygga om, behåller den gamla", field("fel", b.error()));
        } else {
            LOG_DEBUG(kTarget, "kodaren byggdes om för ny bitrate", field("fran", e), field("till", target),
                      field("utflode_kbps", outflow),
                      field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(t_.now() - now).count()));
            if (target < e) down_step_ = t_.now();
            t_.encoder_ = std::move(*b);
            t_.shared_->rebuild_count.fetch_add(1, std::memory_order_relaxed);
            keyframe_after_rebuild_ = true;
            history_.clear();
        }
        // A failed rebuild waits for the same spacing before the next try.
        built_at_ = t_.now();
    }

    std::optional<Ending> encode(const capture::CapturedFrame& frame, Clock::time_point captured) {
        t_.phase(Fas::Kodar);
        const bool forced = keyframe_pending_ || keyframe_after_rebuild_;
        const auto encode_start = t_.now();
        // The encoder keeps the last picture it was given; it needs only the
        // changed areas, unless a picture went past it since.
        changed_.clear();
        for (const Rect& r : frame.rects) changed_.push_back(mf::ChangedArea{r.x, r.y, r.width, r.height});
        auto input = input_of(frame, captured);
        if (!missed_picture_) input.changed = changed_;
        missed_picture_ = false;
        auto out = t_.encoder_->encode(input, forced);
        if (!out) return on_encode_error(out.error());
        // No frame: the rate control skipped the picture. It is given again at the
        // next pass, changed or not, so that the last picture of a change goes out.
        picture_owed_ = !*out;
        if (!*out) return std::nullopt;
        return on_output(std::move(**out), forced, encode_start);
    }

    std::optional<Ending> on_encode_error(const mf::VideoError& err) {
        if (rebuilt_after_error_) {
            LOG_WARN(kTarget, "H.264-kodningen fallerade igen, skickar kakel", field("fel", err));
            return Ending::FallBack;
        }
        LOG_WARN(kTarget, "H.264-kodningen fallerade, bygger om kodaren", field("fel", err));
        auto b = build(t_.encoder_->kbps());
        if (!b) {
            LOG_WARN(kTarget, "kodaren gick inte att bygga om, skickar kakel", field("fel", b.error()));
            return Ending::FallBack;
        }
        t_.encoder_ = std::move(*b);
        history_.clear();
        built_at_ = t_.now();
        rebuilt_after_error_ = true;
        keyframe_pending_ = true;
        return std::nullopt;
    }

    // A forced keyframe that did not come: every third miss rebuilds the
    // encoder, at most twice, and then the path falls back.
    std::optional<Ending> on_keyframe_miss(const mf::EncodedFrame& encoded) {
        ++misses_;
        if (misses_ % 3 != 0) return std::nullopt;
        LOG_WARN(kTarget, "kodaren gav ingen användbar nyckelbild, bygger om den", field("missade", misses_),
                 field("storlek", encoded.data.size()), field("markt_nyckel", encoded.keyframe));
        if (keyframe_rebuilds_ >= 2) {
            LOG_WARN(kTarget, "kodaren ger inga nyckelbilder, skickar kakel");
            return Ending::FallBack;
        }
        auto b = build(t_.encoder_->kbps());
        if (!b) {
            LOG_WARN(kTarget, "kodaren gick inte att bygga om, skickar kakel", field("fel", b.error()));
            return Ending::FallBack;
        }
        ++keyframe_rebuilds_;
        t_.encoder_ = std::move(*b);
        built_at_ = t_.now();
        return std::nullopt;
    }

    std::optional<Ending> on_output(mf::EncodedFrame encoded, bool forced, Clock::time_point encode_start) {
        history_.emplace_back(t_.now(), encoded.data.size());
        last_frame_ = t_.now();
        const bool idr = t_.encoder_->has_idr_and_sps(encoded);
        if (forced && !idr) {
            if (auto ending = on_keyframe_miss(encoded)) return ending;
        } else if (idr) {
            misses_ = 0;
            keyframe_rebuilds_ = 0;
        }
        t_.shared_->encode_us.fetch_add(micros(t_.now() - encode_start), std::memory_order_relaxed);
        t_.shared_->encode_count.fetch_add(1, std::memory_order_relaxed);
        if (!hand_over(std::move(encoded))) return Ending::EndThread;
        // A forced keyframe is asked for again until an IDR with its SPS comes out.
        keyframe_pending_ = keyframe_pending_ && !idr;
        keyframe_after_rebuild_ = keyframe_after_rebuild_ && !idr;
        no_sharpening_ = false;
        rebuilt_after_error_ = false;
        return std::nullopt;
    }

    bool sharpening_allowed() const {
        const auto& shared = *t_.shared_;
        const std::uint32_t e = t_.encoder_->kbps(), target = shared.target_kbps.load();
        return e < 8000 && target >= 1500 && e < sharpening_kbps(target) && shared.queue_ms.load() < 150 &&
               shared.unrepaired_promille.load() < 10;
    }

    // The one sharpening try of a still period; false: end the thread.
    bool sharpen() {
        if (no_sharpening_ || t_.now() - last_frame_ < 800ms) return true;
        no_sharpening_ = true;
        if (!sharpening_allowed()) return true;
        const std::uint32_t kbps = sharpening_kbps(t_.shared_->target_kbps.load());
        t_.phase(Fas::Bygger);
        if (!sharpener_ || sharpener_->kbps() != kbps) {
            auto b = build(kbps);
            if (!b) {
                LOG_DEBUG(kTarget, "skärpningens kodare gick inte att bygga", field("fel", b.error()));
                return true;
            }
            sharpener_ = std::move(*b);
        }
        const auto captured = t_.now();
        auto pic = cap_.next_frame(0ms, true);
        if (!pic || !*pic || ((*pic)->width & ~1U) != w_ || ((*pic)->height & ~1U) != h_) return true;
        // The stream's encoder does not see this picture: its next one is converted whole.
        if (!(*pic)->rects.empty()) missed_picture_ = true;
        t_.phase(Fas::Kodar);
        auto out = sharpener_->encode(input_of(**pic, captured), true);
        if (!out) {
            LOG_DEBUG(kTarget, "skärpningen gick inte att koda", field("fel", out.error()));
            sharpener_.reset();
            return true;
        }
        // No IDR: dropped; the encoder is kept for the next still period.
        if (!*out || !sharpener_->has_idr_and_sps(**out)) return true;
        LOG_DEBUG(kTarget, "skickar en skarpare bild", field("kbps", kbps), field("storlek", (*out)->data.size()));
        t_.shared_->sharpening_count.fetch_add(1, std::memory_order_relaxed);
        if (!hand_over(std::move(**out))) return false;
        // The sharper encoder stays until motion brings the outflow over the target.
        t_.encoder_ = std::move(sharpener_);
        built_at_ = t_.now();
        history_.clear();
        keyframe_after_rebuild_ = false;
        return true;
    }

    // Blocking; a capture time never goes backwards, so that no two access
    // units share a timestamp. false: the video sender is gone.
    bool hand_over(mf::EncodedFrame frame) {
        auto& time = frame.time;
        if (t_.last_video_time_.count() >= 0 && time <= t_.last_video_time_) time = t_.last_video_time_ + 1ms;
        t_.last_video_time_ = time;
        t_.phase(Fas::Lamnar);
        return t_.args_.video->send(std::move(frame));
    }

    mf::VideoResult<std::unique_ptr<VideoEncoder>> build(std::uint32_t kbps) {
        return t_.args_.build_encoder(w_, h_, kbps);
    }

    mf::EncoderInput input_of(const capture::CapturedFrame& f, Clock::time_point captured) const {
        return mf::EncoderInput{std::chrono::duration_cast<std::chrono::nanoseconds>(captured - t_.start_), f.pixels,
                                f.pitch, w_, h_};
    }

    CaptureThread& t_;
    capture::FrameSource& cap_;
    const std::uint32_t w_, h_;
    CursorTracker tracker_;
    Clock::time_point deadline_{}, built_at_{}, last_frame_{};
    std::deque<std::pair<Clock::time_point, std::size_t>> history_;  // handed over in the last second
    std::optional<Clock::time_point> down_step_;
    bool keyframe_pending_ = true;  // the first frame of each entry is a keyframe
    bool keyframe_after_rebuild_ = false;
    std::uint32_t misses_ = 0, keyframe_rebuilds_ = 0;
    bool no_sharpening_ = true;  // a frame must be sent first
    bool rebuilt_after_error_ = false;
    std::unique_ptr<VideoEncoder> sharpener_;
    std::vector<mf::ChangedArea> changed_;
    bool missed_picture_ = false;  // a captured change the stream's encoder was not given
    bool picture_owed_ = false;    // the encoder skipped the last picture it was given
};

Ending CaptureThread::h264_path(capture::FrameSource& cap) { return H264Path(*this, cap).run(); }

}  // namespace detail
}  // namespace ravlon_capture::stream
