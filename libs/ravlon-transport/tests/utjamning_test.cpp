// The jitterbuffer of the receiving side, taken as the connection takes it,
// fed by hand. With what a hostile technician sends (packets whose numbers
// jump ahead) each push returns, what comes out comes in its sender's order
// with his numbers, and the requests never outnumber the packets. With what a
// lossy link makes of a real stream, an RTP bin asks in its RTCP for exactly
// the missing numbers, a few times each, and a resent packet fills its gap.
// The numbering alone is a table.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <algorithm>
#include <map>
#include <set>

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include "ravlon_transport/bildsamlare/bildsamlare.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"

#include "../src/webrtc/webrtc_utjamning.hpp"
#include "gst_matning.hpp"

namespace {

namespace detail = ravlon_transport::webrtc::detail;
using detail::sent_sequence;
using detail::tame_jitterbuffer;
using namespace std::chrono_literals;

struct Sent {
    std::uint16_t sequence;
    std::uint32_t timestamp;
};

GstBuffer* rtp_packet(const Sent& s) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(2, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 102);
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    gst_rtp_buffer_set_seq(&rtp, s.sequence);
    gst_rtp_buffer_set_timestamp(&rtp, s.timestamp);
    gst_rtp_buffer_set_marker(&rtp, TRUE);
    auto* payload = static_cast<std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    payload[0] = 0x41;
    payload[1] = 0;
    gst_rtp_buffer_unmap(&rtp);
    return buffer;
}

// What left the jitterbuffer, and what it asked upstream for.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint16_t> sequences;
    std::vector<bool> lost_before;
    std::size_t passed = 0;  // what the taken input let through
    int retransmission_requests = 0;
};

GstPadProbeReturn on_passed(GstPad*, GstPadProbeInfo*, gpointer user) {
    auto& seen = *static_cast<Seen*>(user);
    std::lock_guard lock(seen.mutex);
    ++seen.passed;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_output(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& seen = *static_cast<Seen*>(user);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    const auto sent = sent_sequence(buffer);
    const std::uint16_t sequence = sent ? sent->sequence : gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(seen.mutex);
    seen.sequences.push_back(sequence);
    seen.lost_before.push_back(sent && sent->lost_before);
    seen.changed.notify_all();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& seen = *static_cast<Seen*>(user);
    const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
    if (s && gst_structure_has_name(s, "GstRTPRetransmissionRequest")) {
        std::lock_guard lock(seen.mutex);
        ++seen.retransmission_requests;
    }
    return GST_PAD_PROBE_OK;
}

// A pipeline of the test's own, fed by hand through one pad, torn down with it.
class Fed {
public:
    Fed(const Fed&) = delete;
    Fed& operator=(const Fed&) = delete;

    bool ready() const { return feed_ != nullptr; }
    // Returns when the element fed has taken the packet.
    void push(const Sent& s) { gst_pad_push(feed_, rtp_packet(s)); }

protected:
    explicit Fed(const char* name) : pipeline_(gst_pipeline_new(name)) {}
    ~Fed() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        if (feed_) gst_object_unref(feed_);
        gst_object_unref(pipeline_);
    }
    // Feeds `input` from now on, the pipeline playing.
    void start(GstPad* input) {
        feed_ = ravlon_transport::testing::feeding(input);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        ravlon_transport::testing::start_feed(
            feed_, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=102");
    }

    GstElement* pipeline_ = nullptr;
    GstPad* feed_ = nullptr;
};

// A jitterbuffer set as the RTP bin sets it for webrtcbin, then taken.
class Jitterbuffer : public Fed {
public:
    Jitterbuffer() : Fed("utjamning") {
        GstElement* jitterbuffer = gst_element_factory_make("rtpjitterbuffer", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        if (!jitterbuffer || !sink) return;
        g_object_set(jitterbuffer, "latency", 200u, "do-lost", TRUE, "do-retransmission", TRUE, nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), jitterbuffer, sink, nullptr);
        gst_element_link(jitterbuffer, sink);
        tame_jitterbuffer(jitterbuffer);
        GstPad* input = gst_element_get_static_pad(jitterbuffer, "sink");
        gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, on_passed, &seen_, nullptr);
        GstPad* output = gst_element_get_static_pad(jitterbuffer, "src");
        gst_pad_add_probe(output, GST_PAD_PROBE_TYPE_BUFFER, on_output, &seen_, nullptr);
        start(input);
        gst_pad_add_probe(feed_, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, &seen_, nullptr);
        gst_object_unref(input);
        gst_object_unref(output);
    }

    // Waits for `count` packets out; what came out by then.
    std::vector<std::uint16_t> out(std::size_t count) {
        std::unique_lock lock(seen_.mutex);
        // A bound for a broken build only: the packets are out within the
        // jitterbuffer's latency.
        seen_.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.sequences.size() >= count; });
        return seen_.sequences;
    }
    // Waits until everything the input let through is out.
    std::vector<std::uint16_t> all_out() {
        std::unique_lock lock(seen_.mutex);
        seen_.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.sequences.size() >= seen_.passed; });
        return seen_.sequences;
    }
    int retransmission_requests() {
        std::lock_guard lock(seen_.mutex);
        return seen_.retransmission_requests;
    }

