#pragma once
// Namespace ravlon_transport::webrtc::detail. What the stack's jitterbuffer
// may see of the technician's packets. An ordinary gap reaches it as a gap,
// so that it asks the sender for the missing packets; a jump, a gap the
// requests could not be paid for, and a lone packet far from the stream are
// numbered on from the last number it saw, so that it never waits for them.
// The number the sender gave rides beside each packet for the collector.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <gst/gst.h>

namespace ravlon_transport::webrtc::detail {

using Instant = std::chrono::steady_clock::time_point;

// The widest gap the jitterbuffer sees as one; a wider one is a jump.
inline constexpr std::uint16_t kWidestGap = 256;
// How far behind the newest number a late packet (a resent one among them)
// may come and still reach the jitterbuffer.
inline constexpr std::uint16_t kFarthestLate = 256;
// How often the jitterbuffer asks for one missing number, at most.
inline constexpr unsigned kRequestsPerNumber = 3;
// How long the jitterbuffer waits for a missing packet before it lets the
// packets behind it go: within the collector's own patience.
inline constexpr std::chrono::milliseconds kRepairWait{300};
// The most numbers the jitterbuffer may hold between its last output and its
// newest input; it waits on its input when it holds 32,765.
inline constexpr std::uint16_t kHeldSpread = 16384;
// The window over which the requests a gap may cause are paid for by the
// packets that came.
inline constexpr std::chrono::milliseconds kCreditWindow{1000};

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
// shift to the jitterbuffer's; whatever starts a new run (a jump, a gap the
// credit does not cover, a lone packet far away) leaves the old run's late
// packets and requests behind.
class InputNumbering {
public:
    Numbering take(std::uint16_t sent, Instant now);
    // The sender's number for the jitterbuffer's request about `number`, or
    // none when its packet could no longer be taken or it was asked enough.
    std::optional<std::uint16_t> request(std::uint16_t number);
    // The jitterbuffer let `number` go (its output thread).
    void released(std::uint16_t number) { released_.store(number, std::memory_order_relaxed); }

    // Requests the credit of the last window still pays for.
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
    std::optional<std::uint16_t> candidate_;  // a lone packet far away, perhaps the stream's new place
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
inline constexpr std::chrono::milliseconds kReportInterval{100};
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
