#pragma once
// Namespace ravlon_stream::stream.
// The tasks between the capture thread and the peer connection: the tile
// sender on "ravlon.video", the cursor and screen-missing forwarders on the
// control channel, and the watchdog of the capture thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "ravlon_grund/bevakning.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_proto/meddelanden.hpp"

#include "ravlon_stream/stream.hpp"

namespace ravlon_stream::stream {

// The largest message the data channels carry.
inline constexpr std::size_t kMaxMessageBytes = 15'360;

// The data channel the tiles go out on, as the tile sender needs it. The
// transport's channel and the tests' stand-in implement it.
class OutChannel {
public:
    virtual ~OutChannel() = default;
    // Bytes still queued in the channel; a failed query counts as 0.
    virtual std::uint64_t buffered_amount() = 0;
    // False when the message could not be handed to the channel.
    virtual bool send(std::span<const std::uint8_t> message) = 0;
};

enum class SendOutcome : std::uint8_t { Sent, TooLarge, Failed };

// The control channel as the forwarders need it: one guest message at a time,
// refused above kMaxMessageBytes.
class MessageOut {
public:
    virtual ~MessageOut() = default;
    virtual SendOutcome send_guest_message(const ravlon_proto::proto::GuestMessage& message) = 0;
};

using TilePicture = std::vector<ravlon_proto::proto::TileFrame>;

struct TileSenderOptions {
    ravlon_grund::Clock* clock = &ravlon_grund::real_clock();
    // The time the queued bytes need to drain, for the statistics line; none
    // without a throughput figure. The capture library owns the formula.
    std::function<std::optional<std::chrono::duration<double>>(const StreamShared&)> queue_delay;
    // Called once when a send fails, after the warning, so that the session
    // can restart the stream instead of showing a frozen picture.
    std::function<void()> on_send_failure;
};

// Sends every picture of the tile channel until it closes or a send fails.
boost::asio::awaitable<void> send_tile_frames(OutChannel& channel, std::shared_ptr<StreamShared> shared,
                                              ravlon_grund::Receiver<TilePicture> pictures,
                                              TileSenderOptions options = {});

// The tile sender's statistics line is written on every this many pictures.
inline constexpr std::uint64_t kStatsEveryPictures = 60;

// A cursor shape whose message would pass the size limit, scaled down
// (nearest pixel, hotspot with it) until `wrap` of it fits; other updates
// unchanged.
ravlon_proto::proto::CursorUpdate fit_cursor_update(
    ravlon_proto::proto::CursorUpdate update,
    const std::function<ravlon_proto::proto::GuestMessage(ravlon_proto::proto::CursorUpdate)>& wrap);

// Sends every cursor update until the channel closes or a send fails; an
// update refused as too large is skipped.
boost::asio::awaitable<void> forward_cursor_updates(
    ravlon_grund::Receiver<ravlon_proto::proto::CursorUpdate> updates, MessageOut& control,
    std::function<ravlon_proto::proto::GuestMessage(ravlon_proto::proto::CursorUpdate)> wrap);

// Sends every change of the screen-missing flag (not its initial value) until
// the sending side is gone or a send fails.
boost::asio::awaitable<void> forward_status_changes(ravlon_grund::WatchReceiver<bool> status, MessageOut& control,
                                                    std::function<ravlon_proto::proto::GuestMessage(bool)> wrap);

// What the watchdog calls when the capture thread stands still. Set at most
// once per process (the agent ends itself with exit code 3).
using StallHook = void (*)();
// False when a hook was already set.
bool set_stall_hook(StallHook hook);
StallHook stall_hook();

inline constexpr std::chrono::seconds kWatchInterval{1};
inline constexpr std::chrono::seconds kSleepGap{5};
inline constexpr std::uint64_t kStallSeconds = 10;

// Ticks once a second until `stop`, or until it reported a stalled capture
// thread and called `hook` (the process-wide one when not given).
boost::asio::awaitable<void> watch_capture_thread(std::shared_ptr<StreamShared> shared,
                                                  ravlon_grund::Clock& clock = ravlon_grund::real_clock());
boost::asio::awaitable<void> watch_capture_thread(std::shared_ptr<StreamShared> shared, ravlon_grund::Clock& clock,
                                                  std::function<void()> hook);

// Keyframe requests (the technician's, PLI, FIR) are honoured at most once
// per interval, so that a flood does not force a keyframe every picture.
inline constexpr std::chrono::milliseconds kKeyframeInterval{500};
class KeyframeLimit {
public:
    // Whether a request at `now` is honoured; the first one always is.
    bool allow(ravlon_grund::Clock::Instant now);
    // The last honoured request, if any.
    std::optional<ravlon_grund::Clock::Instant> last() const { return last_; }

private:
    std::optional<ravlon_grund::Clock::Instant> last_;
};

// What becomes of one keyframe request: honoured now, kept for the end of
// the interval (the caller then calls `honour_kept` at `kept_until`), or
// merged into a request already kept. Not thread-safe.
class KeyframeRequests {
public:
    enum class Outcome : std::uint8_t { Now, Kept, Merged };
    Outcome request(ravlon_grund::Clock::Instant now);
    ravlon_grund::Clock::Instant kept_until() const;
    // The kept request, at the end of the interval; true when it was honoured.
    bool honour_kept(ravlon_grund::Clock::Instant now);

private:
    KeyframeLimit limit_;
    bool kept_ = false;
};

// The stream's one door for keyframe requests, from any thread. A request
// inside the interval is not lost: one is kept and honoured when the interval
// ends (a timer on `executor`), so the latest request always gets its picture.
class KeyframeGate {
public:
    KeyframeGate(std::shared_ptr<StreamShared> shared, boost::asio::any_io_executor executor,
                 ravlon_grund::Clock& clock = ravlon_grund::real_clock());
    void request();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ravlon_stream::stream
