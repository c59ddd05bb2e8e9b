// The jitterbuffer of the receiving side, taken as the connection takes it,
// fed by hand with what a hostile technician sends: packets whose numbers jump
// ahead. Each push returns, every packet comes out with the number its sender
// gave, and nothing asks for a retransmission.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include "ravlon_transport/webrtc/webrtc.hpp"

#include "../src/webrtc/webrtc_utjamning.hpp"
#include "gst_matning.hpp"

namespace {

using ravlon_transport::webrtc::detail::sent_sequence;
using ravlon_transport::webrtc::detail::tame_jitterbuffer;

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
    int retransmission_requests = 0;
};

GstPadProbeReturn on_output(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& seen = *static_cast<Seen*>(user);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    const std::uint16_t sequence = sent_sequence(buffer).value_or(gst_rtp_buffer_get_seq(&rtp));
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(seen.mutex);
    seen.sequences.push_back(sequence);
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

// A jitterbuffer set as the RTP bin sets it for webrtcbin, then taken.
class Jitterbuffer {
public:
    Jitterbuffer() {
        pipeline_ = gst_pipeline_new("utjamning");
        GstElement* jitterbuffer = gst_element_factory_make("rtpjitterbuffer", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        if (!jitterbuffer || !sink) return;
        g_object_set(jitterbuffer, "latency", 200u, "do-lost", TRUE, "do-retransmission", TRUE, nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), jitterbuffer, sink, nullptr);
        gst_element_link(jitterbuffer, sink);
        tame_jitterbuffer(jitterbuffer);
        GstPad* input = gst_element_get_static_pad(jitterbuffer, "sink");
        GstPad* output = gst_element_get_static_pad(jitterbuffer, "src");
        gst_pad_add_probe(output, GST_PAD_PROBE_TYPE_BUFFER, on_output, &seen_, nullptr);
        feed_ = ravlon_transport::testing::feeding(input);
        gst_pad_add_probe(feed_, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, &seen_, nullptr);
        gst_object_unref(input);
        gst_object_unref(output);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        ravlon_transport::testing::start_feed(
            feed_, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=102");
    }
    ~Jitterbuffer() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        if (feed_) gst_object_unref(feed_);
        gst_object_unref(pipeline_);
    }
    Jitterbuffer(const Jitterbuffer&) = delete;
    Jitterbuffer& operator=(const Jitterbuffer&) = delete;

    bool ready() const { return feed_ != nullptr; }
    // Returns when the jitterbuffer has taken the packet.
    void push(const Sent& s) { gst_pad_push(feed_, rtp_packet(s)); }

    // Waits for `count` packets out; what came out by then.
    std::vector<std::uint16_t> out(std::size_t count) {
        std::unique_lock lock(seen_.mutex);
        // A bound for a broken build only: the packets are out within the
        // jitterbuffer's latency.
        seen_.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.sequences.size() >= count; });
        return seen_.sequences;
    }
    int retransmission_requests() {
        std::lock_guard lock(seen_.mutex);
        return seen_.retransmission_requests;
    }

private:
    GstElement* pipeline_ = nullptr;
    GstPad* feed_ = nullptr;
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

TEST(Utjamning, NumbersThatJumpAheadPassWithoutAWaitOrARequest) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    struct Case {
        const char* name;
        std::vector<Sent> sent;
    };
    const Case cases[] = {
        {"1,000 ahead each, the timestamp moving", jumping(200, 1000, 3000)},
        {"1,000 ahead each, the timestamp fixed", jumping(200, 1000, 0)},
        {"8 ahead each, many", jumping(20000, 8, 3000)},
        {"reordered, a duplicate and a wrap",
         {{65533, 10}, {65535, 10}, {65534, 10}, {65535, 10}, {1, 20}, {0, 20}, {2, 20}}},
    };
    for (const auto& c : cases) {
        Jitterbuffer jitterbuffer;
        ASSERT_TRUE(jitterbuffer.ready());
        for (const auto& s : c.sent) jitterbuffer.push(s);
        std::vector<std::uint16_t> expected;
        for (const auto& s : c.sent) expected.push_back(s.sequence);
        EXPECT_EQ(jitterbuffer.out(expected.size()), expected) << c.name;
        EXPECT_EQ(jitterbuffer.retransmission_requests(), 0) << c.name;
    }
}

}  // namespace
