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
};

// One complete access unit: every NAL unit behind 00 00 00 01.
struct AssembledFrame {
    std::vector<std::uint8_t> data;
    std::uint32_t rtp_timestamp = 0;  // of the picture's last packet
    std::uint16_t dropped = 0;        // losses counted since the previous delivered frame
};

// Depacketises the payloads of one picture into `out`; false on a malformed
// payload. A fresh one per picture, so fragments never cross pictures.
class Depacketizer {
public:
    bool push(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

private:
    std::vector<std::uint8_t> fragment_;
};

class Bildsamlare {
public:
    // Extends the sequence number, stores the packet and moves every picture
    // it completes to the ready queue.
    void store(RtpPacket packet, Instant now);
    // The 50 ms tick: the gap timeout, then whatever became complete.
    void tick(Instant now);
    std::optional<AssembledFrame> pop_ready();

    // Every complete picture from pending, in order; starts the gap timer when
    // a packet is missing with later ones already here.
    std::vector<AssembledFrame> take_complete_frames(Instant now);
    // Gives up everything pending.
    void drop_pending();

    std::uint64_t extend(std::uint16_t sequence);

    std::optional<std::uint64_t> next_expected() const { return next_expected_; }
    std::uint16_t drop_counter() const { return drops_; }

private:
    struct Pending {
        std::uint32_t timestamp = 0;
        bool marker = false;
        std::vector<std::uint8_t> payload;
    };
    void count_drops(std::uint64_t n);
    void gap_timeout();
    bool has_hole(std::uint64_t from) const;
    std::optional<std::uint64_t> complete_picture_end(std::uint64_t from, Instant now);
    void assemble(std::uint64_t first, std::uint64_t last, std::vector<AssembledFrame>& out);

    std::optional<std::uint64_t> highest_;
    std::optional<std::uint64_t> next_expected_;
    std::optional<Instant> gap_since_;
    std::map<std::uint64_t, Pending> pending_;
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
