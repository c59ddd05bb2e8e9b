#pragma once
// The two ends of the pipe to the elevated input helper, without the roles
// around them: the helper's reader, which injects what arrives and releases
// everything at the end, and the customer process's writer, which waits a
// bounded time for the one helper it started and then hands it the events.
// Their log lines belong to the helper's module of the program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_input/input.hpp"
#include "ravlon_proto/ror.hpp"

namespace ravlon_input::hjalpare {

inline constexpr std::string_view kTarget = "ravlon_guest::elevated";
// How long the writer waits for the helper to connect.
inline constexpr std::chrono::milliseconds kConnectBound = std::chrono::seconds(30);
// How long one frame may take to go out: a helper that stops reading counts
// as gone, rather than holding the events back without end.
inline constexpr std::chrono::milliseconds kWriteBound = std::chrono::seconds(5);

// Reads framed events from `fd` and injects them through `filter` until the
// pipe ends or announces a frame above its ceiling; an undecodable frame is
// logged and skipped. Releases every key and button at the end.
ravlon_proto::proto::ReaderEnd read_and_inject(int fd, input::InputFilter& filter);

// The helper role's body after its start: connects to its parent's pipe
// `pipe_name`, reads and injects through `filter`, releases everything.
// Fails only when the pipe cannot be opened.
ravlon_grund::Result<void> serve(std::string_view pipe_name, input::InputFilter filter);

enum class WriterEnd : std::uint8_t {
    NeverConnected,  // the bound ran out or the helper ended first
    HelperGone,      // a write failed
    QueueClosed,     // every sender is gone: the session is over
};

// Waits at most `bound` for process `helper_pid` on `listener`, then writes
// each event from `events` as a frame. Returns after dropping `events` (so
// that senders see the queue closed and inject locally again) and closing the
// pipe.
WriterEnd run_writer(ravlon_grund::Receiver<input::InputEvent> events, ravlon_grund::OwnedFd listener,
                     std::int32_t helper_pid, std::chrono::milliseconds bound = kConnectBound);

}  // namespace ravlon_input::hjalpare
