#pragma once
// Namespace ravlon_transport::webrtc::detail. What the stack's jitterbuffer
// may see of the technician's packets. An ordinary gap reaches it as a gap,
// so that it asks the sender for the missing packets; a jump and a gap the
// requests could not be paid for are numbered on from the last number it
// saw, so that it never waits for them; a stray packet far from the stream
// never reaches it. The number the sender gave rides beside each packet for
// the collector.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <gst/gst.h>

#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

namespace ravlon_transport::webrtc::detail {

using Instant = std::chrono::steady_clock::time_point;

// The widest gap the jitterbuffer sees as one; a wider one is a jump. How
// far behind the newest number a late packet (a resent one among them) may
// come and still reach the jitterbuffer. The collector keeps to the same reach.
inline constexpr std::uint16_t kWidestGap = bildsamlare::kFarFromStream;
inline constexpr std::uint16_t kFarthestLate = bildsamlare::kFarFromStream;
// How often the jitterbuffer asks for one missing number, at most.
inline constexpr unsigned kRequestsPerNumber = 5;
// How long the jitterbuffer waits for a missing packet before it lets the
// packets behind it go: within the collector's own patience, and room for
// each of the requests a report interval and a round trip apart (they go
// evenly spread over the wait).
inline constexpr std::chrono::milliseconds kRepairWait{500};
// The most numbers the jitterbuffer may hold between its last output and its
// newest input; it waits on its input when it holds 32,765.
inline constexpr std::uint16_t kHeldSpread = 16384;
// The window over which the requests a gap may cause are paid for by the
// packets that came, and the requests each window allows beyond what they
// paid: a keyframe after a still second opens its first gaps before its own
// packets have paid for them, and with a fifth of it lost it is still asked
// for whole; a sender that only opens gaps gets no more than these.
inline constexpr std::chrono::milliseconds kCreditWindow{1000};
inline constexpr std::uint32_t kFreeRequests = 32 * kRequestsPerNumber;

// What becomes of one packet at the jitterbuffer's input.
struct Numbering {
    bool pass = false;
    std::uint16_t number = 0;  // the jitterbuffer's
    // The sender's numbers between the stream's last packet and this one
    // will never be passed on: the collector need not wait for them.
    bool lost_before = false;
    bool operator==(const Numbering&) const = default;
};

// The jitterbuffer's numbering of one sender's packets, and its requests
// translated back. The stream is a run of the sender's numbers with one
// shift to the jitterbuffer's. What holds for each packet `take` is given,
// d being its distance from the run's newest number (the 16-bit difference,
// signed):
// - The first packet starts the run, in its own number.
// - Far: d > kWidestGap or d < -kFarthestLate. It never reaches the
//   jitterbuffer and changes nothing of the run: late packets and requests of
//   the run go on as before. It is only remembered, as the stream's possible
//   new place.
// - Far, and the very next packet after a far one, within kWidestGap after
//   it: the stream moved there. A new run starts at this packet, numbered
//   right after the jitterbuffer's last number and marked as having lost
//   what was before it; the old run's late packets and requests are behind
//   for good. Any other packet forgets the far one.
// - Late: -kFarthestLate <= d <= 0. Within the run (d above minus the run's
//   length) it passes in the run's shift and earns a credit; before the
//   run's start it is dropped.
// - Ahead: 0 < d <= kWidestGap. It earns a credit. When the gap before it
//   (d - 1 numbers, kRequestsPerNumber requests each) costs no more than the
//   credit of the last kCreditWindow (a credit a packet, less the requests
//   already allowed, plus kFreeRequests), it passes in the run's shift and the
//   gap's numbers may be asked for; otherwise a new run starts at it, as
//   after a jump.
// - Whatever would take a new number of the jitterbuffer's (ahead, or a new
//   run) is dropped while the jitterbuffer holds kHeldSpread numbers or more
//   behind its last output.
// A request names the jitterbuffer's number; it reaches the sender, in his
// number, only for a number of the current run inside a gap this input let
// through, within kFarthestLate of the run's newest, at most
// kRequestsPerNumber times.
class InputNumbering {
public:
    Numbering take(std::uint16_t sent, Instant now);
    // The sender's number for the jitterbuffer's request about `number`, or
    // none when its packet could no longer be taken or it was asked enough.
    std::optional<std::uint16_t> request(std::uint16_t number);
    // The jitterbuffer let `number` go (its output thread).
    void released(std::uint16_t number) { released_.store(number, std::memory_order_relaxed); }

    // Requests the credit of the last window still pays for, kFreeRequests included.
    std::uint32_t credit(Instant now);

private:
    struct Bucket {
        std::int64_t slot = -1;
        std::uint32_t earned = 0;
        std::uint32_t spent = 0;
    };
    static constexpr std::size_t kBuckets = 8;
    Bucket& bucket(Instant now);
    void start_run(std::uint16_t sent);
    Numbering renumber(std::uint16_t sent, bool lost_before);

    bool started_ = false;
    std::uint16_t high_ = 0;                  // the sender's newest number in the run
    std::uint16_t shift_ = 0;                 // the jitterbuffer's number less the sender's, in the run
    std::uint16_t next_ = 0;                  // the jitterbuffer's next number
    std::uint16_t run_first_ = 0;             // the jitterbuffer's first number of the run
    std::uint16_t run_length_ = 0;            // numbers of the run up to high_, at most kFarthestLate
    std::optional<std::uint16_t> candidate_;  // the last packet, when it was far: perhaps the stream's new place
    std::atomic<std::uint16_t> released_{0};
    std::array<Bucket, kBuckets> buckets_{};
    struct Asked {
        std::uint16_t number = 0;
        std::uint8_t times = 0;
    };
    std::array<Asked, 1024> asked_{};
};

// Takes a jitterbuffer of the receiving side as the RTP bin makes it:
// retransmission requests for ordinary gaps within kRepairWait, no lost
// events, its input numbered as above.
void tame_jitterbuffer(GstElement* jitterbuffer);

// The regular report interval of the RTP bin's session `session`, and its
// RTCP bandwidth in bits a second. A feedback session sends one early packet
// per regular interval; requests after it wait for the next regular report
// and are thrown away when it comes after their deadline. The stack's
// interval is 5 s, reckoned from a still screen's few bits longer still: every
// request but the first of a loss would be lost.
inline constexpr std::chrono::milliseconds kReportInterval{50};
inline constexpr double kRtcpBandwidth = 32000;
void quicken_feedback(GstElement* rtpbin, guint session);

// What the jitterbuffer's input said of `buffer`: the number its sender
// gave it, and whether the numbers before it were given up there.
struct SentNumber {
    std::uint16_t sequence = 0;
    bool lost_before = false;
};
std::optional<SentNumber> sent_sequence(GstBuffer* buffer);

}  // namespace ravlon_transport::webrtc::detail
