#pragma once
// Regulation of one stream from the technician's delay and loss reports and the
// quality preset: the H.264 target bitrate, the tile path's frame interval and
// the quality of lossy tiles. Every function takes "now" so that tests drive the
// clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "ravlon_proto/meddelanden.hpp"

#include "ravlon_stream/stream.hpp"

namespace ravlon_stream::qos {

using Clock = stream::Clock;

// The preset level L: 0 Sharp, 1 Balanced, 2 Smooth (the order of the wire's
// Quality). Levels above 2 are read as 2.
inline constexpr std::uint32_t kFpsCap[3] = {15, 20, 24};
inline constexpr std::uint32_t kBaseQuality[3] = {90, 75, 55};
std::uint32_t fps_floor(std::uint8_t level);  // 2L + 6

inline constexpr std::uint32_t kMinKbps = 300;
inline constexpr std::uint32_t kMaxKbps = 10000;

struct BitrateControl {
    std::optional<Clock::time_point> last_change;
    std::optional<Clock::time_point> last_back_off;
    std::uint32_t kbps = 0;
    bool initial_decided = false;
};

struct QosState {
    std::deque<std::uint32_t> samples;  // at most 3, oldest first
    Clock::time_point factor_time{};
    std::optional<Clock::time_point> last_report;
    std::uint32_t fps = 15;
    float factor = 1.0F;
    std::uint32_t streak = 0;
    std::uint8_t level = 0;
};

struct RegulationLogState {
    std::optional<Clock::time_point> last_line;
    std::uint32_t fps = 0;
    float quality = 0;
    bool regulating = false;
};

// Kept by the tile sender.
struct ThroughputMeter {
    explicit ThroughputMeter(Clock::time_point now = Clock::now()) : last_feed(now), window_start(now) {}
    std::uint64_t last_buffered = 0;
    std::uint64_t drained_total = 0;
    std::uint64_t drained_busy = 0;
    Clock::duration busy_time{0};
    Clock::time_point last_feed;
    Clock::time_point window_start;
};

// Pure reads of the regulation state.
bool is_recent(const std::optional<Clock::time_point>& last_report, Clock::time_point now);
std::uint32_t target_fps(const QosState& state, Clock::time_point now);
std::uint32_t median_queue_delay(const QosState& state);

// Writes frame_interval_ms (1000 / fps, whole ms, at least 1) and photo_quality.
void apply_pacing(stream::StreamShared& shared, const QosState& state, Clock::time_point now);

void initial_bitrate_from_pixels(BitrateControl& control, std::uint64_t pixels);
void back_off(BitrateControl& control, float factor, Clock::time_point now);
void ramp_up(BitrateControl& control, Clock::time_point now);

// The frame-rate step of one delay report: m the median after, previous the
// median before this report. Updates fps and streak.
void step_fps(QosState& state, std::uint32_t m, std::uint32_t previous);

void measure_throughput(ThroughputMeter& meter, stream::StreamShared& shared, std::uint64_t buffered,
                        std::uint64_t sent, Clock::time_point now = Clock::now());

// The regulation state of one stream, kept beside its StreamShared in the
// stream handle. Its three locks are taken one after the other, never nested:
// the bitrate control, "qos-låset", "reglerloggen".
class Reglering {
public:
    // start_kbps: the stream's start bitrate; inherited: it came from the
    // previous stream (then the screen size does not raise it).
    Reglering(std::shared_ptr<stream::StreamShared> shared, std::uint32_t start_kbps, bool inherited,
              ravlon_proto::proto::Quality preset, Clock::time_point now = Clock::now());

    void video_delay(std::uint32_t queue_ms, Clock::time_point now = Clock::now());
    void video_loss(std::uint16_t promille, std::uint16_t olagad_promille, Clock::time_point now = Clock::now());
    void set_quality(ravlon_proto::proto::Quality preset, Clock::time_point now = Clock::now());

    // Copies for the stream's other parts and for tests.
    BitrateControl bitrate() const;
    QosState qos() const;
    const std::shared_ptr<stream::StreamShared>& shared() const { return shared_; }

    friend std::unique_lock<std::mutex> expect_qos_lock(const Reglering& r);

private:
    std::shared_ptr<stream::StreamShared> shared_;
    mutable std::mutex bitrate_lock_;
    BitrateControl bitrate_;
    mutable std::mutex qos_lock_;  // "qos-låset"
    QosState qos_;
    mutable std::mutex log_lock_;  // "reglerloggen"
    RegulationLogState log_;
};

// Locks "qos-låset". C++ mutexes are not poisoned, so "qos-låset förgiftat" cannot happen here.
std::unique_lock<std::mutex> expect_qos_lock(const Reglering& r);

}  // namespace ravlon_stream::qos
