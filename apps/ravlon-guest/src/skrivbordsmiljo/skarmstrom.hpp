#pragma once
// Namespace ravlon_guest::skarmstrom: starting and stopping one screen stream
// of a connection. The start spawns the tile sender, the forwarders, the
// watchdog and, with the screen's video track, the video sender and its RTCP
// reader on the caller's runtime and starts the capture thread; dropping the
// handle saves the bitrate for the next stream and stops everything.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include "ravlon_capture/fangsttrad.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_stream/sandare.hpp"
#include "ravlon_stream/stream.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"

#include "styrloop/styrloop_skrivbord.hpp"

namespace ravlon_guest::skarmstrom {

namespace sl = ravlon_guest::styrloop;

// The saved bitrate is offered to the next stream for this long.
inline constexpr std::chrono::seconds kSavedBitrateLife{120};
inline constexpr std::uint32_t kDefaultStartKbps = 2500;

struct StartBitrate {
    std::uint32_t kbps = kDefaultStartKbps;
    bool inherited = false;
};

// The start bitrate from the value the previous stream left, logging when it
// is used; the value stays in the slot.
StartBitrate choose_start_bitrate(ravlon_stream::stream::SavedBitrateSlot& saved,
                                  ravlon_stream::stream::Clock::time_point now);

// What one connection gives its stream.
struct StreamPeer {
    boost::asio::any_io_executor executor;
    std::shared_ptr<ravlon_stream::stream::OutChannel> video;    // "ravlon.video"
    std::shared_ptr<ravlon_stream::stream::MessageOut> control;  // "ravlon.control"
    // The screen's video track when the answer carries one; else tiles.
    std::shared_ptr<ravlon_transport::webrtc::ScreenTrack> track;
    bool high_profile = true;  // the profile the answer named
};

// Starts the capture thread detached; an error when the system refused it.
using ThreadStarter = std::function<ravlon_grund::Result<void>(ravlon_capture::stream::CaptureThreadArgs)>;
ThreadStarter real_thread_starter();

struct StartDeps {
    ravlon_grund::Clock* clock = &ravlon_grund::real_clock();
    ravlon_stream::stream::SavedBitrateSlot* saved = &ravlon_stream::stream::SAVED_BITRATE;
    ThreadStarter start_thread;
    // Hides the wallpaper for a stream outside the agent whose session holds
    // no guard yet; may give none.
    std::function<std::unique_ptr<sl::WallpaperGuard>()> hide_wallpaper;
    // The agent's capture follows the input desktop.
    std::function<void()> follow_input_desktop;
    // A send of the tile or video sender failed; the session decides what follows.
    std::function<void()> on_send_failure;
    // The H.264 encoder of the capture thread, for the answered profile; the
    // real one when empty.
    std::function<ravlon_capture::stream::EncoderBuilder(bool high_profile)> encoder_for;
};

// Starts a stream, as H.264 on the track when there is one and the start
// does not ask for tiles; without a stream when the capture thread could not be
// started (the technician then hears that the screen is missing, and a later
// start tries again).
sl::StartedStream start_stream(const StreamPeer& peer, const sl::StreamStart& start, StartDeps deps);

}  // namespace ravlon_guest::skarmstrom
