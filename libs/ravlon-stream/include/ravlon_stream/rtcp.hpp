#pragma once
// Namespace ravlon_stream::rtcp: reading the technician's RTCP for our screen
// track: keyframe requests (PLI, FIR), receiver reports (loss, jitter and the
// round trip) and NACKs (the packets to send again, since the stack resends
// only with RTX, which we do not negotiate).

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace ravlon_stream::rtcp {

struct KeyframeRequest {
    bool fir = false;  // else PLI
    bool operator==(const KeyframeRequest&) const = default;
};

struct ReceiverReport {
    std::uint8_t fraction_lost = 0;  // of 256
    std::int32_t cumulative_lost = 0;
    std::uint32_t highest_seq = 0;     // extended
    std::uint32_t jitter = 0;          // in RTP clock units
    std::uint32_t last_sr = 0;         // middle 32 bits of the NTP time of our last SR
    std::uint32_t delay_since_sr = 0;  // in 1/65536 s
    bool operator==(const ReceiverReport&) const = default;
};

struct Nack {
    std::vector<std::uint16_t> sequence_numbers;  // in the order given
    bool operator==(const Nack&) const = default;
};

using Feedback = std::variant<KeyframeRequest, ReceiverReport, Nack>;

// Every item of a (compound) RTCP packet about the media source `ssrc`, in
// order. Malformed packets end the reading: what came before them is kept.
std::vector<Feedback> read_feedback(std::span<const std::uint8_t> packet, std::uint32_t ssrc);

}  // namespace ravlon_stream::rtcp