private:
    Seen seen_;
};

std::vector<Sent> jumping(int count, std::uint16_t step, std::uint32_t timestamp_step) {
    std::vector<Sent> out;
    std::uint16_t sequence = 100;
    std::uint32_t timestamp = 1000;
    for (int i = 0; i < count; ++i) {
        out.push_back({sequence, timestamp});
        sequence = static_cast<std::uint16_t>(sequence + step);
        timestamp += timestamp_step;
    }
    return out;
}

bool in_order_within(const std::vector<std::uint16_t>& out, const std::vector<Sent>& sent) {
    auto at = sent.begin();
    for (const auto n : out) {
        at = std::find_if(at, sent.end(), [&](const Sent& s) { return s.sequence == n; });
        if (at == sent.end()) return false;
        ++at;
    }
    return true;
}

std::vector<Sent> in_order(std::uint16_t first, int count) {
    std::vector<Sent> out;
    for (int i = 0; i < count; ++i) out.push_back({static_cast<std::uint16_t>(first + i), 1000});
    return out;
}

std::vector<Sent> join(std::vector<Sent> a, const std::vector<Sent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `sent`, then `count` packets that follow its last: a sender's own stream
// going on after what was crafted in its place.
std::vector<Sent> then_following(std::vector<Sent> sent, int count) {
    const Sent last = sent.back();
    for (int i = 1; i <= count; ++i) sent.push_back({static_cast<std::uint16_t>(last.sequence + i), last.timestamp});
    return sent;
}

TEST(Utjamning, NumbersThatJumpAheadPassWithoutAWaitOrARequest) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    struct Case {
        const char* name;
        std::vector<Sent> sent;
        std::vector<std::uint16_t> out;  // empty: what the input let through, in the sender's order
        int requests;                    // at most
    };
    // Strays 1,000 apart never reach it; the stream that follows the last is
    // its new place.
    const auto after_jumps = [](std::uint32_t timestamp_step) {
        const auto sent = then_following(jumping(200, 1000, timestamp_step), 3);
        std::vector<std::uint16_t> out{100};
        for (auto it = sent.end() - 3; it != sent.end(); ++it) out.push_back(it->sequence);
        return out;
    };
    const Case cases[] = {
        {"1,000 ahead each, the timestamp moving", then_following(jumping(200, 1000, 3000), 3), after_jumps(3000), 0},
        {"1,000 ahead each, the timestamp fixed", then_following(jumping(200, 1000, 0), 3), after_jumps(0), 0},
        // Some of the gaps are paid for by the packets and asked for.
        {"8 ahead each, many", jumping(20000, 8, 3000), {}, 20000},
        {"reordered, a duplicate and a wrap",
         join(in_order(65520, 13), {{65533, 10}, {65535, 10}, {65534, 10}, {65535, 10}, {1, 20}, {0, 20}, {2, 20}}),
         {65520, 65521, 65522, 65523, 65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534,
          65535, 0, 1, 2},
         2 * static_cast<int>(detail::kRequestsPerNumber)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Jitterbuffer jitterbuffer;
        ASSERT_TRUE(jitterbuffer.ready());
        for (const auto& s : c.sent) jitterbuffer.push(s);
        if (c.out.empty()) {
            const auto out = jitterbuffer.all_out();
            EXPECT_TRUE(in_order_within(out, c.sent));
            EXPECT_GT(out.size(), c.sent.size() / 2);
        } else {
            EXPECT_EQ(jitterbuffer.out(c.out.size()), c.out);
        }
        EXPECT_LE(jitterbuffer.retransmission_requests(), c.requests);
    }
}

// ---------------------------------------------------------------- the numbering alone

const auto kT0 = std::chrono::steady_clock::time_point{} + 1h;

struct Step {
    std::uint16_t sent;
    detail::Numbering want;
    std::chrono::milliseconds after{0};  // since the start
};

detail::Numbering to(std::uint16_t number, bool lost_before = false) { return {true, number, lost_before}; }
const detail::Numbering kDropped{};

std::vector<Step> steps_in_order(std::uint16_t first, int count) {
    std::vector<Step> out;
    for (int i = 0; i < count; ++i) {
        const auto n = static_cast<std::uint16_t>(first + i);
        out.push_back({n, to(n)});
    }
    return out;
}

std::vector<Step> join(std::vector<Step> a, std::initializer_list<Step> b) {
    a.insert(a.end(), b);
    return a;
}

TEST(Utjamning, TheInputNumbersOnWhatItCannotLetThroughAsAGap) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::
        vector<Case>
            cases =
                {
                    {"in order, the sender's own numbers", steps_in_order(65534, 4)},
                    {"a gap the packets pay for stays a gap",
                     join(steps_in_order(100, 10), {{112, to(112)}, {111, to(111)}})},
                    {"a gap they cannot pay for is closed, and what it left out is behind for good",
                     {{100, to(100)}, {101, to(101)}, {140, to(102, true)}, {139, kDropped}, {141, to(103)}}},
                    {"a late packet and a duplicate within the run",
                     join(steps_in_order(100, 10), {{111, to(111)}, {110, to(110)}, {110, to(110)}, {109, to(109)}})},
                    {"what came before the run's start is behind for good",
                     join(steps_in_order(100, 3), {{150, to(103, true)}, {101, kDropped}, {102, kDropped}})},
                    {"a stray far ahead never passes and moves nothing: the run and its late packets go on",
                     join(steps_in_order(100, 10),
                          {{20000, kDropped}, {110, to(110)}, {111, to(111)}, {109, to(109)}})},
                    {"a stray 257 ahead is far", join(steps_in_order(100, 10), {{366, kDropped}, {110, to(110)}})},
                    {"one 256 ahead is not far: its gap, unpaid, is closed",
                     join(steps_in_order(100, 10), {{365, to(110, true)}})},
                    {"a stray far behind never passes either",
                     join(steps_in_order(30000, 4), {{100, kDropped}, {30004, to(30004)}})},
                    {"a late packet 257 behind is far, one 256 behind late",
                     join(steps_in_order(1000, 300), {{1042, kDropped}, {1043, to(1043)}, {1300, to(1300)}})},
                    {"a jump the next packet follows is the stream's new place",
                     join(steps_in_order(100, 3),
                          {{5000, kDropped}, {5001, to(103, true)}, {5003, to(105)}, {102, kDropped}})},
                    {"a packet in the stream between forgets the far one",
                     join(steps_in_order(100, 3),
                          {{5000, kDropped}, {103, to(103)}, {5001, kDropped}, {5002, to(104, true)}})},
                    {"jumps of 1,000 in a row never pass; the packet after the last moves the stream",
                     {{100, to(100)}, {1100, kDropped}, {2100, kDropped}, {3100, kDropped}, {3101, to(101, true)}}},
                    {"fifteen packets 4,097 apart, the last wrapped to 4,081 behind: the stream after it moves there",
                     [] {
                         std::vector<Step> steps = steps_in_order(10, 2);
                         std::uint16_t sent = 11;
                         for (int i = 0; i < 15; ++i) {
                             sent = static_cast<std::uint16_t>(sent + 4097);
                             steps.push_back({sent, kDropped});
                         }
                         steps.push_back({static_cast<std::uint16_t>(sent + 1), to(12, true)});
                         return steps;
                     }()},
                    // 34 missing: 102 requests, more than the free ones.
                    {"the credit of the last second pays", join(steps_in_order(100, 10), {{144, to(144), 900ms}})},
                    {"the credit of the second before does not",
                     join(steps_in_order(100, 10), {{144, to(110, true), 1100ms}})},
                    {"a gap the free requests pay for stays a gap", {{100, to(100)}, {133, to(133), 2000ms}}},
                    {"one they do not is closed", {{100, to(100)}, {134, to(101, true), 2000ms}}},
                };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::InputNumbering numbering;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.sent);
            EXPECT_EQ(numbering.take(step.sent, kT0 + step.after), step.want);
        }
    }
}

