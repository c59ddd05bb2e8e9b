/*
 * Regulates one stream from the technician's reports. A delay report moves the bitrate by back-off
 * or ramp-up, feeds a three-sample median that steps the frame rate, and at most every three
 * seconds nudges the quality factor. A loss report moves only the bitrate. The free functions are
 * pure steps over BitrateControl and QosState; Reglering holds those structs under separate
 * mutexes, taken one after another, and publishes target_kbps, frame_interval_ms and photo_quality
 * into StreamShared. measure_throughput is the tile sender's estimator; it writes the shared
 * throughput once per whole-second window.
 */
#include "ravlon_stream/qos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ravlon_grund/log.hpp"

#include "ravlon_stream/kvalitet.hpp"

namespace ravlon_stream::qos {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Levels above 2 read as 2, so indexing kFpsCap and kBaseQuality stays in range.
std::uint8_t level_index(std::uint8_t level) { return std::min<std::uint8_t>(level, 2); }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out = 0;
    // Saturates at the u32 maximum instead of wrapping, so a large step can never turn into a
    // small value.
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint32_t>::max() : out;
}

// A non-negative float to u32, saturating; negative and NaN give 0.
std::uint32_t to_u32(float v) {
    // The negated test also catches NaN, since every comparison with NaN is false.
    if (!(v > 0.0F)) return 0;
    // 2^32 is the first float past the u32 range; everything from there saturates, and smaller
    // values truncate toward zero.
    if (v >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::uint64_t to_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Truncates: 2.9 s counts as 2. The 1 s throughput window, the 3 s factor step and the 10 s log
// repeat all use this.
std::int64_t whole_seconds(Clock::duration d) { return duration_cast<seconds>(d).count(); }

}  // namespace

// Sharp 6, Balanced 8, Smooth 10.
std::uint32_t fps_floor(std::uint8_t level) { return 2U * level_index(level) + 6U; }

bool is_recent(const std::optional<Clock::time_point>& last_report, Clock::time_point now) {
    // Strictly under 5 s, so a report exactly 5 s old is stale.
    return last_report.has_value() && now - *last_report < seconds(5);
}

std::uint32_t target_fps(const QosState& state, Clock::time_point now) {
    // Without a recent report the pacing falls back to 30 fps, whatever state.fps holds.
    if (!is_recent(state.last_report, now)) return 30;
    return std::clamp<std::uint32_t>(state.fps, 2, 30);
}

std::uint32_t median_queue_delay(const QosState& state) {
    // Before the first sample the median is 150, and that becomes the first report's "previous".
    if (state.samples.empty()) return 150;
    std::vector<std::uint32_t> sorted(state.samples.begin(), state.samples.end());
    std::sort(sorted.begin(), sorted.end());
    // With two samples this takes the upper one: {40, 80} gives 80.
    return sorted[sorted.size() / 2];
}

void apply_pacing(stream::StreamShared& shared, const QosState& state, Clock::time_point now) {
    // Whole milliseconds of 1000 / fps: 25 fps gives 40 ms, 30 gives 33.
    const std::uint32_t fps = target_fps(state, now);
    // fps is within 2..30, so 1000 / fps is at least 33; the max still keeps the never-0 rule of
    // frame_interval_ms.
    shared.frame_interval_ms.store(std::max<std::uint32_t>(1000 / fps, 1));
    shared.photo_quality.store(kvalitet::tile_quality(state, now));
}

void initial_bitrate_from_pixels(BitrateControl& control, std::uint64_t pixels) {
    // Only the first call that knows the screen size decides. Zero pixels, meaning the H.264 path
    // has not run yet, leaves the decision to a later report. An inherited bitrate arrives with
    // initial_decided already set.
    if (pixels == 0 || control.initial_decided) return;
    control.initial_decided = true;
    // A back-off before the size was known uses up the decision without raising the bitrate.
    if (control.last_back_off.has_value()) return;
    // 2500 kbps per 2073600 pixels, clamped to 2500..6000: 4147200 pixels give 5000 and 1000000
    // give 1205, which is raised to 2500. A product that would overflow takes 6000.
    const std::uint64_t c = pixels > std::numeric_limits<std::uint64_t>::max() / 2500
                                ? 6000
                                : std::clamp<std::uint64_t>(pixels * 2500 / 2073600, 2500, 6000);
    // Never lowers a higher existing kbps; the result is capped at 10000.
    control.kbps =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(c, control.kbps), kMaxKbps));
}

