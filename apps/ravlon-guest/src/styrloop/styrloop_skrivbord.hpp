#pragma once
// The control loop's one port to the customer's desktop. The desktop makes,
// for each connection, an object that starts each capability the loop drives
// (the screen and its stream, input, clipboard, file transfer, the view of the
// technician's screen, elevation) and gives the machine around it (the
// environment). That object lives exactly as long as its connection, so
// nothing of one connection is left over for the next.
//
// Two implementations: the real one (skrivbordsmiljo::LinuxDesktop) and the
// tests' fake. A new capability adds one method to ConnectionDesktop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ui.hpp"

namespace ravlon_transport::peer {
struct Connection;
}

namespace ravlon_guest::styrloop {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
using ravlon_grund::Error;
using ravlon_grund::Result;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The loop's channel to the technician over the connected peer connection.
class ControlChannel {
public:
    virtual ~ControlChannel() = default;
    // A GuestMessage on "ravlon.control"; fails on a closed channel or a body
    // over 15360 bytes.
    virtual asio::awaitable<Result<void>> send(const proto::GuestMessage& message) = 0;
    // An input event on "ravlon.input" (the customer steering the technician's
    // shown screen); the same limits.
    virtual asio::awaitable<Result<void>> send_input(const proto::InputEvent& event) = 0;
    // The next control message, none once the channel has ended. A cancelled
    // wait takes nothing.
    virtual asio::awaitable<std::optional<proto::ControlMessage>> receive_control() = 0;
    // A control message already there, taken without waiting; none when
    // nothing is, the channel's end included (receive_control tells that).
    virtual std::optional<proto::ControlMessage> take_queued_control() { return std::nullopt; }
    // The connection loop's end report: 0 away, 1 restarting, 2 left, 3 lost;
    // a closed queue gives 3. A cancelled wait takes nothing.
    virtual asio::awaitable<std::uint8_t> receive_exit() = 0;
    // ConnectionCommand ExpectReturn.
    virtual Result<void> expect_return(bool expect) = 0;
    virtual bool has_video_track() const = 0;
    // Puts a control message taken off the channel but never handled back in
    // front of it, for whoever reads the channel next.
    virtual void unread(proto::ControlMessage message) = 0;
    // The technician's input events on "ravlon.input" for the input task; the
    // source owns what it reads. Without an input side it ends at once.
    virtual std::function<asio::awaitable<std::optional<proto::InputEvent>>()> input_events() {
        return []() -> asio::awaitable<std::optional<proto::InputEvent>> { co_return std::nullopt; };
    }
    // Drops the input events queued so far, undecoded; how many.
    virtual std::size_t drop_queued_input() { return 0; }
};

// The customer's lock keys, as the keyboard's indicators show them.
struct LockKeys {
    bool caps = false;
    bool num = false;
    bool operator==(const LockKeys&) const = default;
};

// A task the loop started; abort() ends it (an input task releases every
// held key and button first). Dropping the handle of an input or clipboard
// task aborts it too; a spawned one (a file transfer, the view's receivers)
// runs on until it ends or is aborted.
class Task {
public:
    virtual ~Task() = default;
    virtual void abort() = 0;
};
using TaskPtr = std::unique_ptr<Task>;

// One running screen stream. Destroying it stops the stream and saves its
// bitrate for the next one.
class StreamHandle {
public:
    virtual ~StreamHandle() = default;
    virtual void want_keyframe() = 0;
    virtual void set_paused(bool paused) = 0;
    virtual void set_monitor(std::uint32_t monitor) = 0;
    // The regulation from the technician's reports.
    virtual void set_quality(proto::Quality preset, Instant now) = 0;
    virtual void video_delay(std::uint32_t queue_ms, Instant now) = 0;
    virtual void video_loss(std::uint16_t promille, std::uint16_t olagad_promille, Instant now) = 0;
    // A sender of the stream could not send; the session restarts the stream.
    virtual bool send_failed() const { return false; }
    // The stream sends H.264 on the video track.
    virtual bool sends_video() const { return false; }
};

// Restores the wallpaper when destroyed.
class WallpaperGuard {
public:
    virtual ~WallpaperGuard() = default;
};

struct StreamStart {
    std::uint32_t monitor = 0;
    proto::Quality preset = proto::Quality::Sharp;
    bool follow_input_desktop = false;  // the agent's stream follows the input desktop
    bool tiles_only = false;            // tiles even where the connection has a video track
    // The session still holds the guard of an earlier stream: the wallpaper
    // is hidden already, and a second hide would find nothing to save.
    bool wallpaper_held = false;
};

// A started stream; the guard is there when the stream hides the wallpaper.
// Either may be absent.
struct StartedStream {
    std::unique_ptr<StreamHandle> stream;
    std::unique_ptr<WallpaperGuard> wallpaper;
};

// What the file task publishes about the running transfer, under "framstegslåset".
struct ProgressSlot {
    std::mutex lock;
    std::optional<ui::TransferProgress> progress;
};

// The machine around the loop.
class Environment {
public:
    virtual ~Environment() = default;
    // The host name as the system gives it (not trimmed), none when unknown.
    virtual std::optional<std::string> computer_name() = 0;
    // RAVLON_INGEN_FORHOJNING is set (any value, empty included).
    virtual bool no_elevation() = 0;
    virtual bool shutting_down() = 0;
    virtual proto::Stromlage power_state() = 0;
    virtual LockKeys lock_keys() = 0;
    virtual Instant now() = 0;
    virtual std::uint64_t unix_now() = 0;
};

// What the input task reads and where it answers: the technician's events on
// "ravlon.input" (owning what it reads, so it may outlive the connection's
// objects while it winds down), the consent rule that holds an event back
// (true: not now), and the technician for what the task must tell him. Runs
// on `executor`.
struct InputFeed {
    asio::any_io_executor executor;
    std::function<asio::awaitable<std::optional<proto::InputEvent>>()> next_event;
    std::function<bool(const proto::InputEvent&)> waits_for_consent;
    ControlChannel& technician;
};

// What the desktop does for one connection.
class ConnectionDesktop {
public:
    virtual ~ConnectionDesktop() = default;

