/*
 * Tests the H.264 video path: splitting Annex B access units into NAL units, packing them into RTP
 * packets with single-unit and FU-A payloads and negotiated header extensions, deriving 90 kHz
 * timestamps and pacing waits, keeping sent packets, and the two coroutines that send frames and
 * read RTCP. Small helpers build inputs (NAL units, start-coded access units, RTCP packets) and
 * decode outputs (RTP header fields, extension blocks, FU-A reassembly), so each test compares
 * what comes back with what went in. The coroutine tests share a fake track that records writes
 * with fake-clock times and can fail on demand. They also share fixtures that run the coroutine on
 * an io_context; in RtcpFixture, sent() must come before read(), since read() starts the reader.
 */
#include "ravlon_transport/video.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/korning.hpp"

namespace asio = boost::asio;
namespace video = ravlon_transport::video;
namespace webrtc = ravlon_transport::webrtc;
namespace rs = ravlon_stream::stream;
namespace mf = ravlon_video::mf;
namespace rlog = ravlon_grund::log;
using ravlon_grund::testing::FakeClock;
using video::Bytes;
using namespace std::chrono_literals;

namespace {

// Big-endian field readers over a 12-byte RTP header: bytes 2–3 hold the sequence number, byte 1's
// top bit is the marker.
std::uint16_t seq_of(const Bytes& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
std::uint32_t u32_at(const Bytes& p, std::size_t at) {
    return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}
bool marker(const Bytes& p) { return (p[1] & 0x80) != 0; }

// A NAL unit of `size` bytes with the given header byte; the body counts up
// so that a reassembly shows every byte in its place.
Bytes nal(std::uint8_t header, std::size_t size) {
    Bytes b(size);
    b[0] = header;
    // Each body byte is i*7+1 truncated to 8 bits, e.g. i=1 gives 8 and i=37 gives 260 mod 256 =
    // 4.
    for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// Joins units with four-byte start codes (00 00 00 01) by default, or three-byte ones (00 00 01)
// when long_codes is false.
Bytes annex_b(const std::vector<Bytes>& units, bool long_codes = true) {
    Bytes out;
    for (const auto& u : units) {
        if (long_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The NAL units back out of RTP packets (single NAL units and FU-A).
std::vector<Bytes> depacketize(const std::vector<Bytes>& packets) {
    std::vector<Bytes> units;
    for (const auto& p : packets) {
        const std::uint8_t first = p[12];
        // Any type other than 28 (FU-A) is taken as a whole NAL unit in one packet.
        if ((first & 0x1F) != 28) {
            units.emplace_back(p.begin() + 12, p.end());
            continue;
        }
        const std::uint8_t fu = p[13];
        // A start fragment rebuilds the unit's header byte from the F and NRI bits of the FU
        // indicator and the type bits of the FU header; later fragments append to the last unit
        // begun.
        if (fu & 0x80) units.push_back(Bytes{static_cast<std::uint8_t>((first & 0xE0) | (fu & 0x1F))});
        units.back().insert(units.back().end(), p.begin() + 14, p.end());
    }
    return units;
}

TEST(Packetize, SingleUnitsAndFragmentsAtTheMtu) {
    struct Row {
        std::string name;
        std::vector<std::size_t> sizes;
        std::size_t packets;
    };
    // The MTU counts the 12-byte header: 1188 payload bytes fit one packet.
    const Row rows[] = {
        {"small", {100}, 1},
        {"exactly the payload room", {1188}, 1},
        {"one byte over", {1189}, 2},
        {"sps pps idr", {20, 6, 5000}, 2 + 5},  // 4999 body bytes in fragments of 1186
        {"two small units", {30, 40}, 2},
    };
    for (const auto& row : rows) {
        std::vector<Bytes> units;
        for (std::size_t i = 0; i < row.sizes.size(); ++i)
            units.push_back(nal(static_cast<std::uint8_t>(0x60 | (i == row.sizes.size() - 1 ? 5 : 7)), row.sizes[i]));
        // Payload type 102, SSRC 0xCAFEBABE, sequence 65534 and timestamp 123456, in that order,
        // as the checks on bytes 1, 8, 2 and 4 below read them back.
        video::RtpState state{102, 0xCAFEBABE, 65534, 123456, std::nullopt};
        auto packets = video::packetize(annex_b(units), state);
        ASSERT_TRUE(packets.has_value()) << row.name;
        ASSERT_EQ(packets->size(), row.packets) << row.name;
        // Reassembly must give back every unit byte for byte, which also proves small units are
        // never merged into one packet.
        EXPECT_EQ(depacketize(*packets), units) << row.name;
        for (std::size_t i = 0; i < packets->size(); ++i) {
            const auto& p = (*packets)[i];
            EXPECT_LE(p.size(), video::kMtu) << row.name;
            EXPECT_EQ(p[0], 0x80) << row.name;
            EXPECT_EQ(p[1] & 0x7F, 102) << row.name;
            // 65534, 65535, 0, 1, …: the cast keeps the comparison in 16 bits.
            EXPECT_EQ(seq_of(p), static_cast<std::uint16_t>(65534 + i)) << row.name;  // wraps
            EXPECT_EQ(u32_at(p, 4), 123456U) << row.name;
            EXPECT_EQ(u32_at(p, 8), 0xCAFEBABEU) << row.name;
            // Only the last packet of the access unit carries the marker.
            EXPECT_EQ(marker(p), i + 1 == packets->size()) << row.name;
        }
        // The state's sequence ends one past the last packet, e.g. 65534 + 7 wraps to 5 for the
        // seven-packet row.
        EXPECT_EQ(state.sequence, static_cast<std::uint16_t>(65534 + row.packets)) << row.name;
    }
}

TEST(SplitNalUnits, StartCodesZeroStuffingAndBareUnits) {
    struct Row {
        std::string name;
        Bytes access_unit;
        std::vector<Bytes> units;
    };
    const Row rows[] = {
        {"short and long start codes", {0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x65, 8}, {{0x67, 9}, {0x65, 8}}},
        {"zero bytes before a start code belong to none",
         {0, 0, 1, 0x41, 7, 0, 0, 0, 0, 0, 1, 0x41, 6},
         {{0x41, 7}, {0x41, 6}}},
        {"bytes before the first start code are no unit", {9, 9, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
        {"an empty unit is left out", {0, 0, 1, 0, 0, 1, 0x65, 4}, {{0x65, 4}}},
        {"without a start code the whole unit", {0x65, 1, 2}, {{0x65, 1, 2}}},
        {"nothing", {}, {}},
    };
    for (const auto& row : rows) {
        std::vector<Bytes> got;
        // Each returned unit is copied into a Bytes so the rows can compare by value.
        for (auto unit : video::split_nal_units(row.access_unit)) got.emplace_back(unit.begin(), unit.end());
        EXPECT_EQ(got, row.units) << row.name;
    }
}

TEST(Packetize, FragmentHeadersCarryTheUnitsBits) {
    // 2999 body bytes behind the header split into fragments of 1186, 1186 and 627: three packets.
    const Bytes unit = nal(0x65, 3000);  // NRI 3, type 5
    video::RtpState state{96, 1, 0, 0, std::nullopt};
    auto packets = video::packetize(annex_b({unit}, false), state);
    ASSERT_TRUE(packets.has_value());
    ASSERT_EQ(packets->size(), 3U);
    // 0x85 is the start bit 0x80 plus type 5, 0x45 is the end bit 0x40 plus type 5, and a middle
    // fragment carries only the type.
    const std::uint8_t fu_headers[] = {0x85, 0x05, 0x45};  // S, none, E; type 5
    for (std::size_t i = 0; i < 3; ++i) {
        // 0x7C is 0x60 (the unit's NRI bits from 0x65) or-ed with type 28.
        EXPECT_EQ((*packets)[i][12], 0x7C) << i;  // F 0, NRI 3, type 28
        EXPECT_EQ((*packets)[i][13], fu_headers[i]) << i;
    }
}

TEST(Packetize, AnAccessUnitWithoutUnitsIsAnError) {
    video::RtpState state;
    // Both an empty buffer and a lone start code leave no NAL unit, and packetize returns no value
    // for either.
    EXPECT_FALSE(video::packetize(Bytes{}, state).has_value());
    EXPECT_FALSE(video::packetize(Bytes{0, 0, 0, 1}, state).has_value());
}

// The one-byte header extensions of a packet by id, and where its payload starts.
struct Extended {
    std::map<int, Bytes> elements;
    std::size_t payload_at = 12;
};
Extended extensions_of(const Bytes& p) {
    Extended out;
    // Byte 0's 0x10 is the RTP extension bit.
    if ((p[0] & 0x10) == 0) return out;
    EXPECT_EQ(p[12], 0xBE);
    EXPECT_EQ(p[13], 0xDE);
    // 0xBEDE marks the one-byte element form; bytes 14–15 give the block length in 32-bit words,
    // e.g. 3 words end the block at byte 28.
    const std::size_t end = 16 + 4 * std::size_t(p[14] << 8 | p[15]);
    out.payload_at = end;
    for (std::size_t at = 16; at < end;) {
        if (p[at] == 0) {  // padding
            ++at;
            continue;
        }
        const int id = p[at] >> 4;
        // The low nibble stores the element length minus one, so 0x90 is id 9 with one data byte.
        const std::size_t len = (p[at] & 0x0F) + 1u;
        out.elements[id] = Bytes(p.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                 p.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
        at += 1 + len;
    }
    return out;
}

// What the answer negotiated is what every packet carries: the mid, a
// transport-wide sequence number counting packets, a playout delay of zero;
// the extensions take their room from the payload, never beyond the MTU.
TEST(Packetize, NegotiatedHeaderExtensions) {
    const webrtc::HeaderExtension mid{9, std::string(webrtc::kExtensionMid)};
    const webrtc::HeaderExtension rid{10, std::string(webrtc::kExtensionRtpStreamId)};
    const webrtc::HeaderExtension cc{4, std::string(webrtc::kExtensionTransportCc)};
    const webrtc::HeaderExtension delay{5, std::string(webrtc::kExtensionPlayoutDelay)};
    struct Row {
        std::string name;
        std::vector<webrtc::HeaderExtension> negotiated;
        std::string mid;
        std::map<int, Bytes> first;  // the first packet's elements
        std::size_t block;           // bytes of the extension block
    };
    // Block sizes: mid "0" (2 bytes), transport-cc (3) and playout delay (4) make 9, padded to 12,
    // plus the 4-byte block header. The 17-byte mid exceeds the form's 16-byte element limit and
    // is left out, so only transport-cc's 3 bytes, padded to 4, remain.
    const Row rows[] = {
        {"none", {}, "0", {}, 0},
        {"stream ids only: nothing written", {rid}, "0", {}, 0},
        {"a browser's four and playout delay",
         {mid, rid, cc, delay},
         "0",
         {{9, {'0'}}, {4, {0x12, 0x34}}, {5, {0, 0, 0}}},
         4 + 12},
        {"a longer mid", {mid, delay}, "video0", {{9, {'v', 'i', 'd', 'e', 'o', '0'}}, {5, {0, 0, 0}}}, 4 + 12},
        {"a mid too long for the form", {mid, cc}, std::string(17, 'm'), {{4, {0x12, 0x34}}}, 4 + 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // rtp_extensions turns the negotiated ids and the mid into the state's extension set; a
        // stream-id entry alone writes no element.
        video::RtpState state{102, 7, 100, 5, std::nullopt, video::rtp_extensions(row.negotiated, row.mid)};
        // The transport-wide number starts at 0x1234 and must rise by one per packet, as the check
        // on element 4 below expects.
        state.extensions.transport_sequence = 0x1234;
        EXPECT_EQ(video::extension_bytes(state.extensions), row.block);
        const std::vector<Bytes> units = {nal(0x67, 20), nal(0x65, 1188)};
        auto packets = video::packetize(annex_b(units), state);
        ASSERT_TRUE(packets.has_value());
        // With extensions the 1188-byte unit no longer fits one packet.
        ASSERT_EQ(packets->size(), row.block ? 3u : 2u);
        std::vector<Bytes> stripped;
        for (std::size_t i = 0; i < packets->size(); ++i) {
            const Bytes& p = (*packets)[i];
            EXPECT_LE(p.size(), video::kMtu);
            EXPECT_EQ((p[0] & 0x10) != 0, row.block != 0);
            auto ext = extensions_of(p);
            EXPECT_EQ(ext.payload_at, 12 + row.block);
            auto expected = row.first;
            if (expected.count(4)) expected[4] = {0x12, static_cast<std::uint8_t>(0x34 + i)};
            EXPECT_EQ(ext.elements, expected) << "packet " << i;
            // Rebuilds a packet as the 12-byte header plus payload so depacketize can reassemble
            // it.
            Bytes plain(p.begin(), p.begin() + 12);
            plain.insert(plain.end(), p.begin() + static_cast<std::ptrdiff_t>(ext.payload_at), p.end());
            stripped.push_back(std::move(plain));
        }
        EXPECT_EQ(depacketize(stripped), units);
    }
}

TEST(Timestamps, AdvanceFromCaptureTimes) {
    struct Row {
        std::chrono::nanoseconds previous, now;
        std::uint32_t advance;
    };
    // The clock is 90 kHz, 90 ticks a millisecond, truncated: 33 ms gives 2970 and 999999 µs gives
    // 89999.91, so 89999.
    const Row rows[] = {
        {0ms, 33ms, 2970}, {1s, 1s, 0},      {100ms, 50ms, 0},                             // backwards counts as 0
        {0ns, 11us, 0},                                                                    // 0.99 ticks
        {0ns, 12us, 1},    {0ms, 1s, 90000}, {0ns, 999999us, 89999}, {0ns, 999999ns, 89},  // whole microseconds first
    };
    for (const auto& r : rows) EXPECT_EQ(video::timestamp_advance(r.previous, r.now), r.advance) << r.now.count();
}

TEST(Pacing, RateAndWait) {
    // Bytes a second: two and a half times the target, never below 1500 kbit/s.
    const std::pair<std::uint32_t, double> rates[] = {
        {0, 468'750}, {1000, 468'750}, {1500, 468'750}, {1501, 469'062.5}, {4000, 1'250'000},
    };
    for (const auto& [kbps, bytes_per_second] : rates)
        EXPECT_DOUBLE_EQ(video::pacing_rate(kbps), bytes_per_second) << kbps;
    const double floor = video::pacing_rate(0);
    struct Row {
        std::uint64_t bytes;
        std::chrono::microseconds elapsed;
        std::chrono::microseconds wait;  // rounded down to whole µs
    };
    // The due time is bytes divided by the rate: 10,120 / 468,750 s is 21.589 ms. The sender waits
    // the whole remaining gap only when it is 5 ms ahead or more: 16,580 µs elapsed leaves 5,009
    // µs, 16,590 µs leaves 4,999 µs, and the latter gets no wait.
    const Row rows[] = {
        {10 * 1012, 0us, 21589us},                       // ten packets of 1000 payload bytes: due at 21.6 ms
        {10 * 1012, 16590us, 0us},                       // just under 5 ms ahead: no sleep
        {10 * 1012, 16580us, 5009us}, {1012, 0us, 0us},  // 2.2 ms ahead
        {10 * 1012, 30000us, 0us},                       // late already
    };
    for (const auto& r : rows) {
        auto wait =
            std::chrono::duration_cast<std::chrono::microseconds>(video::pacing_wait(r.bytes, floor, r.elapsed));
        // A tolerance of 1 µs absorbs the rounding of the double-to-microsecond conversion.
        EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(r.wait.count()), 1.0) << r.elapsed.count();
    }
}

TEST(SentHistory, KeepsTheLastPackets) {
    // A capacity of 3 keeps sequences 12, 13 and 14 of the five added; find looks a packet up by
    // the sequence number inside its bytes.
    video::SentHistory history(3);
    for (std::uint16_t s = 10; s < 15; ++s)
        history.add(
            Bytes{0x80, 96, static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s), 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(history.find(11).has_value());
    ASSERT_TRUE(history.find(12).has_value());
    EXPECT_EQ(seq_of(*history.find(14)), 14);
}

// ------------------------------------------------------------------ the tasks

struct FakeTrack final : webrtc::ScreenTrack {
    // Each write is recorded with its fake-clock time, so tests can check both what went out and
    // when.
    FakeTrack(asio::io_context& io, FakeClock& c, int pt = 102) : clock(c), payload(pt), queue(io.get_executor()) {}
    std::uint32_t ssrc() const override { return 0x11223344; }
    int payload_type() const override { return payload; }
    // The branch stops at the packet numbered `fail_at` and stays stopped
    // until a restart, which only a restartable track allows. As behind the
    // real track, SRTP stops it at a packet older than its window.
    ravlon_grund::Result<void> write_rtp(std::span<const std::uint8_t> packet) override {
        const std::uint16_t seq = webrtc::rtp_sequence(packet);
        // Signed 16-bit difference, so 0xFFFF counts as behind 0x0000.
        const bool older = next && static_cast<std::int16_t>(seq - *next) < 0;
        // A packet behind the track's next sequence that webrtc::repeatable rejects stops the
        // branch just as fail_at does. fail_at fires when the write count reaches it, e.g. 1 stops
        // the second write, and is cleared so it fires once.
        if ((fail_at && written.size() == *fail_at) || (older && !webrtc::repeatable(seq, next))) {
            fail_at.reset();
            stopped = true;
        }
        if (stopped) return ravlon_grund::fail("appsrc är stängd");
        written.emplace_back(packet.begin(), packet.end());
        times.push_back(clock.now());
        // Only new packets move next; a resend of an older sequence leaves it where it was.
        if (!older) next = static_cast<std::uint16_t>(seq + 1);
        return {};
    }
    ravlon_grund::Result<void> restart() override {
        // A track that is not restartable leaves the outcome to the base class's restart.
        if (!restartable) return webrtc::ScreenTrack::restart();
        stopped = false;
        ++restarts;
        return {};
    }
    std::optional<std::uint16_t> next_sequence() const override { return next; }
    webrtc::Queue<Bytes>& rtcp() override { return queue; }

    FakeClock& clock;
    int payload;
    webrtc::Queue<Bytes> queue;
    std::vector<Bytes> written;
    std::vector<ravlon_grund::Clock::Instant> times;
    // Count of successful writes at which the next write stops the branch.
    std::optional<std::size_t> fail_at;
    bool stopped = false;
    bool restartable = false;
    int restarts = 0;
    // The sequence the next new packet must carry; next_sequence hands it to a sender starting
    // later on the same track.
    std::optional<std::uint16_t> next;
};

// A closed video channel that still holds `frames`.
ravlon_grund::Receiver<mf::EncodedFrame> frames_of(std::vector<mf::EncodedFrame> frames) {
    // Capacity is at least one so an empty frame list still builds a queue.
    auto [tx, rx] = ravlon_grund::bounded_queue<mf::EncodedFrame>(std::max<std::size_t>(frames.size(), 1));
    for (auto& f : frames) EXPECT_TRUE(tx.try_send(std::move(f)));
    return std::move(rx);
}

mf::EncodedFrame frame(std::chrono::nanoseconds time, std::vector<std::size_t> sizes, bool key = false) {
    std::vector<Bytes> units;
    // Keyframes use type-5 headers (0x65) and other frames type-1 headers (0x41), so a key flag
    // and its units always agree.
    for (auto s : sizes) units.push_back(nal(key ? 0x65 : 0x41, s));
    return mf::EncodedFrame{annex_b(units), key, time};
}

struct SenderFixture : ::testing::Test {
    asio::io_context io;
    FakeClock clock;
    std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>(io, clock);
    std::shared_ptr<rs::StreamShared> shared = std::make_shared<rs::StreamShared>(clock.now());
    std::shared_ptr<video::SentHistory> history = std::make_shared<video::SentHistory>();
    int failures = 0;

    void send(std::vector<mf::EncodedFrame> frames) {
        video::SenderOptions o;
        o.clock = &clock;
        o.history = history;
        // Draws count up from 0xFFFF0000, so the tests can tell which draw set the sequence and
        // which the timestamp.
        o.random = [n = std::uint32_t{0xFFFF0000}]() mutable { return n++; };
        o.on_send_failure = [this] { ++failures; };
        // Drives send_video_frames on io with these options; the frame channel is closed, so the
        // sender ends after the last frame.
        ravlon_grund::testing::run(io, video::send_video_frames(track, shared, frames_of(std::move(frames)), o));
    }
};

TEST_F(SenderFixture, TimestampsSequenceAndTypeFromTheFirstFrame) {
    shared->target_kbps = 2500;
    send({frame(5ms, {100}, true), frame(38ms, {100}), frame(38ms + 1s, {100, 2000})});
    // Frames of 100, 100 and 100+2000 bytes: the 2000-byte unit's 1999 body bytes need two
    // 1186-byte fragments, for 1+1+1+2 packets.
    ASSERT_EQ(track->written.size(), 5U);  // the last frame: one packet and two fragments
    // Random starts: the sequence from the first draw, the timestamp from the second.
    EXPECT_EQ(seq_of(track->written[0]), 0x0000);
    const std::uint32_t ts0 = u32_at(track->written[0], 4);
    EXPECT_EQ(ts0, 0xFFFF0001U);
    EXPECT_EQ(u32_at(track->written[1], 4), ts0 + 2970);
    // The third frame comes 1 s after the second, 90000 ticks; packets of one frame share its
    // timestamp, as packet 4 shows.
    EXPECT_EQ(u32_at(track->written[2], 4), ts0 + 2970 + 90000);  // wraps in 32 bits
    EXPECT_EQ(u32_at(track->written[4], 4), ts0 + 2970 + 90000);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(seq_of(track->written[i]), i);
        EXPECT_EQ(track->written[i][1] & 0x7F, 102);
        EXPECT_EQ(u32_at(track->written[i], 8), 0x11223344U);
        EXPECT_TRUE(history->find(static_cast<std::uint16_t>(i)).has_value());
    }
    EXPECT_EQ(shared->keyframe_sent_ms.load(), 1U);  // a keyframe at 0 ms
    EXPECT_EQ(failures, 0);
}

TEST_F(SenderFixture, PacesAKeyframeAtTheFloorRate) {
    shared->target_kbps = 1000;  // below the floor
    // Ten fragments of 1000 payload bytes each.
    std::vector<mf::EncodedFrame> frames;
    // A body of exactly 8 × 1186 bytes makes eight full fragments of 1200 bytes each.
    frames.push_back(mf::EncodedFrame{annex_b({nal(0x65, 1 + 8 * 1186)}), true, 0ms});
    // Packetizes once on a fresh default state just to confirm the packet count before sending.
    ASSERT_EQ(video::packetize(frames[0].data, *std::make_unique<video::RtpState>())->size(), 8U);
    send(std::move(frames));
    ASSERT_EQ(track->written.size(), 8U);
    const double rate = video::pacing_rate(1000);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < track->written.size(); ++i) {
        const double at_ms = std::chrono::duration<double, std::milli>(track->times[i] - track->times[0]).count();
        // Never more than 5 ms ahead of the rate; never waits past the due time.
        EXPECT_GE(at_ms, bytes / rate * 1000.0 - 5.0) << i;
        EXPECT_LE(at_ms, bytes / rate * 1000.0 + 0.01) << i;
        bytes += track->written[i].size();
    }
    using Ms = std::chrono::duration<double, std::milli>;
    // Seven 1200-byte packets before the last are 8400 bytes, 17.9 ms at the floor rate, so pacing
    // must spread the frame over more than 10 ms.
    EXPECT_GT(Ms(track->times.back() - track->times.front()).count(), 10.0);
}

TEST_F(SenderFixture, AFailedWriteEndsTheSenderWithAWarningAndTheSessionTold) {
    rlog::Capture logs;
    // The second write stops the track, which cannot restart, so the sender ends having written
    // only the first frame.
    track->fail_at = 1;
    send({frame(0ms, {100}), frame(33ms, {100}), frame(66ms, {100})});
    EXPECT_EQ(track->written.size(), 1U);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(logs.find("videon kunde inte skickas -- strömmen stannar").size(), 1U);
    // The bitrate record's final summary.
    auto summary = logs.find("videokvalitet");
    ASSERT_EQ(summary.size(), 1U);
    // The summary marks the end and counts the one frame that went out.
    EXPECT_EQ(summary[0].get("slut"), "true");
    EXPECT_EQ(summary[0].get("rutor"), "1");
}

TEST_F(SenderFixture, AStoppedTrackIsStartedAgainAndAsksForAKeyframe) {
    rlog::Capture logs;
    track->restartable = true;
    // Same failure at the second write, but the restart lets that packet and the third frame
    // through.
    track->fail_at = 1;
    send({frame(0ms, {100}), frame(33ms, {100}), frame(66ms, {100})});
    // The packet that found the branch stopped goes once it runs again.
    ASSERT_EQ(track->written.size(), 3U);
    EXPECT_EQ(seq_of(track->written[1]), 1);
    EXPECT_EQ(track->restarts, 1);
    // After a restart the sender asks the stream for a keyframe, since the receiver may have lost
    // packets meanwhile.
    EXPECT_TRUE(shared->keyframe_wanted.load());
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(logs.find("videopaketet kom inte fram, startar om videogrenen").size(), 1U);
    EXPECT_TRUE(logs.find("videon kunde inte skickas -- strömmen stannar").empty());
}

// SRTP refuses a sequence number far behind those it protected on the SSRC,
// so a sender that follows another on the track goes on from its packets.
TEST_F(SenderFixture, ALaterSenderContinuesTheTracksSequence) {
    // The track already carried packets up to 0x1233, so the sender must start at 0x1234 or the
    // SRTP window would refuse it.
    track->next = 0x1234;
    send({frame(0ms, {100}), frame(33ms, {100})});
    ASSERT_EQ(track->written.size(), 2U);
    EXPECT_EQ(seq_of(track->written[0]), 0x1234);
    EXPECT_EQ(seq_of(track->written[1]), 0x1235);
    // The sequence takes no draw here, so the timestamp gets the first one, 0xFFFF0000.
    EXPECT_EQ(u32_at(track->written[0], 4), 0xFFFF0000U);  // the timestamp still starts at random
}

TEST_F(SenderFixture, ATrackWithoutACodecSendsNothing) {
    rlog::Capture logs;
    // A negative payload type means no codec was negotiated; the sender writes nothing and logs
    // why.
    track->payload = -1;
    send({frame(0ms, {100})});
    EXPECT_TRUE(track->written.empty());
    ASSERT_EQ(logs.find("videon kunde inte skickas -- strömmen stannar").size(), 1U);
    EXPECT_NE(
        logs.find("videon kunde inte skickas -- strömmen stannar")[0].get("err").find("videospåret fick ingen kodek"),
        std::string::npos);
}

TEST_F(SenderFixture, StartLinesAndTheSixtiethFrame) {
    rlog::Capture logs;
    shared->target_kbps = 3000;
    std::vector<mf::EncodedFrame> frames;
    // 120 frames 33 ms apart, only the first a keyframe.
    for (int i = 0; i < 120; ++i) frames.push_back(frame(std::chrono::milliseconds(33 * i), {500}, i == 0));
    send(std::move(frames));
    // Startup logs one line for each of the first five frames; the periodic summary comes every 60
    // frames, hence two lines for 120.
    EXPECT_EQ(logs.find("videobild vid start").size(), 5U);
    auto lines = logs.find("video skickad");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].get("rutor"), "60");
    EXPECT_EQ(lines[1].get("rutor"), "120");
    EXPECT_EQ(lines[0].get("nyckelbilder"), "1");
    EXPECT_EQ(lines[0].get("mal_kbps"), "3000");
    EXPECT_EQ(lines[0].get("kodek"), "H264");
}

// ------------------------------------------------------------------ RTCP

void put32(Bytes& b, std::uint32_t v) {
    // Appends v big-endian, most significant byte first.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
Bytes rtcp_packet(std::uint8_t count, std::uint8_t type, const Bytes& body) {
    // Version 2 with count or FMT in the low five bits. The length field is total words minus one,
    // which equals the body's word count because the header is one word.
    Bytes b{static_cast<std::uint8_t>(0x80 | count), type, 0, static_cast<std::uint8_t>(body.size() / 4)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes pli(std::uint32_t media) {
    Bytes body;
    put32(body, 0x0A0B0C0D);
    put32(body, media);
    // PLI is payload-specific feedback (206) with FMT 1: sender SSRC, then media SSRC.
    return rtcp_packet(1, 206, body);
}
Bytes fir(std::uint32_t media) {
    Bytes body;
    put32(body, 0x0A0B0C0D);
    put32(body, 0);
    put32(body, media);
    put32(body, 0x01000000);
    // FIR is FMT 4 with media SSRC 0 in the header; its entry names the target SSRC, and the
    // request number 1 sits in the top byte.
    return rtcp_packet(4, 206, body);
}
Bytes rr(std::uint32_t about, std::uint8_t fraction) {
    Bytes body;
    put32(body, 0x0A0B0C0D);
    put32(body, about);
    // One report block: SSRC reported on, fraction lost in the top byte over 256, then four zero
    // words.
    put32(body, std::uint32_t{fraction} << 24);
    for (int i = 0; i < 4; ++i) put32(body, 0);
    return rtcp_packet(1, 201, body);
}
Bytes sr(std::uint32_t about, std::uint8_t fraction) {
    Bytes body;
    put32(body, 0x0A0B0C0D);
    // A sender report puts five words of sender info before the same report block.
    for (int i = 0; i < 5; ++i) put32(body, 7);  // NTP time, RTP time, packet and octet counts
    put32(body, about);
    put32(body, std::uint32_t{fraction} << 24);
    for (int i = 0; i < 4; ++i) put32(body, 0);
    return rtcp_packet(1, 200, body);
}
Bytes nack(std::uint32_t media, std::vector<std::pair<std::uint16_t, std::uint16_t>> entries) {
    Bytes body;
    put32(body, 0x0A0B0C0D);
    put32(body, media);
    // Generic NACK (205, FMT 1): each entry is a packet id and a bitmask where bit k also asks for
    // pid + k + 1.
    for (auto [pid, blp] : entries) put32(body, std::uint32_t{pid} << 16 | blp);
    return rtcp_packet(1, 205, body);
}
Bytes nack(std::uint32_t media, std::uint16_t pid, std::uint16_t blp) { return nack(media, {{pid, blp}}); }
// A NACK of `count` packets before `next` (a multiple of 17), newest first.
Bytes nack_before(std::uint32_t media, std::uint16_t next, std::size_t count) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
    // Each entry with mask 0xFFFF covers 17 packets, pid to pid+16; e.g. next 1000 and count 34
    // ask for 966..999. A remainder that is not a multiple of 17 is dropped.
    for (std::size_t at = 17; at <= count; at += 17)
        entries.emplace_back(static_cast<std::uint16_t>(next - at), 0xFFFF);
    return nack(media, entries);
}
Bytes join(std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// kOurs equals FakeTrack's SSRC; kOther stands for any other source.
constexpr std::uint32_t kOurs = 0x11223344, kOther = 0x55667788;

// The RTCP reader over a fake track that the sender has written to.
struct RtcpFixture {
    explicit RtcpFixture(std::size_t kept = webrtc::kRepeatWindow)
        : history(std::make_shared<video::SentHistory>(kept)) {}
    asio::io_context io;
    FakeClock clock;
    std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>(io, clock);
    std::shared_ptr<rs::StreamShared> shared = std::make_shared<rs::StreamShared>(clock.now());
    std::shared_ptr<video::SentHistory> history;
    int keyframes = 0;

    // Packets `first` to `first + count - 1` as the sender wrote them: on the
    // track and in the history. Only what goes after them is looked at.
    void sent(std::uint16_t first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto s = static_cast<std::uint16_t>(first + i);
            const Bytes p{
                0x80, 102,  static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s), 0, 0, 0, 0, 0x11, 0x22,
                0x33, 0x44, static_cast<std::uint8_t>(s * 3)};
            // Writing through the track also advances its next sequence, as the sender would.
            EXPECT_TRUE(track->write_rtp(p));
            history->add(p);
        }
        // Clearing here means written and times later hold resends only.
        track->written.clear();
        track->times.clear();
    }
    video::RtcpOptions options() {
        return {history, [this] { ++keyframes; }, &clock};
    }
    // Reads `batches`, `spacing` apart, until the queue ends.
    void read(const std::vector<Bytes>& batches, ravlon_grund::Clock::Duration spacing = 0ms) {
        // The reader is spawned before any batch, so each poll handles exactly the batch just
        // pushed.
        asio::co_spawn(io, video::read_rtcp(track, shared, options()), asio::detached);
        for (const auto& b : batches) {
            track->queue.push(b);
            io.poll();
            // With spacing 0 every batch arrives at the same fake instant.
            clock.advance(spacing);
        }
        track->queue.close();
        io.run();
    }
    std::vector<std::uint16_t> resent() const {
        std::vector<std::uint16_t> out;
        for (const auto& p : track->written) {
            out.push_back(seq_of(p));
            // Byte for byte as it first went: SRTP may protect a repeated
            // sequence number only over the same payload.
            EXPECT_EQ(p, history->find(seq_of(p)).value_or(Bytes{}));
        }
        return out;
    }
};

std::vector<std::uint16_t> numbers(std::uint16_t first, std::size_t count) {
    std::vector<std::uint16_t> out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

TEST(ReadRtcp, BatchesInOrderAndTheirEffects) {
    struct Row {
        std::string name;
        std::vector<Bytes> batches;
        int keyframes;         // asked of the stream
        std::size_t requests;  // batches with a PLI or FIR
        std::size_t traced_reports;
        std::vector<std::uint16_t> resent;
    };
    const Row rows[] = {
        {"pli", {pli(kOurs)}, 1, 1, 0, {}},
        {"fir", {fir(kOurs)}, 1, 1, 0, {}},
        {"pli then rr", {join({pli(kOurs), rr(kOurs, 64)})}, 1, 1, 1, {}},
        {"rr then pli, as a browser sends it", {join({rr(kOurs, 64), pli(kOurs)})}, 1, 1, 1, {}},
        {"sr then fir", {join({sr(kOurs, 64), fir(kOurs)})}, 1, 1, 1, {}},
        {"a burst in one packet is one keyframe",
         {join({rr(kOurs, 0), pli(kOurs), pli(kOurs), fir(kOurs)})},
         1,
         1,
         1,
         {}},
        {"rr about another source", {rr(kOther, 64)}, 0, 0, 0, {}},
        {"pli about another source", {join({rr(kOurs, 0), pli(kOther)})}, 0, 0, 1, {}},
        {"two batches", {pli(kOurs), rr(kOurs, 128)}, 1, 1, 1, {}},
        {"nack with a bitmask; 12 is not asked", {nack(kOurs, 10, 0b101)}, 0, 0, 0, {10, 11, 13}},
        {"nack after a report and beside a pli", {join({rr(kOurs, 0), pli(kOurs), nack(kOurs, 12, 0)})}, 1, 1, 1, {12}},
        {"nack for another source", {nack(kOther, 10, 0)}, 0, 0, 0, {}},
        {"nack of a packet gone from the history: a keyframe instead", {nack(kOurs, 9, 0b1)}, 1, 0, 0, {10}},
        {"nack of packets not sent yet: nothing lost", {nack(kOurs, 14, 0b11)}, 0, 0, 0, {14}},
        {"a nack asked again at once goes once",
         {join({nack(kOurs, 11, 0), nack(kOurs, 11, 0)}), nack(kOurs, 11, 0)},
         0,
         0,
         0,
         {11}},
    };
    for (const auto& row : rows) {
        rlog::Capture logs;
        // A history of 5 holds sequences 10..14 and the track's next is 15, which sets the rows'
        // outcomes. Nacking 9 finds it gone, so a keyframe replaces it while 10 still goes.
        // Nacking 14 with 0b11 also names 15 and 16, which were never sent and so count as nothing
        // lost.
        RtcpFixture f(5);
        f.sent(10, 5);
        f.read(row.batches);
        EXPECT_EQ(f.keyframes, row.keyframes) << row.name;
        // One keyframe-request line per batch that held a PLI or FIR about our source, however
        // many it held.
        EXPECT_EQ(logs.find("teknikern bad om en nyckelbild").size(), row.requests) << row.name;
        // One line per batch with a report block about our source; PLI or NACK alone does not log
        // it.
        EXPECT_EQ(logs.find("mottagarrapportens förlust, används inte").size(), row.traced_reports) << row.name;
        EXPECT_EQ(logs.find("RTCP för videospåret").size(), row.batches.size()) << row.name;
        EXPECT_EQ(f.resent(), row.resent) << row.name;
        EXPECT_FALSE(f.track->stopped) << row.name;
    }
}

// After a long cut the receiver asks for everything it missed. What SRTP
// would refuse does not go; one keyframe repairs the rest, and the branch
// never stops for it.
TEST(ReadRtcp, ANackAfterACutResendsOnlyTheWindowAndAsksOneKeyframe) {
    rlog::Capture logs;
    RtcpFixture f(1024);
    f.track->restartable = true;
    f.sent(0, 1000);
    // 306 packets, 694..999, are asked. Only the 128 newest are resent, the rest, 178, are
    // refused, and one keyframe covers them; the log line's counts show the window is 128.
    f.read({join({rr(kOurs, 255), nack_before(kOurs, 1000, 306)})});
    auto resent = f.resent();
    std::sort(resent.begin(), resent.end());
    EXPECT_EQ(resent, numbers(1000 - webrtc::kRepeatWindow, webrtc::kRepeatWindow));
    EXPECT_EQ(f.keyframes, 1);
    EXPECT_EQ(f.track->restarts, 0);
    EXPECT_FALSE(f.track->stopped);
    const auto lines = logs.find("teknikern saknade paket, skickar om");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].get("begarda"), "306");
    EXPECT_EQ(lines[0].get("omskickade"), "128");
    EXPECT_EQ(lines[0].get("vagrade"), "178");
    EXPECT_EQ(lines[0].get("nyckelbild"), "true");
}

TEST(ReadRtcp, NackFloodsAreBounded) {
    struct Row {
        std::string name;
        std::vector<Bytes> batches;
        ravlon_grund::Clock::Duration spacing;
        std::size_t resent;
    };
    // 1,200 bytes: 297 entries of 17 packets each.
    const Bytes big = nack_before(kOurs, 1000, 297 * 17);
    ASSERT_EQ(big.size(), 1200U);
    const Row rows[] = {
        {"one packet of 1,200 bytes: the window", {big}, 0ms, webrtc::kRepeatWindow},
        {"the same packet again at once: nothing more", {big, big, big}, 0ms, webrtc::kRepeatWindow},
        {"every 60 ms for most of a second: the second's allowance",
         std::vector<Bytes>(16, nack_before(kOurs, 1000, 136)), 60ms, video::kResendsPerSecond},
    };
    for (const auto& row : rows) {
        RtcpFixture f(1024);
        f.track->restartable = true;
        f.sent(0, 1000);
        f.read(row.batches, row.spacing);
        EXPECT_EQ(f.track->written.size(), row.resent) << row.name;
        EXPECT_EQ(f.track->restarts, 0) << row.name;
        EXPECT_GE(f.keyframes, 1) << row.name;
    }
}

// The allowance holds in any second, not only in seconds counted from a
// first resend: one resend at 0 ms, two windows' worth at 980 ms and one
// more at 1,000 ms may not put more than the allowance within a second.
TEST(ReadRtcp, TheAllowanceHoldsInAnySecond) {
    RtcpFixture f(1024);
    // Sequences 0..127 are sent, so next starts one past the last.
    f.sent(0, webrtc::kRepeatWindow);
    asio::co_spawn(f.io, video::read_rtcp(f.track, f.shared, f.options()), asio::detached);
    std::vector<ravlon_grund::Clock::Instant> times;
    std::uint16_t next = webrtc::kRepeatWindow;
    const auto ask = [&](const Bytes& batch) {
        f.track->queue.push(batch);
        f.io.poll();
        // Each send_more clears the track's times through sent(), so every ask adds only its own
        // resends.
        times.insert(times.end(), f.track->times.begin(), f.track->times.end());
    };
    const auto send_more = [&] {
        f.sent(next, webrtc::kRepeatWindow);
        next = static_cast<std::uint16_t>(next + webrtc::kRepeatWindow);
    };
    // One resend at 0 ms, of packet 127.
    ask(nack(kOurs, static_cast<std::uint16_t>(next - 1), 0));
    f.clock.advance(980ms);
    for (int i = 0; i < 2; ++i) {
        send_more();
        ask(nack_before(kOurs, next, 136));
    }
    f.clock.advance(20ms);
    send_more();
    ask(nack_before(kOurs, next, 136));
    f.track->queue.close();
    f.io.run();
    std::size_t most = 0;
    for (const auto t : times)
        most = std::max<std::size_t>(
            most, std::count_if(times.begin(), times.end(), [&](auto u) { return u <= t && t - u < 1s; }));
    EXPECT_EQ(most, video::kResendsPerSecond);
    EXPECT_EQ(times.size(), video::kResendsPerSecond + 1) << "the one at 0 ms left room for one at 1,000 ms";
}

TEST(ReadRtcp, TheReportsShareOfLoss) {
    rlog::Capture logs;
    asio::io_context io;
    FakeClock clock;
    auto track = std::make_shared<FakeTrack>(io, clock);
    track->queue.push(rr(0x11223344, 64));
    track->queue.close();
    // Empty options and a default StreamShared suffice, since a report only logs its loss share
    // and triggers nothing.
    ravlon_grund::testing::run(io, video::read_rtcp(track, std::make_shared<rs::StreamShared>(), {}));
    auto lines = logs.find("mottagarrapportens förlust, används inte");
    ASSERT_EQ(lines.size(), 1U);
    // Fraction 64 over 256 is 0.25.
    EXPECT_EQ(lines[0].get("andel"), "0.25");
}

}  // namespace
