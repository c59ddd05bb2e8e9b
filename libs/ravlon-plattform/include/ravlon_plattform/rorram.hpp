#pragma once
// Reading and writing the program's pipe frames (the rules are
// ravlon_proto/ror.hpp) on a pipe's descriptor: exact reads and full writes
// through EINTR and short transfers, with optional bounds on every wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_proto/codec.hpp"
#include "ravlon_proto/ror.hpp"

namespace ravlon_plattform::rorram {

using ravlon_proto::proto::Bytes;
using ravlon_proto::proto::ReaderEnd;
using ravlon_proto::proto::Ror;

using Wait = std::optional<std::chrono::milliseconds>;  // none: wait without bound

// ------------------------------------------------------------ raw transfers

enum class IoStatus : std::uint8_t {
    Ok,
    Closed,    // the other end closed before all bytes came
    Failed,    // a system error; `err` holds errno
    TimedOut,  // the bound ran out
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t done = 0;  // bytes transferred
    int err = 0;
    explicit operator bool() const { return status == IoStatus::Ok; }
};

// What ended a transfer, as the error texts say it.
std::string io_text(const IoResult& r);

// Reads exactly buf.size() bytes; `wait` bounds the whole read.
IoResult read_exact(int fd, std::span<std::uint8_t> buf, Wait wait = std::nullopt);
// Writes every byte (never raising SIGPIPE); `wait` bounds the whole write.
IoResult write_all(int fd, std::span<const std::uint8_t> buf, Wait wait = std::nullopt);

// ------------------------------------------------------------------ frames

// Bounds for reading one frame: `idle` for the first byte of its length
// (readers usually wait for the next frame without bound), `body` for the
// rest once it has begun.
struct FrameWaits {
    Wait idle;
    Wait body;
};

enum class FrameStatus : std::uint8_t {
    Frame,    // `body` holds the frame
    Closed,   // the pipe ended (cleanly before a frame, or in the middle of one: see `partial`)
    TooLong,  // the announced length, in `announced`, is above the ceiling
    Failed,   // a system error, in `err`
    TimedOut,
};

struct ReadFrame {
    FrameStatus status = FrameStatus::Closed;
    Bytes body;
    std::uint32_t announced = 0;
    bool partial = false;          // the pipe ended after the frame had begun
    bool length_complete = false;  // all four length bytes came
    int err = 0;
};

// Reads one frame; a body above `ceiling` is not read (nor allocated).
ReadFrame read_frame(int fd, std::uint32_t ceiling, FrameWaits waits = {});

// Writes one frame: the length and the body in one write; a body above the
// ceiling is refused.
ravlon_grund::Result<void> write_frame(int fd, std::span<const std::uint8_t> body, std::uint32_t ceiling,
                                       Wait wait = std::nullopt);

template <ravlon_proto::proto::Encodable T>
ravlon_grund::Result<void> write_message(int fd, Ror ror, const T& message, Wait wait = std::nullopt) {
    const Bytes body = ravlon_proto::proto::encode(message);
    return write_frame(fd, body, ravlon_proto::proto::rules_for(ror).ceiling, wait);
}

// Reads frames until the pipe ends: decodes each as T and hands it to
// `handle`, which returns false to stop. A length above the pipe's ceiling
// ends the reader with its warning; an undecodable body is logged and either
// dropped or, on the window pipes, ends the reader. Warnings go to `target`.
template <ravlon_proto::proto::Encodable T, typename Handle>
ReaderEnd read_frames(int fd, Ror ror, std::string_view target, Handle&& handle, FrameWaits waits = {}) {
    const auto rules = ravlon_proto::proto::rules_for(ror);
    for (;;) {
        ReadFrame f = read_frame(fd, rules.ceiling, waits);
        switch (f.status) {
            case FrameStatus::Frame: break;
            case FrameStatus::Closed: return ReaderEnd::Closed;
            case FrameStatus::TooLong:
                LOG_WARN(target, rules.too_long, ravlon_grund::log::field("n", f.announced));
                return ReaderEnd::TooLong;
            case FrameStatus::Failed: return ReaderEnd::Failed;
            case FrameStatus::TimedOut: return ReaderEnd::TimedOut;
        }
        if (auto end = ravlon_proto::proto::take_body<T>(f.body, ror, target, handle)) return *end;
    }
}

// The installer's single frame, with its own failure texts.
ravlon_grund::Result<Bytes> read_install_frame(int fd, Wait wait = std::nullopt);

}  // namespace ravlon_plattform::rorram
