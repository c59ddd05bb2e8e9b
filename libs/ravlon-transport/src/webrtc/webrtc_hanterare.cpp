#include "webrtc_hanterare.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"

#include "glib_agande.hpp"
#include "webrtc_kanal.hpp"

namespace ravlon_transport::webrtc::detail {

namespace {

constexpr const char* kTarget = "ravlon_transport::webrtc";
// The kernel receive buffer asked for the connection's sockets. A keyframe of
// the technician's screen arrives as a burst of well over a megabyte, which the
// default of about 200 KB cannot hold while a busy machine is slow to read.
// For an ordinary user the kernel grants at most net.core.rmem_max.
constexpr gint kMediaReceiveBuffer = 4 * 1024 * 1024;

// The handlers' own log lines belong to the peer module, whose events they make.
constexpr const char* kPeerTarget = "ravlon_transport::peer";

// Why a candidate from the stack cannot travel as signalling JSON, if it cannot.
std::optional<std::string> unsendable(const gchar* candidate) {
    if (!candidate || !*candidate) return "tom kandidat";
    if (!ravlon_grund::tecken::is_valid(std::string_view(candidate))) return "kandidaten är inte giltig UTF-8";
    return std::nullopt;
}

// The receive buffer of the ICE sockets under one DTLS transport; the stack
// applies it to the sockets it has and to those it gathers later.
void raise_receive_buffer(GstWebRTCDTLSTransport* dtls) {
    if (!dtls) return;
    GObject* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "receive-buffer-size")) {
        gint current = 0;
        g_object_get(ice, "receive-buffer-size", &current, nullptr);
        if (current != kMediaReceiveBuffer) g_object_set(ice, "receive-buffer-size", kMediaReceiveBuffer, nullptr);
    }
    if (ice) g_object_unref(ice);
}

}  // namespace

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
    auto& st = shared_from<HandlerState>(user);
    if (auto why = unsendable(candidate)) {
        LOG_WARN(kPeerTarget, "kunde inte serialisera ICE-kandidat", ravlon_grund::log::field("err", *why));
        return;
    }
    LocalCandidate c;
    c.candidate = candidate;
    if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
    if (mline <= 0xffff) c.sdp_mline_index = static_cast<std::uint16_t>(mline);
    {
        std::lock_guard lock(st.mutex);
        if (mline < st.local_sections.size()) {
            const auto& m = st.local_sections[mline];
            if (!m.mid.empty()) c.sdp_mid = m.mid;
            if (!m.ufrag.empty()) c.username_fragment = m.ufrag;
        }
    }
    st.events.push(std::move(c));
}

PeerConnectionState from_gst(GstWebRTCPeerConnectionState s) {
    int v = static_cast<int>(s) + 1;
    if (v < 1 || v > 6) return PeerConnectionState::Unspecified;
    return static_cast<PeerConnectionState>(v);
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer user) {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    shared_from<HandlerState>(user).events.push(from_gst(s));
}

void on_data_channel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer user) {
    auto& st = shared_from<HandlerState>(user);
    // Attach the message handlers here, before anything can arrive on it.
    st.events.push(make_data_channel(st.executor, channel, webrtc, Opener::Peer, st.channel_budget));
}

void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer user) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    LOG_DEBUG(kPeerTarget, "motparten öppnade ett videospår");
    auto& st = shared_from<HandlerState>(user);
    RemoteTrack t;
    t.packets = attach_rtp_sink(webrtc, pad, st.rtp_budget);
    if (t.packets) {
        std::lock_guard lock(st.mutex);
        st.track_packets.push_back(t.packets);
    }
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        GFreeString text(gst_caps_to_string(caps));
        t.caps = text.get();
        gst_caps_unref(caps);
    }
    t.pad = std::shared_ptr<void>(gst_object_ref(pad), [](void* p) { gst_object_unref(p); });
    st.tracks.push(std::move(t));
}

// `pipeline` is a GWeakRef: a message may come while the pipeline is ending.
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer pipeline) {
    // The pipeline's latency was worked out when it started, before webrtcbin
    // had built its sending side, which it links up as the first packet
    // passes and then asks for the latency anew. Unanswered, the RTP session
    // never learns it and cannot time a single packet it sends. Not on this
    // streaming thread: the recalculation queries the whole pipeline.
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY) {
        if (auto* p = static_cast<GstElement*>(g_weak_ref_get(static_cast<GWeakRef*>(pipeline)))) {
            gst_element_call_async(
                p, [](GstElement* e, gpointer) { gst_bin_recalculate_latency(GST_BIN(e)); }, nullptr, nullptr);
            gst_object_unref(p);
        }
    }
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        // An error stops the branch it came from; for the screen track the
        // sender notices at its next packet and starts the branch again.
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        std::string detail = debug ? debug : "";
        g_free(debug);
        std::replace(detail.begin(), detail.end(), '\n', ' ');  // one log line
        LOG_WARN(kTarget, "fel i GStreamer", ravlon_grund::log::field("element", GST_MESSAGE_SRC_NAME(msg)),
                 ravlon_grund::log::field("err", gerror_text(err)), ravlon_grund::log::field("detalj", detail));
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(msg, &err, &debug);
        LOG_DEBUG(kTarget, "meddelande från GStreamer", ravlon_grund::log::field("err", gerror_text(err)));
        g_free(debug);
    }
    // Nobody reads the bus; drop everything so it does not pile up. A dropped
    // message is the handler's to release: each holds its source, and through
    // it the pipeline with the ICE agent's thread and sockets.
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

// Every transport of the connection: the media sections' and the data channels'.
void raise_receive_buffers(GstElement* webrtc) {
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    for (guint i = 0; transceivers && i < transceivers->len; ++i) {
        auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        GstWebRTCRTPReceiver* receiver = nullptr;
        g_object_get(transceiver, "receiver", &receiver, nullptr);
        if (!receiver) continue;
        GstWebRTCDTLSTransport* dtls = nullptr;
        g_object_get(receiver, "transport", &dtls, nullptr);
        raise_receive_buffer(dtls);
        if (dtls) gst_object_unref(dtls);
        gst_object_unref(receiver);
    }
    if (transceivers) g_array_unref(transceivers);
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
        GstWebRTCDTLSTransport* dtls = nullptr;
        g_object_get(sctp, "transport", &dtls, nullptr);
        raise_receive_buffer(dtls);
        if (dtls) gst_object_unref(dtls);
        gst_object_unref(sctp);
    }
}

}  // namespace ravlon_transport::webrtc::detail
