#include "webrtc_mottagning.hpp"

#include <optional>

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"

#include "webrtc_utjamning.hpp"

namespace ravlon_transport::webrtc {

namespace {

constexpr const char* kTarget = "ravlon_transport::video";
// Packets the session has not read yet; beyond this, or beyond the
// connection's byte budget, the track's newest are thrown away (the collector
// counts the gap and the view asks for a keyframe).
constexpr std::size_t kUnreadPackets = 8192;

// The callbacks' data: the queue, held weakly so that a dropped reader lets
// the packets go, and the tally of the packets thrown away (only the
// streaming thread calls back; what is still untold goes with the sink).
struct SinkState {
    explicit SinkState(std::weak_ptr<video::RtpQueue> q) : queue(std::move(q)) {}
    std::weak_ptr<video::RtpQueue> queue;
    ravlon_grund::LineTally dropped{ravlon_grund::kRepeatedLineInterval};
    std::optional<std::uint16_t> last_arrival;  // the jitterbuffer's number of the last packet
    bool owed_loss = false;                     // a packet was thrown away since the last one queued
};

// Says that packets of the track were thrown away, and where.
void tell_dropped(SinkState& state, const char* why, std::uint64_t packets) {
    state.dropped.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Warn, kTarget,
                      "teknikerns videopaket kastas",
                      {ravlon_grund::log::field("orsak", why), ravlon_grund::log::field("paket", packets)}, why);
}

// The jitterbuffer lets its packets go in its own numbers' order: a number
// it skipped is a packet it waited for in vain. Whether it skipped one.
bool tell_skipped(SinkState& state, std::uint16_t arrival) {
    bool skipped_any = false;
    if (state.last_arrival) {
        const auto skipped = static_cast<std::uint16_t>(arrival - *state.last_arrival - 1);
        skipped_any = skipped != 0 && skipped < 0x8000;
        if (skipped_any) tell_dropped(state, "aldrig omsända", skipped);
    }
    state.last_arrival = arrival;
    return skipped_any;
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer user) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    auto& state = *static_cast<SinkState*>(user);
    auto queue = state.queue.lock();
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (queue && buffer && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        bildsamlare::RtpPacket packet;
        packet.sequence = gst_rtp_buffer_get_seq(&rtp);
        if (const auto sent = detail::sent_sequence(buffer)) {
            const bool skipped = tell_skipped(state, packet.sequence);
            packet.sequence = sent->sequence;
            packet.lost_before = sent->lost_before || skipped;
        }
        if (queue->size() >= kUnreadPackets) {
            gst_rtp_buffer_unmap(&rtp);
            tell_dropped(state, "olästa paket", 1);
            state.owed_loss = true;
        } else {
            packet.lost_before = packet.lost_before || state.owed_loss;
            packet.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
            packet.marker = gst_rtp_buffer_get_marker(&rtp) != FALSE;
            const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
            const guint length = gst_rtp_buffer_get_payload_len(&rtp);
            if (payload) packet.payload.assign(payload, payload + length);
            gst_rtp_buffer_unmap(&rtp);
            state.owed_loss = !queue->push(std::move(packet));
            if (state.owed_loss && !queue->is_closed()) tell_dropped(state, "bytebudget", 1);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void on_eos(GstAppSink*, gpointer user) {
    if (auto queue = static_cast<SinkState*>(user)->queue.lock()) queue->close();
}

}  // namespace

std::size_t packet_weight(const bildsamlare::RtpPacket& packet) {
    return sizeof(bildsamlare::RtpPacket) + packet.payload.size() + 2 * kPerAllocation;
}

std::shared_ptr<video::RtpQueue> attach_rtp_sink(GstElement* webrtc, GstPad* pad, std::shared_ptr<ByteBudget> budget) {
    GstObject* parent = gst_object_get_parent(GST_OBJECT(webrtc));
    if (!parent) return nullptr;
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink) {
        gst_object_unref(parent);
        return nullptr;
    }
    // The collector orders and times the packets itself.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    auto queue = std::make_shared<video::RtpQueue>(boost::asio::any_io_executor{}, std::move(budget), packet_weight);
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = on_eos;
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SinkState(queue),
                               [](gpointer d) { delete static_cast<SinkState*>(d); });
    gst_bin_add(GST_BIN(parent), sink);
    gst_object_unref(parent);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    const GstPadLinkReturn linked = gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    if (linked != GST_PAD_LINK_OK) {
        LOG_WARN(kTarget, "videospåret gick inte att koppla till mottagaren",
                 ravlon_grund::log::field("resultat", static_cast<int>(linked)));
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(GST_ELEMENT_PARENT(sink)), sink);
        return nullptr;
    }
    gst_element_sync_state_with_parent(sink);
    return queue;
}

}  // namespace ravlon_transport::webrtc
