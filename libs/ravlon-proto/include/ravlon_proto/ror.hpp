#pragma once
// The frame that the program's own pipes put around each message: a 32-bit
// little-endian body length, then the body. The pipes are stream sockets here;
// the helpers read exactly and write fully over a socket descriptor, through
// EINTR and short transfers, with optional bounds on every wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_proto/codec.hpp"

namespace ravlon_proto::proto {

// The pipes between the program's processes.
enum class Ror : std::uint8_t {
    Tjanst,      // agent to service
    Vy,          // agent to window: snapshots
    Msg,         // window to agent
    Bild,        // agent to window: frames and cursor
    Indata,      // input events to the elevated input helper
    Installera,  // the return record to the installer, once
};

struct PipeRules {
    std::uint32_t ceiling;          // largest body accepted
    std::string_view too_long;      // WARN when a length is above the ceiling (field `n`); the reader ends
    std::string_view undecodable;   // WARN when a body does not decode (field `err`)
    bool ends_on_undecodable;       // an undecodable body also ends the reader
};

inline constexpr std::uint32_t kServiceCeiling = 4096;
inline constexpr std::uint32_t kWindowCeiling = 1048576;
inline constexpr std::uint32_t kInputCeiling = 4096;
inline constexpr std::uint32_t kInstallerCeiling = 65536;

// The window pipes cannot be trusted to be in step after a body that does not
// decode, so that ends their readers; the service and input-helper readers
// drop the frame and go on.
constexpr PipeRules rules_for(Ror r) {
    switch (r) {
        case Ror::Tjanst:
            return {kServiceCeiling, "orimlig meddelandelängd på tjänstens rör, slutar lyssna",
                    "obegripligt meddelande på tjänstens rör", false};
        case Ror::Vy:
            return {kWindowCeiling, "orimlig meddelandelängd från agenten, slutar lyssna",
                    "obegriplig ögonblicksbild från agenten", true};
        case Ror::Msg:
            return {kWindowCeiling, "orimlig meddelandelängd från fönstret, slutar lyssna",
                    "obegripligt meddelande från fönstret", true};
        case Ror::Bild:
            return {kWindowCeiling, "orimlig bildlängd från agenten, slutar lyssna", "obegriplig bild från agenten",
                    true};
        case Ror::Indata:
            return {kInputCeiling, "orimlig meddelandelängd, avslutar", "kastade obegriplig indata", false};
        case Ror::Installera:
            return {kInstallerCeiling, "", "återkomsten gick inte att tolka", true};
    }
    return {0, "", "", true};
}

// The installer's failure texts for its one frame.
inline constexpr std::string_view kInstallStangdForeLangd = "röret stängdes innan längden kom";
inline constexpr std::string_view kInstallStangdMittI = "röret stängdes mitt i återkomsten";
inline constexpr std::string_view kInstallObegriplig = "återkomsten gick inte att tolka";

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
    Frame,     // `body` holds the frame
    Closed,    // the pipe ended (cleanly before a frame, or in the middle of one: see `partial`)
    TooLong,   // the announced length, in `announced`, is above the ceiling
    Failed,    // a system error, in `err`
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

// Writes one frame: the length and the body in one write. A body above the
// ceiling is refused here: the reader would only end the pipe on it.
ravlon_grund::Result<void> write_frame(int fd, std::span<const std::uint8_t> body, std::uint32_t ceiling,
                                       Wait wait = std::nullopt);

template <Encodable T>
ravlon_grund::Result<void> write_message(int fd, Ror ror, const T& message, Wait wait = std::nullopt) {
    const Bytes body = encode(message);
    return write_frame(fd, body, rules_for(ror).ceiling, wait);
}

// Why a frame reader stopped.
enum class ReaderEnd : std::uint8_t { Closed, TooLong, Undecodable, Failed, TimedOut, Stopped };

// Reads frames until the pipe ends: decodes each as T and hands it to
// `handle`, which returns false to stop. A length above the pipe's ceiling
// ends the reader with its warning; an undecodable body is logged and either
// dropped or, on the window pipes, ends the reader. Warnings go to `target`.
template <Encodable T, typename Handle>
ReaderEnd read_frames(int fd, Ror ror, std::string_view target, Handle&& handle, FrameWaits waits = {}) {
    const PipeRules r = rules_for(ror);
    for (;;) {
        ReadFrame f = read_frame(fd, r.ceiling, waits);
        switch (f.status) {
            case FrameStatus::Frame:
                break;
            case FrameStatus::Closed:
                return ReaderEnd::Closed;
            case FrameStatus::TooLong:
                LOG_WARN(target, r.too_long, ravlon_grund::log::field("n", f.announced));
                return ReaderEnd::TooLong;
            case FrameStatus::Failed:
                return ReaderEnd::Failed;
            case FrameStatus::TimedOut:
                return ReaderEnd::TimedOut;
        }
        auto message = decode<T>(f.body);
        if (!message) {
            LOG_WARN(target, r.undecodable, ravlon_grund::log::field("err", codec_error_display(message.error())));
            if (r.ends_on_undecodable) return ReaderEnd::Undecodable;
            continue;
        }
        if (!handle(std::move(*message))) return ReaderEnd::Stopped;
    }
}

// The installer's single frame, with its own failure texts.
ravlon_grund::Result<Bytes> read_install_frame(int fd, Wait wait = std::nullopt);

}  // namespace ravlon_proto::proto