// The jitterbuffer's requests reach the sender in his own numbers, only for
// what can still be taken, each number a few times at most.
TEST(Utjamning, RequestsAreTranslatedAndBounded) {
    detail::InputNumbering numbering;
    for (std::uint16_t n = 100; n < 103; ++n) numbering.take(n, kT0);
    numbering.take(150, kT0);  // closed: a new run from the jitterbuffer's 103
    for (std::uint16_t n = 151; n < 161; ++n) numbering.take(n, kT0);
    EXPECT_EQ(numbering.take(163, kT0), to(116));  // 161 and 162 are the jitterbuffer's 114 and 115
    EXPECT_EQ(numbering.request(114), std::optional<std::uint16_t>(161));
    EXPECT_EQ(numbering.request(115), std::optional<std::uint16_t>(162));
    EXPECT_EQ(numbering.request(102), std::nullopt) << "before the run";
    EXPECT_EQ(numbering.request(116), std::nullopt) << "not a gap";
    EXPECT_EQ(numbering.request(200), std::nullopt) << "not given yet";
    for (unsigned i = 1; i < detail::kRequestsPerNumber; ++i)
        EXPECT_EQ(numbering.request(114), std::optional<std::uint16_t>(161));
    EXPECT_EQ(numbering.request(114), std::nullopt) << "asked enough";
}

