#pragma once
// The capture thread's state and its two paths, shared by their sources.

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravlon_capture/fangsttrad.hpp"
#include "ravlon_capture/kakel.hpp"

namespace ravlon_capture::stream::detail {

enum class Ending { EndThread, Leave, FallBack };

class H264Path;

class CaptureThread {
public:
    explicit CaptureThread(CaptureThreadArgs args);
    void run();

private:
    // The tile path and its steps.
    Ending tile_path(capture::FrameSource& cap);
    struct Changed {
        Rect tile;
        std::uint64_t key = 0;
        std::uint64_t hash = 0;
        std::vector<ravlon_codec::codec::TileResult> parts;  // one, or the quarters of an oversized tile
        std::size_t bytes() const;
    };
    // false: end the thread.
    bool send_picture(const capture::CapturedFrame& frame, capture::MonitorId monitor, std::vector<Rect>& requeue);
    std::vector<Changed> changed_tiles(const capture::CapturedFrame& frame, std::vector<Rect> rects);
    std::vector<ravlon_codec::codec::TileResult> encode_parallel(const ravlon_codec::codec::Picture& picture,
                                                                 std::span<const ravlon_codec::codec::Rect> tiles);
    bool fit_to_sender(Changed& item, const ravlon_codec::codec::Picture& picture);
    // The messages of one picture, numbered on from `seq` (which ends at the last number used).
    std::vector<ravlon_proto::proto::TileFrame> pack_frames(const capture::CapturedFrame& frame,
                                                            capture::MonitorId monitor,
                                                            const std::vector<Changed>& kept, std::uint64_t& seq);

    // The H.264 path (videostrom.cpp).
    Ending h264_path(capture::FrameSource& cap);
    friend class H264Path;

    // Helpers of both.
    Clock::time_point now() { return clock_->now(); }
    void sleep_until(Clock::time_point t) { clock_->sleep_thread_until(t); }
    void sleep_for(Clock::duration d) { sleep_until(now() + d); }
    void phase(ravlon_stream::stream::Fas fas);
    std::uint64_t since_start_ms();
    bool stopped() const { return shared_->stop.load(); }
    bool must_leave(const capture::FrameSource& cap) const {
        return shared_->paused.load() || shared_->monitor.load() != cap.monitor();
    }
    void log_capture_failure(const capture::CaptureError& e, const char* target);
    void pointer(capture::FrameSource& cap, CursorTracker& tracker);
    bool open_and_report(std::unique_ptr<capture::FrameSource>& cap);

    CaptureThreadArgs args_;
    std::shared_ptr<StreamShared> shared_;
    ravlon_grund::Clock* clock_;
    TileEncoder* tiles_;
    Clock::time_point start_;
    std::unordered_map<std::uint64_t, std::uint64_t> hashes_;
    std::optional<std::tuple<std::uint32_t, std::uint32_t, capture::MonitorId>> last_geometry_;
    std::uint32_t start_failures_ = 0;
    bool fallback_ = false;
    std::uint64_t frame_seq_ = 0;
    // The H.264 encoder survives leaves of its path.
    std::unique_ptr<VideoEncoder> encoder_;
    std::uint32_t encoder_width_ = 0, encoder_height_ = 0;
    std::chrono::nanoseconds last_video_time_{-1};
};

}  // namespace ravlon_capture::stream::detail
