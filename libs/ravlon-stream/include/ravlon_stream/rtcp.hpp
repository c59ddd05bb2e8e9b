#pragma once
// Namespace ravlon_stream::rtcp: reading the technician's RTCP for our screen
// track: keyframe requests (PLI, FIR), receiver reports (loss, jitter and the
// round trip) and NACKs (the packets to send again, since the stack resends
// only with RTX, which we do not negotiate).

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The packets a NACK can be answered with: the `size` before `next`, the
// sequence number after the newest sent.
struct NackWindow {
    std::uint16_t next = 0;
    std::uint16_t size = 0;
};

// One NACK's numbers. Only those inside the window are listed, each once in a
// whole compound packet, in the order first named; the rest are counted.
struct Nack {
    std::vector<std::uint16_t> sequence_numbers;
    std::size_t before = 0;    // older than the window: sent, and gone for good
    std::size_t unsent = 0;    // from `next` on, or all without a window: nothing lost
    std::size_t repeated = 0;  // inside the window, named before in the same packet
    std::size_t named() const { return sequence_numbers.size() + before + unsent + repeated; }
    bool operator==(const Nack&) const = default;
};

using Feedback = std::variant<KeyframeRequest, ReceiverReport, Nack>;

// Every item of a (compound) RTCP packet about the media source `ssrc`, in
// order. Malformed packets end the reading: what came before them is kept.
// However many numbers its NACKs name, at most the window's are listed, and
// a NACK entry outside the window is counted without being taken apart.
std::vector<Feedback> read_feedback(std::span<const std::uint8_t> packet, std::uint32_t ssrc,
                                    std::optional<NackWindow> window);

}  // namespace ravlon_stream::rtcp