// A keyframe in fragments, one in its middle lost where the last second's
// packets cannot pay for asking: the numbering closes that gap, and the
// collector behind it gives the keyframe up, none of it decoded as one.
TEST(Utjamning, AKeyframeWhoseGapWasClosedNeverComesOutAsOne) {
    namespace bs = ravlon_transport::bildsamlare;
    using Payload = std::vector<std::uint8_t>;
    const Payload sets{0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE};
    const Payload start{0x7C, 0x85, 0xAA}, middle{0x7C, 0x05, 0xBB}, end{0x7C, 0x45, 0xCC};
    const Payload still{0x41, 0x9A, 0xEE};  // a picture of a still screen
    struct Packet {
        std::uint16_t sent;
        std::uint32_t timestamp;
        bool marker;
        Payload payload;
        std::chrono::milliseconds at;
    };
    // A picture a second, then the keyframe with 40 of its middle fragments lost.
    std::vector<Packet> packets{{1, 1, true, still, 0ms}, {2, 2, true, still, 1000ms}, {3, 3, true, still, 2000ms}};
    packets.push_back({4, 4, false, sets, 2500ms});
    packets.push_back({5, 4, false, start, 2500ms});
    for (std::uint16_t n = 6; n < 60; ++n)
        if (n < 10 || n >= 50) packets.push_back({n, 4, false, middle, 2500ms});
    packets.push_back({60, 4, true, end, 2500ms});
    packets.push_back({61, 5, true, still, 3500ms});

    detail::InputNumbering numbering;
    bs::Bildsamlare collector;
    std::vector<bs::AssembledFrame> out;
    bool closed = false;
    for (const auto& p : packets) {
        const auto n = numbering.take(p.sent, kT0 + p.at);
        closed = closed || n.lost_before;
        if (n.pass) collector.store({p.sent, p.timestamp, p.marker, p.payload, n.lost_before}, kT0 + p.at);
        while (auto f = collector.pop_ready()) out.push_back(std::move(*f));
    }
    ASSERT_TRUE(closed) << "the gap was paid for: the case shows nothing";
    ASSERT_FALSE(out.empty());
    for (const auto& f : out) {
        SCOPED_TRACE(f.rtp_timestamp);
        EXPECT_NE(f.rtp_timestamp, 4u);
        for (std::size_t i = 0; i + 4 < f.data.size(); ++i)
            EXPECT_FALSE(f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 0 && f.data[i + 3] == 1 &&
                         (f.data[i + 4] & 0x1F) == 5)
                << "an IDR slice at " << i;
    }
    EXPECT_EQ(out.back().rtp_timestamp, 5u);
    EXPECT_GT(out.back().dropped, 0);
}