    // The machine: host name, power, lock keys, clocks.
    virtual Environment& environment() = 0;

    // Screen: the monitors, and a stream of one of them.
    virtual Result<std::vector<proto::MonitorInfo>> list_monitors() = 0;
    virtual StartedStream start_stream(const StreamStart& start) = 0;

    // Input: injects the technician's input events while it runs.
    virtual TaskPtr start_input(bool agent, const InputFeed& feed) = 0;

    // Clipboard: the watcher sends the customer's copies; `receive_clipboard`
    // takes the technician's, already checked against the consent.
    virtual TaskPtr start_clipboard_watcher() = 0;
    virtual void receive_clipboard(const proto::ClipboardMessage& message) = 0;

    // Files: the task takes the customer's answers to offers and the files he
    // sends, and publishes its progress.
    virtual TaskPtr start_file_task(ravlon_grund::Receiver<bool> answers,
                                    ravlon_grund::Receiver<std::filesystem::path> files,
                                    std::shared_ptr<ProgressSlot> progress) = 0;

    // View: the technician's screen while he presents.
    virtual void reset_view() = 0;
    virtual TaskPtr start_tile_receiver() = 0;
    virtual TaskPtr start_video_receiver() = 0;
    virtual void set_cursor_shape(const proto::CursorUpdate& update) = 0;
    // Asks the technician's video track for a keyframe by RTCP, when one is received.
    virtual void request_view_keyframe() = 0;

    // Elevation: asks for it and starts the elevated input helper (or says it
    // runs); `technician` hears what came of it.
    virtual asio::awaitable<void> request_input_helper(ControlChannel& technician) = 0;
};

// What one connection lends the desktop: the session's executor, the channel
// to the technician, and the transport's connection (none: nothing that needs
// the connection starts, and the log says why).
struct ConnectionParts {
    asio::any_io_executor executor;
    ControlChannel& technician;
    const ravlon_transport::peer::Connection* transport = nullptr;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // The desktop for one connection; it must not outlive what `parts` names,
    // and the tasks it started must be stopped before it goes.
    virtual std::unique_ptr<ConnectionDesktop> for_connection(const ConnectionParts& parts) = 0;
};

}  // namespace ravlon_guest::styrloop
