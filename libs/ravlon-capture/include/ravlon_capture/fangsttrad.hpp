#pragma once
// ravlon_capture::stream — the capture thread "ravlon-capture": opens the
// capture of the chosen monitor, and either sends its changed tiles as WebP
// or encodes every picture as H.264, with the pointer beside; it reopens
// after failures and falls back from H.264 to tiles for good.
// Its functions keep their module name `stream`: they are the stream's capture
// half, here because they drive the capture, which builds on ravlon_stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ravlon_codec/codec.hpp"
#include "ravlon_grund/bevakning.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_stream/stream.hpp"
#include "ravlon_video/mf.hpp"

#include "ravlon_capture/capture.hpp"

namespace ravlon_capture::stream {

using Clock = ravlon_stream::stream::Clock;
using ravlon_stream::stream::StreamShared;

// ------------------------------------------------------------------- pointer

struct CursorTracker {
    Clock::time_point last_time;
    std::int32_t x = 0, y = 0;
    bool position_known = false;
    bool visible = true;
};

// Its last time lies 33 ms ahead, so the first move goes out 66 ms in at the earliest.
CursorTracker new_cursor_tracker(Clock::time_point now);

void update_cursor(CursorTracker& tracker, ravlon_grund::Sender<ravlon_proto::proto::CursorUpdate>& cursor,
                   std::uint32_t width, std::uint32_t height, const capture::PointerUpdate& update,
                   Clock::time_point now);

// --------------------------------------------------------------- the encoders

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual std::uint32_t kbps() const = 0;
    virtual bool hardware() const = 0;
    // A frame carries input.time, as mf::encode_frame gives it.
    virtual ravlon_video::mf::VideoResult<std::optional<ravlon_video::mf::EncodedFrame>> encode(
        const ravlon_video::mf::EncoderInput& input, bool force_keyframe) = 0;
    // Whether an access unit holds an IDR picture with its SPS.
    virtual bool has_idr_and_sps(const ravlon_video::mf::EncodedFrame& frame) const;
};

// Builds an encoder for width × height (even) at kbps.
using EncoderBuilder = std::function<ravlon_video::mf::VideoResult<std::unique_ptr<VideoEncoder>>(
    std::uint32_t, std::uint32_t, std::uint32_t)>;

// Whether the encoder at e kbps is rebuilt for the wanted t kbps, the ratio
// t / e taken in single precision: downward once a second has passed and the
// outflow passes t; upward after 3 s (15 s after a downward step) at 1.5
// below 2000 kbit/s, 1.3 from there, or to reach the ceiling of 10000.
bool rebuild_wanted(std::uint32_t e, std::uint32_t t, std::uint64_t outflow_kbps, Clock::duration since_built,
                    std::optional<Clock::duration> since_down_step);

// fps 30, the given kbps, quality_vs_speed 0, quality 70, CBR, high profile.
ravlon_video::mf::EncoderSettings encoder_settings(std::uint32_t kbps);
// The OpenH264 encoder with those settings; Constrained Baseline instead of
// High where the answer named that. `threads` 0 leaves the slices to the size
// and to the processors this process may run on.
EncoderBuilder openh264_builder(bool high_profile = true, std::uint32_t threads = 0);

class TileEncoder {
public:
    virtual ~TileEncoder() = default;
    // One result per tile, in order; called from several threads at once.
    virtual std::vector<ravlon_codec::codec::TileResult> encode(const ravlon_codec::codec::Picture& picture,
                                                                std::span<const ravlon_codec::codec::Rect> tiles) = 0;
};
// libwebp, through the codec library.
TileEncoder& webp_tile_encoder();

// ------------------------------------------------------------------ the thread

using Opener = std::function<capture::CaptureResult<std::unique_ptr<capture::FrameSource>>(capture::MonitorId)>;

struct CaptureThreadArgs {
    std::shared_ptr<StreamShared> shared;
    ravlon_grund::Sender<std::vector<ravlon_proto::proto::TileFrame>> tiles;  // capacity 1
    ravlon_grund::Sender<ravlon_proto::proto::CursorUpdate> cursor;           // capacity 4
    ravlon_grund::WatchSender<bool> screen_missing;
    // Capacity 2; only with the screen track. Each frame's time is its
    // picture's capture time since the thread start, never going backwards.
    std::optional<ravlon_grund::Sender<ravlon_video::mf::EncodedFrame>> video;
    std::function<void()> input_desktop_hook;  // follows the input desktop; may be empty
    // What the thread uses of the system; the defaults are the real ones.
    Opener open;
    ravlon_grund::Clock* clock = nullptr;
    TileEncoder* tile_encoder = nullptr;
    EncoderBuilder build_encoder;
    unsigned cpus = 0;  // 0: the processors this process may run on
};

// The opener of the real capture on `display_name` (null: DISPLAY).
Opener screen_opener(const char* display_name = nullptr);

// The thread body; returns when the stream stops or a channel closes.
void capture_thread_main(CaptureThreadArgs args);

// Starts "ravlon-capture" with the real capture, clock and encoders where the
// arguments leave them empty.
std::thread start_capture_thread(CaptureThreadArgs args);

}  // namespace ravlon_capture::stream