void back_off(BitrateControl& control, float factor, Clock::time_point now) {
    // At most one back-off per 500 ms. A call inside that window is dropped entirely and stamps
    // nothing.
    if (control.last_back_off.has_value() && now - *control.last_back_off < milliseconds(500)) return;
    // Single precision on purpose: 500 × 0.70 must give 350, not 349.
    const float scaled = static_cast<float>(control.kbps) * factor;
    const std::uint32_t kbps = to_u32(scaled);
    // The result never goes below 300: 350 × 0.75 = 262 becomes 300.
    control.kbps = kbps <= kMinKbps ? kMinKbps : kbps;
    control.last_back_off = now;
    // Stamping last_change makes ramp_up wait a full second after any back-off.
    control.last_change = now;
}

void ramp_up(BitrateControl& control, Clock::time_point now) {
    if (control.last_change.has_value() && now - *control.last_change < seconds(1)) return;
    // The step is 5 % of kbps but at least 100: 1000 kbps gains 100 and 4000 gains 200. The result
    // is capped at 10000.
    const std::uint32_t step = std::max<std::uint32_t>(control.kbps / 20, 100);
    control.kbps = std::min(saturating_add(control.kbps, step), kMaxKbps);
    control.last_change = now;
}

void step_fps(QosState& state, std::uint32_t m, std::uint32_t previous) {
    const std::uint32_t cap = kFpsCap[level_index(state.level)];
    const std::uint32_t floor = fps_floor(state.level);
    const std::uint32_t fps = state.fps;
    std::uint32_t next = fps;
    // Below 50 ms each report adds 1 up to the cap. Every third low report in a row adds 5
    // instead: at Sharp, fps 15 becomes 20.
    if (m < 50) {
        state.streak += 1;
        if (state.streak >= 3) {
            state.streak = 0;
            next = saturating_add(fps, 5);  // the third low report ignores the cap
        } else {
            next = fps < cap ? fps + 1 : fps;
        }
        next = std::max(next, floor);
    } else {
        state.streak = 0;
        if (m < 100) {
            // From 50 to 99 ms, fps gains 1 only when the median fell and fps is under the cap.
            next = std::max(m < previous && fps < cap ? fps + 1 : fps, floor);
        } else if (m < 150) {
            // From 100 to 149 ms, fps holds but is lifted to the floor.
            next = std::max(fps, floor);
        } else {
            // Single precision, as the console's side expects: fps 21 at 210 ms gives 15.
            const float ratio = static_cast<float>(m) / 150.0F;
            const std::uint32_t scaled = to_u32(std::ceil(static_cast<float>(fps) / ratio));
            // Below 300 ms the floor is a minimum. From 300 ms on it becomes a ceiling: fps 20 at
            // 300 ms gives ceil(15) = 15, then min(15, 6) = 6 at Sharp.
            next = m < 300 ? std::max(scaled, floor) : std::min(scaled, floor);
        }
    }
    // The final clamp to 2..30 also bounds the jump of 5.
    state.fps = std::clamp<std::uint32_t>(next, 2, 30);
}

