/*
 * Drives the collector bs::Bildsamlare through scripted packet and clock steps and compares what
 * it releases with expected tables. Each released picture is checked as its bytes plus a dropped
 * count. play hands each Pkt to store and each Tick to tick on a clock of its own, and drains
 * pop_ready after every step, so all timing comes from the script. The remaining tests cover the
 * 16-bit sequence extension, the saturating drop counter, bounded delay under a minute of random
 * loss, and receive_rtp_loop ticking with an idle queue and ending once the queue is closed.
 */
#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include "ravlon_grund/testing/korning.hpp"

namespace {

namespace bs = ravlon_transport::bildsamlare;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One RTP packet as store receives it; lost_before mirrors the flag the input numbering sets.
struct Pkt {
    std::uint16_t seq;
    std::uint32_t ts;
    bool marker;
    Bytes payload;
    bool lost_before = false;  // the stack gave up the numbers before it
};
// Advances the script's clock, then calls tick at the new time.
struct Tick {
    std::chrono::milliseconds after;  // since the previous step
};
using Step = std::variant<Pkt, Tick>;

// A released picture: its start-code-prefixed bytes and the dropped count reported with it.
struct Out {
    Bytes data;
    std::uint16_t dropped;
    bool operator==(const Out&) const = default;
};

// A single-NAL payload (non-IDR slice) that names its packet.
Bytes single(std::uint8_t tag) { return {0x41, tag, 0xEE}; }
// Puts the four-byte start code 00 00 00 01 in front of the NAL unit's bytes.
Bytes unit(std::initializer_list<std::uint8_t> nal) {
    Bytes b(nal.size() + 4, 0);
    b[3] = 1;
    std::size_t i = 4;
    for (auto v : nal) b[i++] = v;
    return b;
}
// What the collector makes of single(tag).
Bytes nal(std::uint8_t tag) { return unit({0x41, tag, 0xEE}); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct Case {
    std::string name;
    std::vector<Step> script;
    std::vector<Out> frames;
};

std::vector<Out> play(const std::vector<Step>& script) {
    bs::Bildsamlare c;
    // A fixed start time, so that no result depends on the real clock.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<Out> out;
    for (const auto& step : script) {
        if (const auto* p = std::get_if<Pkt>(&step)) {
            // lost_before passes straight through to the RtpPacket.
            c.store(bs::RtpPacket{p->seq, p->ts, p->marker, p->payload, p->lost_before}, now);
        } else {
            now += std::get<Tick>(step).after;
            c.tick(now);
        }
        while (auto f = c.pop_ready()) out.push_back({f->data, f->dropped});
    }
    return out;
}

// All share timestamp 7 and none carries the marker, so none of them can complete a picture.
std::vector<Step> many_without_marker(std::uint16_t first, int count) {
    std::vector<Step> s;
    for (int i = 0; i < count; ++i) s.push_back(Pkt{static_cast<std::uint16_t>(first + i), 7, false, single(1)});
    return s;
}

// `count` pictures of three packets each whose middle packet never comes,
// from sequence 0 and timestamp 1 on.
std::vector<Step> broken_pictures(int count) {
    // For a count of 10: sequence numbers 0..29 with holes at 1, 4, ..., 28, so twenty packets are
    // stored, each picture marked at its second packet.
    std::vector<Step> s;
    for (int i = 0; i < count; ++i) {
        const auto seq = static_cast<std::uint16_t>(3 * i);
        const auto ts = static_cast<std::uint32_t>(i + 1);
        s.push_back(Pkt{seq, ts, false, single(1)});
        s.push_back(Pkt{static_cast<std::uint16_t>(seq + 2), ts, true, single(2)});
    }
    return s;
}

std::vector<Step> join(std::vector<Step> a, std::initializer_list<Step> b) {
    a.insert(a.end(), b);
    return a;
}

std::vector<Case> cases() {
    std::vector<Case> t;
    // 11 fills the gap after the marker packet has arrived, and the picture comes out whole.
    t.push_back({"reordered packets join in sequence order",
                 {Pkt{10, 1, false, single(10)}, Pkt{12, 1, true, single(12)}, Pkt{11, 1, false, single(11)}},
                 {{cat({nal(10), nal(11), nal(12)}), 0}}});
    t.push_back({"a duplicate of a pending packet replaces it",
                 {Pkt{10, 1, false, single(1)}, Pkt{10, 1, false, single(2)}, Pkt{11, 1, true, single(11)}},
                 {{cat({nal(2), nal(11)}), 0}}});
    t.push_back({"a duplicate of an assembled packet is ignored",
                 {Pkt{10, 1, true, single(10)}, Pkt{10, 1, true, single(10)}, Pkt{11, 2, true, single(11)}},
                 {{nal(10), 0}, {nal(11), 0}}});
    // 65535 arrives after 0 and 1, yet sorts before them across the wrap.
    t.push_back({"the wrap 65535 to 0 with a late 65535",
                 {Pkt{65534, 1, false, single(1)}, Pkt{0, 1, false, single(3)}, Pkt{1, 1, true, single(4)},
                  Pkt{65535, 1, false, single(2)}},
                 {{cat({nal(1), nal(2), nal(3), nal(4)}), 0}}});
    // 699 ms is one short of the patience, so only the final 1 ms releases picture 2.
    t.push_back({"a lost middle packet gives up its picture after 700 ms",
                 {Pkt{10, 1, false, single(10)}, Pkt{12, 1, true, single(12)}, Pkt{13, 2, false, single(13)},
                  Pkt{14, 2, true, single(14)}, Tick{699ms}, Tick{1ms}},
                 {{cat({nal(13), nal(14)}), 2}}});
    t.push_back(
        {"a gap where every pending packet shares the broken timestamp drops them all",
         {Pkt{10, 1, false, single(10)}, Pkt{12, 1, false, single(12)}, Tick{700ms}, Pkt{13, 2, true, single(13)}},
         {{nal(13), 2}}});
    // The ten broken pictures are expected to go together, with a count of 20.
    t.push_back({"one wait gives up ten broken pictures ahead of a complete one",
                 join(broken_pictures(10), {Pkt{30, 11, true, single(30)}, Tick{700ms}}),
                 {{nal(30), 20}}});
    t.push_back(
        {"one wait gives up the broken pictures ahead of one still arriving",
         join(broken_pictures(10), {Pkt{30, 11, false, single(30)}, Tick{700ms}, Pkt{31, 11, true, single(31)}}),
         {{cat({nal(30), nal(31)}), 20}}});
    // broken_pictures(3) stores 0, 2, 3, 5, 6 and 8; 1350 ms pass before 9 completes picture 4,
    // and the last 50 ms releases it with a count of 6.
    t.push_back({"when every later picture is broken too, they go in the same wait",
                 join(broken_pictures(3), {Tick{700ms}, Tick{650ms}, Pkt{9, 4, true, single(9)}, Tick{50ms}}),
                 {{nal(9), 6}}});
    // Nothing after 11 shows a hole, so 5 s pass with nothing given up.
    t.push_back(
        {"a missing packet at the end starts no timer",
         {Pkt{10, 1, false, single(10)}, Pkt{11, 1, false, single(11)}, Tick{5000ms}, Pkt{12, 1, true, single(12)}},
         {{cat({nal(10), nal(11), nal(12)}), 0}}});
    {
        // 4097 markerless packets at 100..4196, then 4197 with the marker and a new timestamp; the
        // picture is expected with a count of 4097.
        auto script = many_without_marker(100, 4097);
        script.push_back(Pkt{static_cast<std::uint16_t>(100 + 4097), 8, true, single(9)});
        t.push_back({"the 4097th pending packet empties the buffer", script, {{nal(9), 4097}}});
    }
    // 0x7C is an FU-A indicator; 0x85 and 0x45 carry the start and end bits with type 5, so the
    // rebuilt header is 0x7C & 0xE0 | 5 = 0x65.
    t.push_back({"FU-A ending in the picture's last packet rebuilds the header",
                 {Pkt{1, 1, false, {0x7C, 0x85, 0xAA}}, Pkt{2, 1, false, {0x7C, 0x05, 0xBB}},
                  Pkt{3, 1, true, {0x7C, 0x45, 0xCC}}},
                 {{unit({0x65, 0xAA, 0xBB, 0xCC}), 0}}});
    // The picture at timestamp 1 has a start fragment and no end.
    t.push_back({"FU-A without its end leaves an empty picture, dropped and counted",
                 {Pkt{1, 1, true, {0x7C, 0x85, 0xAA}}, Pkt{2, 2, true, single(2)}},
                 {{nal(2), 1}}});
    t.push_back({"FU-A with a lost middle fragment: the picture is given up after 700 ms",
                 {Pkt{1, 1, false, {0x7C, 0x85, 0xAA}}, Pkt{3, 1, true, {0x7C, 0x45, 0xCC}}, Pkt{4, 2, true, single(4)},
                  Tick{700ms}},
                 {{nal(4), 2}}});
    // The picture at timestamp 2 begins with a middle fragment (0x05, no start bit).
    t.push_back({"FU-A without its start fragment makes the picture bad",
                 {Pkt{1, 1, true, single(1)}, Pkt{2, 2, false, {0x7C, 0x05, 0xBB}}, Pkt{3, 2, true, {0x7C, 0x45, 0xCC}},
                  Pkt{4, 3, true, single(4)}},
                 {{nal(1), 0}, {nal(4), 1}}});
    t.push_back({"FU-A fragments reordered and duplicated join in sequence order",
                 {Pkt{0, 0, true, single(0)}, Pkt{3, 1, true, {0x7C, 0x45, 0xCC}}, Pkt{1, 1, false, {0x7C, 0x85, 0xAA}},
                  Pkt{2, 1, false, {0x7C, 0x05, 0xBB}}, Pkt{2, 1, false, {0x7C, 0x05, 0xBB}}},
                 {{nal(0), 0}, {unit({0x65, 0xAA, 0xBB, 0xCC}), 0}}});
    // 0x18 is STAP-A; each unit follows a two-byte size, here 2 and 2.
    t.push_back({"STAP-A gives each of its units",
                 {Pkt{1, 1, true, {0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}}},
                 {{cat({unit({0x67, 0x42}), unit({0x68, 0xCE})}), 0}}});
    // The size field says 9, but only 2 bytes follow.
    t.push_back({"a STAP-A size past the payload makes the picture bad",
                 {Pkt{1, 1, false, {0x18, 0, 9, 0x67, 0x42}}, Pkt{2, 1, true, single(2)}, Pkt{3, 2, true, single(3)}},
                 {{nal(3), 1}}});
    // The two-byte access unit delimiter (type 9) and the three-byte slice come out; the two-byte
    // slice and the one-byte packet are expected as a count of 2.
    t.push_back({"two bytes are an access unit delimiter or nothing",
                 {Pkt{1, 1, true, {0x09, 0xF0}}, Pkt{2, 2, true, {0x41, 0x01, 0x02}}, Pkt{3, 3, true, {0x21, 0x01}},
                  Pkt{4, 4, true, {0x41}}, Pkt{5, 5, true, single(5)}},
                 {{unit({0x09, 0xF0}), 0}, {unit({0x41, 0x01, 0x02}), 0}, {nal(5), 2}}});
    // NAL types 25, 29 and 0 (0x19, 0x1D, 0x00).
    t.push_back({"other NAL types are errors",
                 {Pkt{1, 1, true, {0x19, 0, 0}}, Pkt{2, 2, true, {0x1D, 0x85, 1}}, Pkt{3, 3, true, {0x00, 1}},
                  Pkt{4, 4, true, single(4)}},
                 {{nal(4), 3}}});
    // A keyframe whose parameter sets come with it: an aggregation packet of
    // an SPS and a PPS, then the IDR.
    const Bytes sets{0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE};
    // An IDR slice, type 5.
    const Bytes idr{0x65, 0x88, 0x80};
    // Expected output for the sets packet followed by the IDR: three start-code units.
    const Bytes keyframe = cat({unit({0x67, 0x42}), unit({0x68, 0xCE}), unit({0x65, 0x88, 0x80})});
    // 11 is missing, yet the complete keyframe at 13 and 14 comes out at once, with no tick.
    t.push_back({"a whole keyframe past a hole gives up what is before it at once",
                 {Pkt{10, 1, false, single(10)}, Pkt{12, 1, true, single(12)}, Pkt{13, 2, false, sets},
                  Pkt{14, 2, true, idr}, Pkt{15, 3, true, single(15)}},
                 {{keyframe, 2}, {nal(15), 0}}});
    t.push_back({"a whole keyframe past holes in a row gives them all up",
                 join(broken_pictures(5), {Pkt{15, 6, false, sets}, Pkt{16, 6, true, idr}}),
                 {{keyframe, 10}}});
    // No Tick follows, so the expected list is empty.
    t.push_back({"an IDR without its parameter sets waits as any picture does",
                 {Pkt{10, 1, false, single(10)}, Pkt{12, 1, true, single(12)}, Pkt{13, 2, true, idr}},
                 {}});
    // 14 is missing inside the keyframe.
    t.push_back(
        {"a keyframe still missing a packet waits as any picture does",
         {Pkt{10, 1, false, single(10)}, Pkt{12, 1, true, single(12)}, Pkt{13, 2, false, sets}, Pkt{15, 2, true, idr}},
         {}});
    // FU-A fragments of one IDR: start, middle, end.
    const Bytes fu_start{0x7C, 0x85, 0xAA}, fu_middle{0x7C, 0x05, 0xBB}, fu_end{0x7C, 0x45, 0xCC};
    // 14 arrives flagged lost_before (the fifth field), so 13 is never waited for; the keyframe at
    // timestamp 2 never comes out, and 17 carries a count of 5.
    t.push_back({"the rest of a keyframe whose middle fragment the stack gave up never comes out",
                 {Pkt{10, 1, true, single(10)}, Pkt{11, 2, false, sets}, Pkt{12, 2, false, fu_start},
                  Pkt{14, 2, false, fu_middle, true}, Pkt{15, 2, false, fu_middle}, Pkt{16, 2, true, fu_end},
                  Pkt{17, 3, true, single(17)}},
                 {{nal(10), 0}, {nal(17), 5}}});
    // Numbers 10..13 are missing, and the keyframe's packets begin with a middle fragment.
    t.push_back({"a keyframe's fragments right behind a hole are given up, not taken for a picture",
                 {Pkt{9, 1, false, single(9)}, Pkt{14, 2, false, fu_middle}, Pkt{15, 2, true, fu_end},
                  Pkt{16, 3, true, single(16)}, Tick{700ms}},
                 {{nal(16), 3}}});
    // 10 is missing, and the keyframe at 11 and 12 comes out at once with a count of 1.
    t.push_back({"a whole keyframe right behind a hole shows by its parameter sets that it lost nothing",
                 {Pkt{9, 1, false, single(9)}, Pkt{11, 2, false, sets}, Pkt{12, 2, true, idr}},
                 {{keyframe, 1}}});
    // The flag on 13 means nothing waits for 11.
    t.push_back({"what the stack gave up is not waited for",
                 {Pkt{10, 1, false, single(10)}, Pkt{12, 1, true, single(12)}, Pkt{13, 2, true, single(13), true}},
                 {{nal(13), 2}}});
    // The flag on 13 covers 11 only; 14 is still awaited and arrives at 699 ms, inside the
    // patience.
    t.push_back(
        {"what the stack gave up ends only the holes before it",
         {Pkt{10, 1, false, single(10)}, Pkt{12, 1, true, single(12)}, Pkt{13, 2, true, single(13), true},
          Pkt{15, 4, false, single(15)}, Pkt{16, 4, true, single(16)}, Tick{699ms}, Pkt{14, 3, true, single(14)}},
         {{nal(13), 2}, {nal(14), 0}, {cat({nal(15), nal(16)}), 0}}});
    // 30000 lies far ahead of 10; 11 and 12 still come out in order after it.
    t.push_back({"a lone packet far ahead is not the stream's new place: a still screen after it is shown",
                 {Pkt{10, 1, true, single(10)}, Pkt{30000, 9, true, single(9)}, Tick{700ms}, Tick{700ms},
                  Pkt{11, 2, true, single(11)}, Tick{700ms}, Pkt{12, 3, true, single(12)}},
                 {{nal(10), 0}, {nal(11), 0}, {nal(12), 0}}});
    // 100 is far from 40000; 40001 continues the stream.
    t.push_back(
        {"a lone packet far behind is let go as well",
         {Pkt{40000, 1, true, single(40)}, Pkt{100, 9, true, single(9)}, Tick{700ms}, Pkt{40001, 2, true, single(41)}},
         {{nal(40), 0}, {nal(41), 0}}});
    // 20001 follows the jump to 20000 directly, so the stream has moved there; the late 11 yields
    // nothing.
    t.push_back({"a jump the next packet follows is the stream's new place",
                 {Pkt{10, 1, true, single(10)}, Pkt{20000, 2, false, sets}, Pkt{20001, 2, true, idr},
                  Pkt{20002, 3, true, single(22)}, Pkt{11, 4, true, single(11)}},
                 {{nal(10), 0}, {keyframe, 1}, {nal(22), 0}}});
    t.push_back({"past a jump, a picture that may have lost its start is given up",
                 {Pkt{10, 1, true, single(10)}, Pkt{20000, 2, false, single(20)}, Pkt{20001, 2, true, single(21)},
                  Pkt{20002, 3, true, single(22)}},
                 {{nal(10), 0}, {nal(22), 3}}});
    // A stray far off never holds the stream, however many come and
    // wherever the 16-bit numbers wrap them to.
    for (const std::uint16_t far : {1000, 4000, 20000, 30000}) {
        // Each case puts the stray at 10 + far. Picture 2 arrives across 750 ms and picture 3
        // across 700 ms, and both are still expected whole.
        t.push_back({"a lone packet " + std::to_string(far) + " ahead holds up no picture still arriving",
                     {Pkt{10, 1, true, single(10)}, Pkt{static_cast<std::uint16_t>(10 + far), 9, true, single(9)},
                      Pkt{11, 2, false, single(11)}, Tick{700ms}, Tick{50ms}, Pkt{12, 2, true, single(12)}, Tick{700ms},
                      Pkt{13, 3, false, single(13)}, Tick{700ms}, Pkt{14, 3, true, single(14)}},
                     {{nal(10), 0}, {cat({nal(11), nal(12)}), 0}, {cat({nal(13), nal(14)}), 0}}});
    }
    {
        // Fifteen of 14 bytes, each 4,097 ahead of the one before: the last
        // wraps to 4,081 behind the stream, and the sender's own go on from
        // after it, starting with a keyframe.
        std::vector<Step> script{Pkt{10, 1, true, single(10)}};
        std::uint16_t seq = 10;
        for (std::uint32_t i = 0; i < 15; ++i) {
            // After 15 steps the sum is 61455 ahead of 10, which in 16 bits is 4081 behind.
            seq = static_cast<std::uint16_t>(seq + 4097);
            script.push_back(Pkt{seq, 100 + i, true, {0x0C, 0xFF}});
        }
        // The sender's own packets continue right after the last stray.
        script.push_back(Pkt{static_cast<std::uint16_t>(seq + 1), 200, false, sets});
        script.push_back(Pkt{static_cast<std::uint16_t>(seq + 2), 200, true, idr});
        t.push_back({"packets 4,097 apart, then the sender's own after the last: its keyframe comes out",
                     script,
                     {{nal(10), 0}, {keyframe, 2}}});
    }
    // 700 is 300 behind 1000.
    t.push_back({"a late packet far behind the stream changes nothing",
                 {Pkt{1000, 1, false, single(10)}, Pkt{700, 9, true, single(9)}, Pkt{1001, 1, true, single(11)}},
                 {{cat({nal(10), nal(11)}), 0}}});
    // 19 comes after 20 has already been released, and 21 still follows.
    t.push_back({"late packets below the next picture are released",
                 {Pkt{20, 1, true, single(20)}, Pkt{19, 1, true, single(19)}, Pkt{21, 2, true, single(21)}},
                 {{nal(20), 0}, {nal(21), 0}}});
    return t;
}

// SCOPED_TRACE names the failing case in the assertion output.
TEST(Bildsamlare, CaseTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play(c.script), c.frames);
    }
}

