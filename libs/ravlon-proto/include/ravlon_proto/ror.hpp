#pragma once
// The frame that the program's own pipes put around each message: a 32-bit
// little-endian body length, then the body; each pipe's ceiling on that length
// and its warnings. Bytes and rules only: this library does no I/O.

#include <array>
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
    std::uint32_t ceiling;         // largest body accepted
    std::string_view too_long;     // WARN when a length is above the ceiling (field `n`); the reader ends
    std::string_view undecodable;  // WARN when a body does not decode (field `err`)
    bool ends_on_undecodable;      // an undecodable body also ends the reader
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
        case Ror::Installera: return {kInstallerCeiling, "", "återkomsten gick inte att tolka", true};
    }
    return {0, "", "", true};
}

// The installer's failure texts for its one frame.
inline constexpr std::string_view kInstallStangdForeLangd = "röret stängdes innan längden kom";
inline constexpr std::string_view kInstallStangdMittI = "röret stängdes mitt i återkomsten";
inline constexpr std::string_view kInstallObegriplig = "återkomsten gick inte att tolka";

// ------------------------------------------------------------------ frames
//
// The rules of the frame only; reading and writing one on a descriptor is
// the platform library's (ravlon_plattform/rorram.hpp).

inline constexpr std::size_t kLengthBytes = 4;

// The length field that comes before a body of `n` bytes.
constexpr std::array<std::uint8_t, kLengthBytes> length_prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

// The body length that a length field announces.
constexpr std::uint32_t announced_length(std::span<const std::uint8_t, kLengthBytes> prefix) {
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
}

// The length and the body as one frame. A body above the ceiling is refused
// here: the reader would only end the pipe on it.
ravlon_grund::Result<Bytes> frame_of(std::span<const std::uint8_t> body, std::uint32_t ceiling);

// Why a frame reader stopped.
enum class ReaderEnd : std::uint8_t { Closed, TooLong, Undecodable, Failed, TimedOut, Stopped };

// What a reader does with one whole body of the pipe `ror`: decodes it as T
// and hands it to `handle` (which returns false to stop). None: read on. An
// undecodable body is logged to `target` and either dropped or, on the
// window pipes, ends the reader.
template <Encodable T, typename Handle>
std::optional<ReaderEnd> take_body(std::span<const std::uint8_t> body, Ror ror, std::string_view target,
                                   Handle& handle) {
    auto message = decode<T>(body);
    if (!message) {
        LOG_WARN(target, rules_for(ror).undecodable,
                 ravlon_grund::log::field("err", codec_error_display(message.error())));
        if (rules_for(ror).ends_on_undecodable) return ReaderEnd::Undecodable;
        return std::nullopt;
    }
    if (!handle(std::move(*message))) return ReaderEnd::Stopped;
    return std::nullopt;
}

}  // namespace ravlon_proto::proto