// A keyframe of 120 packets after a still second, a fifth of it lost: every
// gap is asked for, none closed.
TEST(Utjamning, AKeyframeAfterAStillSecondIsAskedForWholeThroughHeavyLoss) {
    detail::InputNumbering numbering;
    EXPECT_EQ(numbering.take(1, kT0), to(1));
    std::uint32_t random = 3;
    int lost = 0;
    for (std::uint16_t n = 2; n < 122; ++n) {
        random = random * 1103515245u + 12345u;
        if ((random >> 16) % 5 == 0) {
            ++lost;
            continue;
        }
        EXPECT_EQ(numbering.take(n, kT0 + 1000ms), to(n)) << "closed at " << n;
    }
    EXPECT_EQ(lost, 25);
}

// A repair under way outlives strays near and far, ahead and behind: its
// requests still reach the sender and his resent packet still passes.
TEST(Utjamning, StraysLeaveARepairUnderWay) {
    for (const std::uint16_t stray : {1000, 4000, 20000, 30000, 65536 - 300, 65536 - 4000}) {
        SCOPED_TRACE(stray);
        detail::InputNumbering numbering;
        for (std::uint16_t n = 100; n < 110; ++n) numbering.take(n, kT0);
        EXPECT_EQ(numbering.take(112, kT0), to(112));  // 110 and 111 missing, paid for
        EXPECT_EQ(numbering.take(static_cast<std::uint16_t>(112 + stray), kT0), kDropped);
        EXPECT_EQ(numbering.request(110), std::optional<std::uint16_t>(110));
        EXPECT_EQ(numbering.take(113, kT0), to(113));
        EXPECT_EQ(numbering.take(110, kT0), to(110)) << "the resent packet";
        EXPECT_EQ(numbering.request(111), std::optional<std::uint16_t>(111));
    }
}

// ---------------------------------------------------------------- an RTP bin and its RTCP

// What an RTP bin, its jitterbuffers taken, let out and said in its RTCP.
struct Said {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint16_t> out;
    std::map<std::uint16_t, int> nacked;  // each number named, how often
    std::size_t compounds = 0;
};

