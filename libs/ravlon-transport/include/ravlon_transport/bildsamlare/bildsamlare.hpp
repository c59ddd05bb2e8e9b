#pragma once
// Namespaces ravlon_transport::bildsamlare and ravlon_transport::video (the
// receiving loop). The frame collector: puts the technician's H.264 RTP packets
// in order, joins them into Annex-B access units, and gives up a broken picture
// after a bounded wait, counting what it gave up so that the receiver can ask
// for a keyframe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/rakning.hpp"
#include "ravlon_transport/webrtc/webrtc_queue.hpp"

namespace ravlon_transport::bildsamlare {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kTick{50};
inline constexpr std::chrono::milliseconds kGapPatience{700};
inline constexpr std::size_t kPendingLimit = 4096;
inline constexpr std::uint64_t kHalfWindow = 0x8000;
inline constexpr std::uint64_t kWrap = 0x10000;

// One RTP packet of the technician's video track, header already read.
struct RtpPacket {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;
    std::vector<std::uint8_t> payload;
    // The stack gave up every number between the stream's previous packet
    // and this one: no wait for them.
    bool lost_before = false;
};

// One complete access unit: every NAL unit behind 00 00 00 01.
struct AssembledFrame {
    std::vector<std::uint8_t> data;
    std::uint32_t rtp_timestamp = 0;  // of the picture's last packet
    std::uint16_t dropped = 0;        // losses counted since the previous delivered frame
};

// Depacketises the payloads of one picture into `out`; false on a malformed
// payload, a fragment whose start is not in the picture among them. A fresh
// one per picture, so fragments never cross pictures.
class Depacketizer {
public:
    bool push(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

private:
    std::vector<std::uint8_t> fragment_;
    bool started_ = false;  // the fragmented unit's start came
};

// How far from the stream's newest number a packet may come, ahead or
// behind, and still be taken as the stream's: as far as the jitterbuffer's
// input lets a gap or a late packet through. One farther is the stream's new
// place only when the very next packet follows it within kJumpFollows;
// otherwise it is a stray, let go without moving anything.
inline constexpr std::uint64_t kFarFromStream = 256;
inline constexpr std::uint16_t kJumpFollows = 256;

class Bildsamlare {
public:
    // Extends the sequence number, stores the packet and moves every picture
    // it completes, or lets go, to the ready queue.
    void store(RtpPacket packet, Instant now);
    // The 50 ms tick: every hole waited for long enough is given up, and
    // whatever became complete is taken.
    void tick(Instant now);
    std::optional<AssembledFrame> pop_ready();

    // Every complete picture from pending, in order.
    std::vector<AssembledFrame> take_complete_frames();
    // Gives up everything pending.
    void drop_pending();

    std::uint64_t extend(std::uint16_t sequence);

    std::optional<std::uint64_t> next_expected() const { return next_expected_; }
    std::uint16_t drop_counter() const { return drops_; }

private:
    struct Pending {
        std::uint32_t timestamp = 0;
        bool marker = false;
        std::uint8_t kinds = 0;  // the NAL unit kinds a keyframe needs, as bits
        Instant arrived;
        std::vector<std::uint8_t> payload;
    };
    using PendingMap = std::map<std::uint64_t, Pending>;
    // A missing number with later packets here, and when the first of them came.
    struct Hole {
        std::uint64_t at = 0;
        Instant since;
    };

    std::uint64_t extended(std::uint16_t sequence) const;
    void count_drops(std::uint64_t n);
    bool far_from_stream(RtpPacket& packet, std::uint64_t ext, Instant now);
    bool begins_a_picture(std::uint64_t first) const;
    void remember_before(std::uint64_t first_kept);
    bool insert(std::uint64_t ext, RtpPacket packet, Instant now);
    void mark_start(PendingMap::iterator it);
    void take_keyframe_past_a_hole(std::uint64_t ext);
    void give_up_below(std::uint64_t start, const char* line);
    void settle(Instant now);
    std::optional<Hole> first_hole() const;
    void gap_timeout();
    std::uint64_t run_end(std::uint64_t in_run) const;
    bool has_hole(std::uint64_t start) const;
    std::optional<std::uint64_t> complete_picture_end(std::uint64_t from) const;
    void assemble(std::uint64_t first, std::uint64_t last, std::vector<AssembledFrame>& out);
    void erase_below(std::uint64_t first_kept);

    std::optional<std::uint64_t> highest_;
    std::optional<std::uint64_t> next_expected_;
    // What is known of the number just before next_expected_. A picture that
    // begins at next_expected_ is whole only when the packet there ended a
    // picture (its marker, or another timestamp), or when the stream began
    // there; where that packet never came, only the picture's own first
    // packet can say that nothing of it was lost.
    enum class Before { StreamStart, Packet, Hole };
    Before before_ = Before::StreamStart;
    std::uint32_t before_timestamp_ = 0;
    bool before_marker_ = false;
    bool seen_any_ = false;
    // Holes below this number were given up by the stack already.
    std::uint64_t given_up_below_ = 0;
    PendingMap pending_;
    // The bookkeeping that keeps each packet's cost to what it touches: the
    // runs of consecutive pending numbers (first to last), the numbers with
    // the marker bit, and the numbers that begin a picture (the pending
    // packet before them ends one or has another timestamp).
    std::map<std::uint64_t, std::uint64_t> runs_;
    std::set<std::uint64_t> markers_;
    std::set<std::uint64_t> starts_;
    // A lone packet far from the stream, kept until the next one says
    // whether the stream moved there.
    struct Candidate {
        RtpPacket packet;
        Instant arrived;
    };
    std::optional<Candidate> candidate_;
    std::uint16_t drops_ = 0;
    std::deque<AssembledFrame> ready_;
    // What was given up, said in the log: a line per kind, then tallies.
    ravlon_grund::LineTally lines_{ravlon_grund::kRepeatedLineInterval};
};

}  // namespace ravlon_transport::bildsamlare

namespace ravlon_transport::video {

// Where the collector reads packets: a closed queue is the end of the track.
using RtpQueue = webrtc::Queue<bildsamlare::RtpPacket>;

// The next access unit of the track, or nothing when the track has ended.
// Waits for a packet or the next 50 ms tick, whichever comes first.
boost::asio::awaitable<std::optional<bildsamlare::AssembledFrame>> receive_rtp_loop(bildsamlare::Bildsamlare& collector,
                                                                                    RtpQueue& packets);

}  // namespace ravlon_transport::video