void measure_throughput(ThroughputMeter& meter, stream::StreamShared& shared, std::uint64_t buffered,
                        std::uint64_t sent, Clock::time_point now) {
    std::uint64_t before = 0;
    // Drained bytes = previous buffered + sent − buffered now. Last 10000, sent 5000 and now 12000
    // give 3000. A buffer that grew by more than was sent counts 0.
    const bool overflow = __builtin_add_overflow(meter.last_buffered, sent, &before);
    const std::uint64_t drained =
        overflow ? std::numeric_limits<std::uint64_t>::max() - buffered : (before > buffered ? before - buffered : 0);
    meter.drained_total += drained;
    // Bytes and time count as busy only when the queue was non-empty at the previous feed, so the
    // busy rate measures how fast a backlogged channel drains.
    if (meter.last_buffered != 0) {
        // A clock that did not advance adds no busy time.
        if (now > meter.last_feed) meter.busy_time += now - meter.last_feed;
        meter.drained_busy += drained;
    }
    meter.last_buffered = buffered;
    meter.last_feed = now;
    // Samples accumulate until a whole second has passed since the window start.
    if (whole_seconds(now - meter.window_start) < 1) return;

    const std::uint64_t old = shared.throughput.load(std::memory_order_relaxed);
    // With at least 20 ms of busy time, the estimate is averaged with the previous one: 100000 and
    // a rate of 200000 give 150000. The first estimate is taken as is.
    if (meter.busy_time >= milliseconds(20)) {
        const double busy_s = std::chrono::duration<double>(meter.busy_time).count();
        const std::uint64_t rate = to_u64(static_cast<double>(meter.drained_busy) / busy_s);
        // The mean without overflow.
        const std::uint64_t mean = old / 2 + rate / 2 + (old & rate & 1);
        shared.throughput.store(old != 0 ? mean : rate);
    } else {
        // With little busy time, twice the window's mean drain rate can only raise the stored
        // figure, never lower it.
        const double window_s = std::chrono::duration<double>(now - meter.window_start).count();
        const std::uint64_t rate = to_u64(static_cast<double>(meter.drained_total) * 2.0 / window_s);
        shared.throughput.store(std::max(old, rate));
    }
    meter.drained_total = 0;
    meter.drained_busy = 0;
    meter.busy_time = Clock::duration{0};
    meter.window_start = now;
}

Reglering::Reglering(std::shared_ptr<stream::StreamShared> shared, std::uint32_t start_kbps, bool inherited,
                     ravlon_proto::proto::Quality preset, Clock::time_point now)
    : shared_(std::move(shared)) {
    bitrate_.kbps = start_kbps;
    // When the bitrate is inherited, the initial decision counts as made, so the screen size never
    // raises it.
    bitrate_.initial_decided = inherited;
    qos_.factor_time = now;
    qos_.level = level_index(static_cast<std::uint8_t>(preset));
    // Publishes the start bitrate and pacing before any report. With no report that is 30 fps (33
    // ms) and the preset's base quality.
    shared_->target_kbps.store(start_kbps);
    apply_pacing(*shared_, qos_, now);
}

// The lock holds qos_lock_ for as long as the caller keeps it.
std::unique_lock<std::mutex> expect_qos_lock(const Reglering& r) { return std::unique_lock(r.qos_lock_); }

BitrateControl Reglering::bitrate() const {
    std::lock_guard lock(bitrate_lock_);
    return bitrate_;
}

QosState Reglering::qos() const {
    auto lock = expect_qos_lock(*this);
    return qos_;
}