GstPadProbeReturn on_rtcp(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& said = *static_cast<Said*>(user);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtcp)) return GST_PAD_PROBE_OK;
    std::vector<std::uint16_t> named;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_RTPFB ||
            gst_rtcp_packet_fb_get_type(&packet) != GST_RTCP_RTPFB_TYPE_NACK)
            continue;
        const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
        const guint16 words = gst_rtcp_packet_fb_get_fci_length(&packet);
        for (guint16 w = 0; w < words; ++w, fci += 4) {
            const auto pid = static_cast<std::uint16_t>((fci[0] << 8) | fci[1]);
            const auto blp = static_cast<std::uint16_t>((fci[2] << 8) | fci[3]);
            named.push_back(pid);
            for (int bit = 0; bit < 16; ++bit)
                if (blp & (1 << bit)) named.push_back(static_cast<std::uint16_t>(pid + bit + 1));
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    std::lock_guard lock(said.mutex);
    for (const auto n : named) ++said.nacked[n];
    ++said.compounds;
    said.changed.notify_all();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_bin_output(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& said = *static_cast<Said*>(user);
    const auto sent = sent_sequence(GST_PAD_PROBE_INFO_BUFFER(info));
    std::lock_guard lock(said.mutex);
    if (sent) said.out.push_back(sent->sequence);
    said.changed.notify_all();
    return GST_PAD_PROBE_OK;
}

GstElement* quiet_sink() {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    return sink;
}

// An RTP bin as webrtcbin sets one up for a browser's stream (the feedback
// profile), its jitterbuffers and session taken as the connection takes them.
class Bin : public Fed {
public:
    Bin() : Fed("utjamning-rtpbin") {
        GstElement* rtpbin = gst_element_factory_make("rtpbin", nullptr);
        GstElement* rtcp_sink = quiet_sink();
        if (!rtpbin || !rtcp_sink) return;
        gst_util_set_object_arg(G_OBJECT(rtpbin), "rtp-profile", "savpf");
        g_object_set(rtpbin, "latency", 200u, "do-lost", TRUE, nullptr);
        g_signal_connect(rtpbin, "new-jitterbuffer",
                         G_CALLBACK(+[](GstElement* bin, GstElement* jb, guint session, guint, gpointer) {
                             tame_jitterbuffer(jb);
                             detail::quicken_feedback(bin, session);
                         }),
                         nullptr);
        g_signal_connect(rtpbin, "pad-added", G_CALLBACK(+[](GstElement* bin, GstPad* pad, gpointer user) {
                             if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_src_")) return;
                             GstElement* sink = quiet_sink();
                             gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(bin)), sink);
                             gst_element_sync_state_with_parent(sink);
                             GstPad* input = gst_element_get_static_pad(sink, "sink");
                             gst_pad_link(pad, input);
                             gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, on_bin_output, user, nullptr);
                             gst_object_unref(input);
                         }),
                         &said_);
        gst_bin_add_many(GST_BIN(pipeline_), rtpbin, rtcp_sink, nullptr);
        GstPad* rtp = gst_element_request_pad_simple(rtpbin, "recv_rtp_sink_0");
        GstPad* rtcp = gst_element_request_pad_simple(rtpbin, "send_rtcp_src_0");
        GstPad* rtcp_in = gst_element_get_static_pad(rtcp_sink, "sink");
        gst_pad_link(rtcp, rtcp_in);
        gst_pad_add_probe(rtcp_in, GST_PAD_PROBE_TYPE_BUFFER, on_rtcp, &said_, nullptr);
        start(rtp);
        gst_object_unref(rtp);
        gst_object_unref(rtcp);
        gst_object_unref(rtcp_in);
    }

    using Fed::push;
    // Packets of a third of a millisecond each, as a burst of a picture comes:
    // the jitterbuffer expects each no later than it came.
    void push(std::uint16_t number) { push(Sent{number, 1000u + 30u * number}); }
    void push(std::uint16_t first, int count) {
        for (int i = 0; i < count; ++i) push(static_cast<std::uint16_t>(first + i));
    }

    // Waits until `done` holds of what was said (a bound for a broken build only).
    template <class Done>
    bool wait(Done done) {
        std::unique_lock lock(said_.mutex);
        return said_.changed.wait_for(lock, 60s, [&] { return done(said_); });
    }

    std::string describe() {
        std::lock_guard lock(said_.mutex);
        return "out " + std::to_string(said_.out.size()) + ", last out " +
               (said_.out.empty() ? std::string("-") : std::to_string(said_.out.back())) + ", reports " +
               std::to_string(said_.compounds) + ", numbers named " + std::to_string(said_.nacked.size());
    }