TEST(Bildsamlare, SequenceExtension) {
    struct Row {
        std::vector<std::uint16_t> in;
        std::vector<std::uint64_t> out;
    };
    // extend starts at 0x10000 plus the number. A step within half the 16-bit range goes forward,
    // and a larger one is taken as behind; the 100 that follows shows the reference did not move.
    const std::vector<Row> rows = {
        {{5, 6, 7}, {0x10005, 0x10006, 0x10007}},
        {{65535, 0, 1}, {0x1FFFF, 0x20000, 0x20001}},
        {{0, 65535}, {0x10000, 0x0FFFF}},
        {{100, 30000}, {0x10064, 0x17530}},               // within the half window: ahead
        {{100, 40000, 100}, {0x10064, 0x9C40, 0x10064}},  // beyond it: from before a wrap
    };
    for (const auto& r : rows) {
        bs::Bildsamlare c;
        std::vector<std::uint64_t> got;
        for (auto s : r.in) got.push_back(c.extend(s));
        EXPECT_EQ(got, r.out);
    }
}

TEST(Bildsamlare, DropCounterSaturatesAndTheNextFrameResetsIt) {
    bs::Bildsamlare c;
    // 70000 drops exceed 16 bits, and the counter is expected to stop at 65535.
    for (int i = 0; i < 70000; ++i) c.drop_pending();
    EXPECT_EQ(c.drop_counter(), 65535);
    // Drops alone leave no next expected number.
    EXPECT_FALSE(c.next_expected());
    const auto now = std::chrono::steady_clock::now();
    c.store({1, 1, true, single(1)}, now);
    c.store({2, 2, true, single(2)}, now);
    auto a = c.pop_ready();
    auto b = c.pop_ready();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->dropped, 65535);
    EXPECT_EQ(b->dropped, 0);
    // The frame carrying the saturated count is the one at timestamp 1.
    EXPECT_EQ(a->rtp_timestamp, 1u);
}