void Reglering::video_delay(std::uint32_t queue_ms, Clock::time_point now) {
    stream::StreamShared& shared = *shared_;
    shared.queue_ms.store(queue_ms);
    {
        std::lock_guard lock(bitrate_lock_);
        // The screen size is usually known only after the capture thread's first H.264 picture, so
        // the decision is attempted on every report.
        initial_bitrate_from_pixels(bitrate_, shared.screen_pixels.load());
        // Leave the bitrate alone for 1.5 s after a keyframe: its burst is not congestion.
        // Signed, so that a keyframe stamped after our clock reading also counts as recent.
        const std::uint64_t marker = shared.keyframe_sent_ms.load();
        // keyframe_sent_ms stores 1 + ms, so adding 1 puts both on one scale. A keyframe at 1000
        // ms is stored as 1001; at 2400 ms the gap is 2401 − 1001 = 1400, inside the window.
        const auto since_keyframe =
            static_cast<std::int64_t>(shared.elapsed_ms(now) + 1) - static_cast<std::int64_t>(marker);
        // The window suppresses only back-offs; with a queue under 60 ms, ramp-up still runs.
        const bool keyframe_window = marker != 0 && since_keyframe <= 1499 && queue_ms >= 60;
        if (!keyframe_window) {
            // Over 300 ms multiplies by 0.75, 151 to 300 ms by 0.9, under 60 ms ramps up, and 60
            // to 150 ms holds.
            if (queue_ms > 300) {
                back_off(bitrate_, 0.75F, now);
            } else if (queue_ms > 150) {
                back_off(bitrate_, 0.9F, now);
            } else if (queue_ms < 60) {
                ramp_up(bitrate_, now);
            }
        }
        shared.target_kbps.store(bitrate_.kbps);
    }

    std::uint32_t fps = 0;
    float quality = 0;
    bool regulating = false;
    {
        auto lock = expect_qos_lock(*this);
        // The median before this sample feeds the falling-median test of step_fps.
        const std::uint32_t previous = median_queue_delay(qos_);
        qos_.last_report = now;
        // Only the three newest samples are kept.
        if (qos_.samples.size() >= 3) qos_.samples.pop_front();
        qos_.samples.push_back(queue_ms);
        const std::uint32_t m = median_queue_delay(qos_);
        step_fps(qos_, m, previous);
        if (whole_seconds(now - qos_.factor_time) >= 3) {
            qos_.factor_time = now;
            // The step depends on the median band. Under the 0..1 clamp, a factor of 1 falls to 0
            // after five steps of −0.2, about 15 s of delays of 300 ms or more.
            const float step = m < 50 ? 0.15F : m < 150 ? 0.05F : m < 300 ? -0.1F : -0.2F;
            qos_.factor = std::clamp(qos_.factor + step, 0.0F, 1.0F);
        }
        apply_pacing(shared, qos_, now);
        // These are read under the same lock, so the log line matches what apply_pacing just
        // wrote.
        fps = target_fps(qos_, now);
        quality = kvalitet::tile_quality(qos_, now);
        regulating = is_recent(qos_.last_report, now);
    }

    bool write = false;
    {
        std::lock_guard lock(log_lock_);  // "reglerloggen"
        // A repeat is skipped when the queue is under 500 ms, nothing logged changed and the last
        // line is under 10 s old; a queue of 500 ms or more logs every report.
        const bool same = log_.last_line.has_value() && queue_ms < 500 && fps == log_.fps && quality == log_.quality &&
                          regulating == log_.regulating && whole_seconds(now - *log_.last_line) < 10;
        if (!same) {
            log_.last_line = now;
            log_.fps = fps;
            log_.quality = quality;
            log_.regulating = regulating;
            write = true;
        }
    }
    // Logging happens after every lock is released.
    if (write) {
        namespace rlog = ravlon_grund::log;
        LOG_DEBUG("ravlon_stream", "regleringen justerade bildströmmen", rlog::field("queue_ms", queue_ms),
                  rlog::field("fps", fps), rlog::field("foto", quality), rlog::field("reglerar", regulating));
    }
}

void Reglering::video_loss(std::uint16_t promille, std::uint16_t olagad_promille, Clock::time_point now) {
    stream::StreamShared& shared = *shared_;
    std::lock_guard lock(bitrate_lock_);
    initial_bitrate_from_pixels(bitrate_, shared.screen_pixels.load());
    // Single precision against single-precision thresholds: 50 per mille is not above 0.05.
    const float u = static_cast<float>(olagad_promille) / 1000.0F;
    const float l = static_cast<float>(promille) / 1000.0F;
    const std::uint32_t q = shared.queue_ms.load();
    // 20 per mille unrepaired is 0.02, which multiplies by 0.88; above 50 per mille multiplies by
    // 0.70.
    if (u > 0.05F) {
        back_off(bitrate_, 0.70F, now);
    } else if (u > 0.01F) {
        back_off(bitrate_, 0.88F, now);
    } else if (l > 0.03F && q >= 60) {
        back_off(bitrate_, 0.88F, now);
    } else if (l < 0.01F && q < 60) {
        ramp_up(bitrate_, now);
    }
    shared.target_kbps.store(bitrate_.kbps);
    shared.loss_promille.store(promille);
    shared.unrepaired_promille.store(olagad_promille);
}

void Reglering::set_quality(ravlon_proto::proto::Quality preset, Clock::time_point now) {
    auto lock = expect_qos_lock(*this);
    // Only the level changes; fps, streak and factor are kept. The new cap and floor take effect
    // at the next step_fps, while apply_pacing picks up the new base quality at once.
    qos_.level = level_index(static_cast<std::uint8_t>(preset));
    apply_pacing(*shared_, qos_, now);
}

}  // namespace ravlon_stream::qos