private:
    Said said_;
};

bool has(const std::vector<std::uint16_t>& v, std::uint16_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// A gap of N in a stream that pays for it: the RTCP names exactly the missing
// numbers, each at least once and never more than the retries; what is
// resent fills its gap, and once the jitterbuffer gave up the rest, no report
// after it names them again.
TEST(Utjamning, AnOrdinaryGapIsAskedForInTheRtcpAFewTimesEach) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    struct Case {
        const char* name;
        int gap;
        std::vector<std::uint16_t> resent;
    };
    const std::vector<Case> cases = {
        {"one missing, resent", 1, {200}},
        {"three missing, one resent", 3, {201}},
        {"twenty missing, none resent", 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bin bin;
        ASSERT_TRUE(bin.ready());
        bin.push(100, 100);  // pays for the requests
        const auto after = static_cast<std::uint16_t>(200 + c.gap);
        bin.push(after, 5);
        std::set<std::uint16_t> missing;
        for (int i = 0; i < c.gap; ++i) missing.insert(static_cast<std::uint16_t>(200 + i));
        ASSERT_TRUE(bin.wait([&](Said& s) {
            return std::all_of(missing.begin(), missing.end(), [&](auto n) { return s.nacked.count(n) != 0; });
        }));
        for (const auto n : c.resent) bin.push(n);
        // The jitterbuffer lets the packet after the gap go once it gave up
        // the rest; two reports after that carry whatever it still asked.
        std::size_t reports = 0;
        ASSERT_TRUE(bin.wait([&](Said& s) {
            if (!has(s.out, after)) return false;
            if (reports == 0) reports = s.compounds + 2;
            return s.compounds >= reports;
        }));
        bin.wait([&](Said& s) {
            std::set<std::uint16_t> named;
            for (const auto& [n, times] : s.nacked) {
                named.insert(n);
                EXPECT_GE(times, 1) << n;
                EXPECT_LE(times, static_cast<int>(detail::kRequestsPerNumber)) << n;
            }
            EXPECT_EQ(named, missing);
            for (const auto n : c.resent) EXPECT_TRUE(has(s.out, n)) << n;
            EXPECT_TRUE(std::is_sorted(s.out.begin(), s.out.end())) << "in the sender's order";
            return true;
        });
    }
}

// Every other number missing, as fast as a sender can: the requests in the
// RTCP never outnumber the packets received, and the gaps they could not pay
// for pass renumbered.
TEST(Utjamning, TheRequestsNeverOutnumberThePacketsReceived) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    Bin bin;
    ASSERT_TRUE(bin.ready());
    // A few in order first: the session takes a new source once it saw
    // consecutive numbers.
    constexpr int kInOrder = 20, kPackets = 3000;
    const auto started = std::chrono::steady_clock::now();
    bin.push(100, kInOrder);
    for (int i = kInOrder; i < kPackets; ++i) bin.push(static_cast<std::uint16_t>(100 + 2 * i));
    // Each window of the credit allows the free requests besides.
    const auto windows = (std::chrono::steady_clock::now() - started) / detail::kCreditWindow + 2;
    const auto last = static_cast<std::uint16_t>(100 + 2 * (kPackets - 1));
    std::size_t reports = 0;
    ASSERT_TRUE(bin.wait([&](Said& s) {
        if (!has(s.out, last)) return false;
        if (reports == 0) reports = s.compounds + 2;
        return s.compounds >= reports;
    })) << bin.describe();
    bin.wait([&](Said& s) {
        int asked = 0;
        for (const auto& [n, times] : s.nacked) {
            asked += times;
            EXPECT_TRUE(n % 2 == 1 && n > 100 + 2 * kInOrder) << n << " was not missing";
        }
        EXPECT_GT(asked, 0);
        EXPECT_LE(asked, kPackets + static_cast<int>(windows * detail::kFreeRequests));
        EXPECT_EQ(s.out.size(), static_cast<std::size_t>(kPackets));
        return true;
    });
}

}  // namespace