// A lossy minute: a picture of three packets every 33 ms, one packet in
// thirty lost for good, the tick every 50 ms. Each complete picture comes out
// within one wait (and a tick) of its last packet, at the end as at the start.
TEST(Bildsamlare, ALossyMinuteDoesNotGrowTheDelay) {
    bs::Bildsamlare c;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> completed;  // picture → its last packet's arrival
    std::chrono::steady_clock::duration worst{};
    std::size_t delivered = 0;
    std::uint32_t lost = 0;
    std::uint16_t seq = 0;
    std::uint32_t random = 1;
    auto next_tick = start;
    for (std::uint32_t picture = 1; picture <= 60 * 30; ++picture) {
        // Picture n arrives at n × 33 ms.
        const auto now = start + std::chrono::milliseconds(picture * 33);
        // Every 50 ms tick due up to the arrival runs before the picture's packets.
        for (; next_tick <= now; next_tick += 50ms) c.tick(next_tick);
        for (int i = 0; i < 3; ++i, ++seq) {
            // A linear congruential generator with a fixed seed gives the same losses on every
            // run.
            random = random * 1103515245u + 12345u;
            // About one packet in 30 is skipped.
            if ((random >> 16) % 30 == 0) {
                ++lost;
                continue;
            }
            c.store({seq, picture, i == 2, single(static_cast<std::uint8_t>(i))}, now);
        }
        // Recorded even when the picture lost packets, so that at() finds any picture that comes
        // out.
        completed[picture] = now;
        while (auto f = c.pop_ready()) {
            worst = std::max(worst, now - completed.at(f->rtp_timestamp));
            ++delivered;
        }
    }
    // Of 5400 packets, roughly 180 are expected lost.
    EXPECT_GT(lost, 100u);
    // More than half of the 1800 pictures.
    EXPECT_GT(delivered, 60u * 30 / 2);
    // Any delay is at most one patience, one tick and one picture interval.
    EXPECT_LE(worst, bs::kGapPatience + bs::kTick + 33ms);
}

// The loop: packets from the queue, the tick without packets, and the end.
TEST(Bildsamlare, ReceiveLoopTicksWithoutPacketsAndEndsWithTheQueue) {
    boost::asio::io_context io;
    ravlon_transport::video::RtpQueue q(io.get_executor());
    bs::Bildsamlare c;
    // 11 is never pushed.
    q.push({10, 1, false, single(10)});
    q.push({12, 1, true, single(12)});
    q.push({13, 2, true, single(13)});
    std::vector<Out> got;
    bool ended = false;
    ravlon_grund::testing::run(io, [&]() -> boost::asio::awaitable<void> {
        // 11 never comes: after 700 ms of ticks the picture of 10 and 12 is given up.
        auto f = co_await ravlon_transport::video::receive_rtp_loop(c, q);
        if (f) got.push_back({f->data, f->dropped});
        // Once the queue is closed and empty, the loop returns no frame.
        q.close();
        auto end = co_await ravlon_transport::video::receive_rtp_loop(c, q);
        ended = !end.has_value();
    }());
    EXPECT_EQ(got, (std::vector<Out>{{nal(13), 2}}));
    EXPECT_TRUE(ended);
}

}  // namespace
