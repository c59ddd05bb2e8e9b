#include "ravlon_transport/webrtc/webrtc.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_transport/webrtc/gst_logg.hpp"

#include "dtls_avslut.hpp"
#include "webrtc_mottagning.hpp"
#include "webrtc_sdp.hpp"

namespace ravlon_transport::webrtc {

namespace asio = boost::asio;
using ravlon_grund::Error;
using ravlon_grund::fail;

namespace {

constexpr const char* kTarget = "ravlon_transport::webrtc";
// Each promise of the stack gets this long; the set-up's own deadline is longer.
constexpr auto kPromiseBound = std::chrono::seconds(10);
// The kernel receive buffer asked for the connection's sockets. A keyframe of
// the technician's screen arrives as a burst of well over a megabyte, which the
// default of about 200 KB cannot hold while a busy machine is slow to read.
// For an ordinary user the kernel grants at most net.core.rmem_max.
constexpr gint kMediaReceiveBuffer = 4 * 1024 * 1024;

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFreeDel {
    void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDel>;

std::string gerror_text(GError* err) {
    std::string text = err && err->message ? err->message : "okänt fel";
    if (err) g_error_free(err);
    return text;
}

// Connects `handler` with a shared pointer as its data, released with the connection.
template <typename T>
gulong connect_shared(gpointer instance, const char* signal, GCallback handler, std::shared_ptr<T> data) {
    return g_signal_connect_data(
        instance, signal, handler, new std::shared_ptr<T>(std::move(data)),
        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<T>*>(d); }, GConnectFlags(0));
}

template <typename T>
T& shared_from(gpointer data) {
    return **static_cast<std::shared_ptr<T>*>(data);
}

// ---------------------------------------------------------------- data channel

// Who opened a channel decides what the stack itself sent on its stream first
// (the channel protocol's open or its acknowledgement).
enum class Opener { Us, Peer };

class GstDataChannel final : public DataChannel {
public:
    GstDataChannel(asio::any_io_executor executor, GstWebRTCDataChannel* channel, GstElement* webrtc, Opener opener)
        : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
          events_(std::make_shared<Queue<ChannelEvent>>(std::move(executor),
                                                        std::make_shared<ByteBudget>(kUntakenLimit), event_weight)),
          own_bytes_(opening_bytes(channel, opener)) {
        g_weak_ref_init(&webrtc_, webrtc);
        handlers_.push_back(connect_shared(channel_.get(), "on-message-data", G_CALLBACK(on_data), events_));
        handlers_.push_back(connect_shared(channel_.get(), "on-message-string", G_CALLBACK(on_string), events_));
        handlers_.push_back(connect_shared(channel_.get(), "on-close", G_CALLBACK(on_close), events_));
        handlers_.push_back(connect_shared(channel_.get(), "on-error", G_CALLBACK(on_error), events_));
    }
    ~GstDataChannel() override {
        for (gulong id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
        g_weak_ref_clear(&webrtc_);
    }

    Result<std::string> label() const override {
        gchar* raw = nullptr;
        g_object_get(channel_.get(), "label", &raw, nullptr);
        if (!raw) return fail("kanalen har ingen etikett");
        GString_ owned(raw);
        return std::string(raw);
    }

    DataChannelState ready_state() const override {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel_.get(), "ready-state", &state, nullptr);
        switch (state) {
            case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::Connecting;
            case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
            default: return DataChannelState::Closed;
        }
    }

    Result<std::uint64_t> buffered_amount() const override {
        guint64 amount = 0;
        g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
        return amount;
    }

    // The stack's buffered amount falls when a message is passed to its SCTP
    // encoder, which may still be waiting its turn there; what the encoder has
    // sent on the stream tells when it took everything.
    Result<std::uint64_t> unsent_amount() const override {
        auto buffered = buffered_amount();
        if (!buffered) return buffered;
        const auto taken = taken_by_transport();
        if (!taken) return buffered;
        const std::uint64_t given = own_bytes_ + sent_.load();
        return std::max(*buffered, given > *taken ? given - *taken : 0);
    }

    Result<void> send(std::span<const std::uint8_t> data) override {
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        GError* err = nullptr;
        gboolean ok = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &err);
        g_bytes_unref(bytes);
        if (!ok) return fail(gerror_text(err));
        sent_ += data.size();
        return {};
    }

    void close() override { gst_webrtc_data_channel_close(channel_.get()); }

    Queue<ChannelEvent>& events() override { return *events_; }

private:
    static void on_data(GstWebRTCDataChannel*, GBytes* data, gpointer user) {
        Bytes copy;
        if (data) {
            gsize size = 0;
            auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
            if (p && size) copy.assign(p, p + size);
        }
        queue_message(shared_from<Queue<ChannelEvent>>(user), std::move(copy));
    }
    static void on_string(GstWebRTCDataChannel*, gchar* text, gpointer user) {
        Bytes copy;
        if (text) copy.assign(text, text + std::strlen(text));
        queue_message(shared_from<Queue<ChannelEvent>>(user), std::move(copy));
    }
    // What does not fit the channel's budget is thrown away, with one warning.
    static void queue_message(Queue<ChannelEvent>& q, Bytes copy) {
        if (q.push({ChannelEvent::Kind::Message, std::move(copy), {}}) || !q.budget()->first_refusal()) return;
        LOG_WARN(kTarget, "för mycket oläst på kanalen, kastar inkommande",
                 ravlon_grund::log::field("mb", q.budget()->limit() >> 20));
    }
    static void on_close(GstWebRTCDataChannel*, gpointer user) {
        auto& q = shared_from<Queue<ChannelEvent>>(user);
        q.push({ChannelEvent::Kind::Closed, {}, {}});
        q.close();
    }
    static void on_error(GstWebRTCDataChannel*, GError* err, gpointer user) {
        std::string text = err && err->message ? err->message : "";
        shared_from<Queue<ChannelEvent>>(user).push({ChannelEvent::Kind::Error, {}, std::move(text)});
    }

    // The channel protocol's message this side sent on the stream: the open
    // (12 bytes, label, protocol) or the one-byte acknowledgement.
    static std::uint64_t opening_bytes(GstWebRTCDataChannel* channel, Opener opener) {
        gboolean negotiated = FALSE;
        gchar* label = nullptr;
        gchar* protocol = nullptr;
        g_object_get(channel, "negotiated", &negotiated, "label", &label, "protocol", &protocol, nullptr);
        const std::uint64_t open = 12 + (label ? std::strlen(label) : 0) + (protocol ? std::strlen(protocol) : 0);
        g_free(label);
        g_free(protocol);
        if (negotiated) return 0;
        return opener == Opener::Us ? open : 1;
    }

    // What the connection's SCTP encoder has sent on this channel's stream;
    // none once the connection or the stream is gone.
    std::optional<std::uint64_t> taken_by_transport() const {
        gint id = -1;
        g_object_get(channel_.get(), "id", &id, nullptr);
        GRef<GstElement> webrtc(GST_ELEMENT(g_weak_ref_get(&webrtc_)));
        if (id < 0 || !webrtc) return std::nullopt;
        GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc.get()), "sctpenc");
        GValue item = G_VALUE_INIT;
        std::optional<std::uint64_t> taken;
        if (it && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            guint64 sent = 0;
            g_signal_emit_by_name(g_value_get_object(&item), "bytes-sent", static_cast<guint>(id), &sent);
            taken = sent;
            g_value_unset(&item);
        }
        if (it) gst_iterator_free(it);
        return taken;
    }

    GRef<GstWebRTCDataChannel> channel_;
    std::shared_ptr<Queue<ChannelEvent>> events_;
    std::vector<gulong> handlers_;
    mutable GWeakRef webrtc_;
    const std::uint64_t own_bytes_;
    std::atomic<std::uint64_t> sent_{0};
};

// The DER form of a PEM certificate.
Result<Bytes> der_of_pem(const char* pem) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) return fail("motpartens certifikat gick inte att läsa");
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0 || !der) return fail("motpartens certifikat gick inte att koda");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// ---------------------------------------------------------------- shared state of the handlers

std::size_t rtcp_weight(const Bytes& packet) { return sizeof(Bytes) + packet.size() + kPerAllocation; }

// What the webrtcbin handlers reach: the queues and what they need to know of
// the local description. Owned jointly by the connection and the handlers.
struct HandlerState {
    HandlerState(asio::any_io_executor ex)
        : executor(ex),
          events(ex),
          tracks(ex),
          rtcp(std::make_shared<RtcpUppat>(ex, std::make_shared<ByteBudget>(kUnreadRtcpBytes), rtcp_weight)) {}
    asio::any_io_executor executor;
    Queue<PeerEvent> events;
    Queue<RemoteTrack> tracks;
    std::shared_ptr<RtcpUppat> rtcp;  // filled once the screen track's session exists
    // What the technician's tracks hold unread, all of them together.
    std::shared_ptr<ByteBudget> rtp_budget = std::make_shared<ByteBudget>(kUnreadRtpBytes);
    std::mutex mutex;
    std::vector<MediaSection> local_sections;                   // under mutex
    std::vector<std::weak_ptr<video::RtpQueue>> track_packets;  // under mutex; closed with the connection
};

// The handlers' own log lines belong to the peer module, whose events they make.
constexpr const char* kPeerTarget = "ravlon_transport::peer";

// Why a candidate from the stack cannot travel as signalling JSON, if it cannot.
std::optional<std::string> unsendable(const gchar* candidate) {
    if (!candidate || !*candidate) return "tom kandidat";
    if (!ravlon_grund::tecken::is_valid(std::string_view(candidate))) return "kandidaten är inte giltig UTF-8";
    return std::nullopt;
}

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
    st.events.push(DataChannelPtr(std::make_shared<GstDataChannel>(st.executor, channel, webrtc, Opener::Peer)));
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
        GString_ text(gst_caps_to_string(caps));
        t.caps = text.get();
        gst_caps_unref(caps);
    }
    t.pad = std::shared_ptr<void>(gst_object_ref(pad), [](void* p) { gst_object_unref(p); });
    st.tracks.push(std::move(t));
}

gboolean on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer user) {
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        Bytes copy(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        // Unread for long only while no video stream runs: what comes then
        // is of no use to the next one.
        auto& q = shared_from<RtcpUppat>(user);
        if (!q.push(std::move(copy)) && q.budget()->first_refusal())
            LOG_DEBUG(kTarget, "för mycket oläst RTCP, kastar inkommande",
                      ravlon_grund::log::field("kb", q.budget()->limit() >> 10));
    }
    return FALSE;  // let the session process it as well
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

// The video sender answers a NACK by writing the very packet again: the same
// sequence number and the same bytes. The SRTP encoder refuses a repeated
// packet index unless repeats are allowed, which is safe only for a
// byte-identical payload: the same keystream over the same bytes tells an
// eavesdropper nothing new. Its window is set to the one the sender keeps
// to. webrtcbin makes its encoders deep inside its transports, so they are
// set as they appear.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "srtpenc") return;
    g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", guint{kRepeatWindow}, nullptr);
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

// ---------------------------------------------------------------- promises

using Reply = std::shared_ptr<GstStructure>;
using ReplyQueue = Queue<Result<Reply>>;

GstPromise* make_promise(const std::shared_ptr<ReplyQueue>& q) {
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer user) {
            auto& out = shared_from<ReplyQueue>(user);
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
                out.push(fail("WebRTC-stacken avbröt åtgärden"));
                return;
            }
            const GstStructure* reply = gst_promise_get_reply(promise);
            Reply copy;
            if (reply) copy = Reply(gst_structure_copy(reply), gst_structure_free);
            out.push(copy);
        },
        new std::shared_ptr<ReplyQueue>(q), [](gpointer d) { delete static_cast<std::shared_ptr<ReplyQueue>*>(d); });
}

asio::awaitable<Result<Reply>> await_reply(std::shared_ptr<ReplyQueue> q, std::string_view what) {
    auto popping = q->pop();
    auto r = co_await ravlon_grund::within(std::move(popping), kPromiseBound);
    if (!r || !*r) co_return fail("WebRTC-stacken svarade inte på {}", what);
    Result<Reply> reply = std::move(**r);
    if (!reply) co_return reply;
    if (*reply && gst_structure_has_field(reply->get(), "error")) {
        GError* err = nullptr;
        gst_structure_get(reply->get(), "error", G_TYPE_ERROR, &err, nullptr);
        co_return fail(gerror_text(err));
    }
    co_return reply;
}

std::string description_text(const Reply& reply, const char* field) {
    if (!reply) return {};
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) return {};
    GString_ text(gst_sdp_message_as_text(desc->sdp));
    gst_webrtc_session_description_free(desc);
    return text ? std::string(text.get()) : std::string();
}

// ---------------------------------------------------------------- screen track

// Whether a text can stand unquoted as a caps value: letters, digits and `extra`.
bool plain_caps_value(std::string_view text, std::string_view extra) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

}  // namespace

std::string answer_format_fields(const std::vector<std::pair<std::string, std::string>>& fmtp) {
    // Only the H.264 parameters the answer needs: any other key would be a
    // caps field of its own and could replace the track's payload, clock rate
    // or encoding. webrtcbin writes level-asymmetry-allowed itself.
    static constexpr std::string_view kTaken[] = {"packetization-mode", "profile-level-id"};
    std::string out;
    bool any = false;
    for (std::string_view key : kTaken) {
        for (const auto& [offered, value] : fmtp) {
            const bool same = offered.size() == key.size() &&
                              std::equal(offered.begin(), offered.end(), key.begin(), [](char a, char b) {
                                  return std::tolower(static_cast<unsigned char>(a)) == b;
                              });
            if (!same) continue;
            if (plain_caps_value(value, "")) {
                out += fmt::format(",{}=(string){}", key, value);
                any = true;
            }
            break;
        }
    }
    if (!any) out = ",packetization-mode=(string)1,profile-level-id=(string)640034";
    return out;
}

namespace {

// How often the screen track's branch may be started again within the
// window below; beyond that the error comes back at once, and the track is
// given up rather than restarted at every packet.
constexpr int kRestartLimit = 5;
constexpr std::chrono::seconds kRestartWindow{60};

class GstScreenTrack final : public ScreenTrack {
public:
    GstScreenTrack(GstElement* appsrc, const ScreenTrackSettings& settings, std::shared_ptr<RtcpUppat> rtcp)
        : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
          srcpad_(gst_element_get_static_pad(appsrc, "src")),
          settings_(settings),
          rtcp_(std::move(rtcp)) {}
    ~GstScreenTrack() override {
        gst_object_unref(srcpad_);
        gst_object_unref(appsrc_);
    }

    std::uint32_t ssrc() const override { return settings_.ssrc; }
    int payload_type() const override { return settings_.payload_type; }
    std::string mid() const override { return settings_.mid; }
    std::vector<HeaderExtension> header_extensions() const override { return settings_.extensions; }
    const ScreenTrackSettings& settings() const { return settings_; }

    Result<void> write_rtp(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(write_mutex_);
        // appsrc queues what it is given and pushes it on its own thread; an
        // error downstream stops that thread, which only its pad remembers.
        if (const GstFlowReturn last = gst_pad_get_last_flow_return(srcpad_); last < GST_FLOW_OK)
            return fail("videogrenen står still ({})", gst_flow_get_name(last));
        GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
        if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf) != GST_FLOW_OK)
            return fail("videospåret tar inte emot fler paket");
        if (packet.size() >= 4) note_sequence(rtp_sequence(packet));
        return {};
    }

    // The window is judged against the newest packet queued, under the lock
    // that orders the writes: appsrc keeps their order, so the encoder has
    // protected exactly up to that one when the repeat reaches it.
    Result<bool> write_again(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(write_mutex_);
        return ScreenTrack::write_again(packet);
    }

    Result<void> restart() override {
        std::lock_guard lock(restart_mutex_);
        if (gst_pad_get_last_flow_return(srcpad_) >= GST_FLOW_OK) return {};
        // A closed connection's pipeline stopped them all; nothing to start.
        GstObject* pipeline = gst_object_get_parent(GST_OBJECT(appsrc_));
        const bool playing = pipeline && GST_STATE(pipeline) == GST_STATE_PLAYING;
        if (pipeline) gst_object_unref(pipeline);
        if (!playing) return fail("förbindelsen är stängd");
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(restarts_, [&](auto at) { return now - at >= kRestartWindow; });
        if (restarts_.size() >= kRestartLimit)
            return fail("videogrenen har redan startats om {} gånger på {} s", restarts_.size(),
                        kRestartWindow.count());
        // Back to NULL drops what appsrc still held; on the way up it starts
        // its thread again and sends its stream start, caps and segment anew.
        gst_element_set_state(appsrc_, GST_STATE_NULL);
        if (!gst_element_sync_state_with_parent(appsrc_)) return fail("videogrenen gick inte att starta om");
        restarts_.push_back(now);
        LOG_INFO(kTarget, "videogrenen startades om", ravlon_grund::log::field("ganger", restarts_.size()));
        return {};
    }

    std::optional<std::uint16_t> next_sequence() const override {
        std::lock_guard lock(write_mutex_);
        if (!newest_) return std::nullopt;
        return static_cast<std::uint16_t>(*newest_ + 1);
    }

    RtcpUppat& rtcp() override { return *rtcp_; }

private:
    // Resent packets are older than the newest and leave it alone.
    void note_sequence(std::uint16_t sequence) {
        if (!newest_ || static_cast<std::int16_t>(sequence - *newest_) > 0) newest_ = sequence;
    }

    GstElement* appsrc_;
    GstPad* srcpad_;
    ScreenTrackSettings settings_;
    std::shared_ptr<RtcpUppat> rtcp_;
    std::mutex restart_mutex_;
    std::vector<std::chrono::steady_clock::time_point> restarts_;  // under restart_mutex_, within the window
    // Held over a write and what it notes; taken again inside write_again.
    mutable std::recursive_mutex write_mutex_;
    std::optional<std::uint16_t> newest_;  // under write_mutex_
};

// ---------------------------------------------------------------- peer connection

// How long closing waits for the DTLS close_notify to leave.
constexpr std::chrono::milliseconds kFarewellBound{500};

class GstPeerConnection final : public PeerConnection {
public:
    GstPeerConnection(asio::any_io_executor executor, GstElement* pipeline, GstElement* webrtc)
        : executor_(executor), pipeline_(pipeline), webrtc_(webrtc), state_(std::make_shared<HandlerState>(executor)) {}

    ~GstPeerConnection() override { close(); }

    Result<void> start(const Config& config) {
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        auto* weak = g_new0(GWeakRef, 1);
        g_weak_ref_init(weak, pipeline_);
        gst_bus_set_sync_handler(bus, on_bus, weak, [](gpointer w) {
            g_weak_ref_clear(static_cast<GWeakRef*>(w));
            g_free(w);
        });
        gst_object_unref(bus);

        gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
        if (config.stun_server) g_object_set(webrtc_, "stun-server", config.stun_server->c_str(), nullptr);
        for (const auto& turn : config.turn_servers) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &ok);
            if (!ok)
                LOG_DEBUG(kTarget, "TURN-servern togs inte emot",
                          ravlon_grund::log::field("url", ravlon_grund::log::hidden(turn.size())));
        }
        if (config.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");

        GstObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (!ice) return fail("webrtcbin saknar ICE-agent");
        // TCP candidates are not used; UDP only.
        g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // No UPnP discovery traffic; connectivity checks as keepalives so a
            // vanished peer is noticed.
            g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
            g_object_unref(agent);
        }
        for (const auto& address : config.bind_addresses) {
            if (address == "0.0.0.0") continue;  // the agent's own choice
            gboolean ok = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
            if (!ok) LOG_DEBUG(kTarget, "ICE-agenten tog inte adressen", ravlon_grund::log::field("adress", address));
        }
        gst_object_unref(ice);

        g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);
        connect_shared(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), state_);
        connect_shared(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state), state_);
        connect_shared(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), state_);
        connect_shared(webrtc_, "pad-added", G_CALLBACK(on_pad_added), state_);

        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return fail("WebRTC-pipelinen gick inte att starta");
        return {};
    }

    Queue<PeerEvent>& events() override { return state_->events; }
    Queue<RemoteTrack>& tracks() override { return state_->tracks; }

    asio::awaitable<Result<void>> set_remote_description(std::string type, std::string sdp) override {
        auto setting = set_description("set-remote-description", type, sdp);
        auto r = co_await std::move(setting);
        if (r) {
            std::lock_guard lock(mutex_);
            remote_sections_ = media_sections(sdp);
            has_remote_ = true;
        }
        co_return r;
    }

    asio::awaitable<Result<void>> set_local_description(std::string type, std::string sdp) override {
        {
            // Before the stack can gather: candidates name these mids.
            std::lock_guard lock(state_->mutex);
            state_->local_sections = media_sections(sdp);
        }
        {
            // Every transport exists by now (made by our offer or by the
            // technician's), and gathering begins with this description.
            // Under the lock, so that close() cannot let go of the stack.
            std::lock_guard lock(mutex_);
            if (!closed_) raise_receive_buffers(webrtc_);
        }
        auto setting = set_description("set-local-description", type, sdp);
        auto r = co_await std::move(setting);
        if (r) {
            std::lock_guard lock(mutex_);
            local_ = sdp;
        }
        if (r && screen_) attach_rtcp();
        co_return r;
    }

    asio::awaitable<Result<std::string>> create_offer() override { co_return co_await create("create-offer", "offer"); }
    asio::awaitable<Result<std::string>> create_answer() override {
        auto made = co_await create("create-answer", "answer");
        if (!made) co_return made;
        // What webrtcbin leaves out of the answer: the track's a=msid line,
        // and feedback that needs an extension the answer did not take.
        std::optional<TrackIdentity> track;
        if (screen_)
            track = TrackIdentity{screen_->settings().mid, screen_->settings().stream_id, screen_->settings().track_id};
        co_return complete_answer(*made, track);
    }

    bool has_remote_description() const override {
        std::lock_guard lock(mutex_);
        return has_remote_;
    }
    std::optional<std::string> local_description() const override {
        std::lock_guard lock(mutex_);
        return local_;
    }
    std::size_t remote_media_count() const override {
        std::lock_guard lock(mutex_);
        return remote_sections_.size();
    }
    std::optional<std::uint16_t> remote_mline_for_mid(std::string_view mid) const override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < remote_sections_.size() && i <= 0xffff; ++i)
            if (remote_sections_[i].mid == mid) return static_cast<std::uint16_t>(i);
        return std::nullopt;
    }

    Result<void> add_ice_candidate(std::uint16_t mline, const std::string& candidate) override {
        if (closed_) return fail("förbindelsen är stängd");
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
        return {};
    }

    Result<DataChannelPtr> create_data_channel(const std::string& label) override {
        if (closed_) return fail("förbindelsen är stängd");
        GstWebRTCDataChannel* ch = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
        if (!ch) return fail("kanalen {} gick inte att skapa", label);
        auto wrapped = std::make_shared<GstDataChannel>(executor_, ch, webrtc_, Opener::Us);
        g_object_unref(ch);
        return DataChannelPtr(wrapped);
    }

    Result<std::shared_ptr<ScreenTrack>> add_screen_track(const ScreenTrackSettings& settings) override {
        if (closed_) return fail("förbindelsen är stängd");
        if (screen_) return fail("skärmspåret finns redan");
        std::string rtp_caps =
            fmt::format("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},ssrc=(uint){}",
                        settings.payload_type, settings.ssrc);
        rtp_caps += answer_format_fields(settings.fmtp);
        // webrtcbin answers with the extmap fields of the track's caps.
        for (const auto& ext : settings.extensions)
            if (ext.id >= 1 && ext.id <= 14 && plain_caps_value(ext.uri, ":/.-_"))
                rtp_caps += fmt::format(",extmap-{}=(string){}", ext.id, ext.uri);
        GstCaps* caps = gst_caps_from_string(rtp_caps.c_str());
        if (!caps) return fail("videospårets caps gick inte att tolka");
        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        if (!src) {
            gst_caps_unref(caps);
            return fail("appsrc saknas");
        }
        g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), src);

        GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
        if (!sink) {
            gst_caps_unref(caps);
            gst_bin_remove(GST_BIN(pipeline_), src);
            return fail("webrtcbin gav ingen ingång för video");
        }
        g_object_set(sink, "msid", settings.stream_id.c_str(), nullptr);
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sink, "transceiver", &trans, nullptr);
        if (trans) {
            // The answer's msid line names the track after the transceiver.
            // gst_object_set_name refuses an object with a parent, and
            // webrtcbin is the transceiver's; the name is only shown, so it is
            // replaced under the object's lock.
            GST_OBJECT_LOCK(trans);
            g_free(GST_OBJECT_NAME(trans));
            GST_OBJECT_NAME(trans) = g_strdup(settings.track_id.c_str());
            GST_OBJECT_UNLOCK(trans);
            GstCaps* prefs = gst_caps_copy(caps);
            GstStructure* s = gst_caps_get_structure(prefs, 0);
            gst_structure_remove_field(s, "ssrc");
            gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                              "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                              nullptr);
            g_object_set(trans, "codec-preferences", prefs, "do-nack", TRUE, nullptr);
            gst_caps_unref(prefs);
            gst_object_unref(trans);
        }
        GstPad* srcpad = gst_element_get_static_pad(src, "src");
        GstPadLinkReturn linked = gst_pad_link(srcpad, sink);
        gst_object_unref(sink);
        if (linked != GST_PAD_LINK_OK) {
            gst_object_unref(srcpad);
            gst_caps_unref(caps);
            gst_bin_remove(GST_BIN(pipeline_), src);
            return fail("videospåret gick inte att koppla in");
        }
        // appsrc ends its stream after an error; downstream that would end
        // the SSRC for good (the RTP session says goodbye on it). The track
        // only ends with the connection, so its branch can start again.
        gst_pad_add_probe(
            srcpad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer) {
                const bool eos = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS;
                return eos ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            nullptr, nullptr);
        gst_element_sync_state_with_parent(src);
        // webrtcbin writes the track's SSRC and msid into the answer only once
        // the caps have reached it; appsrc would send them with the first
        // packet, after the answer. So they go down now.
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        const bool sent = gst_pad_push_event(srcpad, gst_event_new_stream_start(settings.track_id.c_str())) &&
                          gst_pad_push_event(srcpad, gst_event_new_caps(caps)) &&
                          gst_pad_push_event(srcpad, gst_event_new_segment(&segment));
        if (!sent) LOG_DEBUG(kTarget, "videospårets caps kom inte fram före svaret");
        gst_object_unref(srcpad);
        gst_caps_unref(caps);
        screen_ = std::make_shared<GstScreenTrack>(src, settings, state_->rtcp);
        return std::shared_ptr<ScreenTrack>(screen_);
    }

    PeerConnectionState state() const override {
        if (closed_) return PeerConnectionState::Closed;
        GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc_, "connection-state", &s, nullptr);
        return from_gst(s);
    }

    Result<Bytes> remote_certificate_der() const override {
        if (closed_) return fail("förbindelsen är stängd");
        GstWebRTCSCTPTransport* sctp = nullptr;
        g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
        if (!sctp) return fail("ingen SCTP-transport ännu");
        GstWebRTCDTLSTransport* dtls = nullptr;
        g_object_get(sctp, "transport", &dtls, nullptr);
        gst_object_unref(sctp);
        if (!dtls) return fail("ingen DTLS-transport ännu");
        gchar* pem = nullptr;
        g_object_get(dtls, "remote-certificate", &pem, nullptr);
        gst_object_unref(dtls);
        if (!pem) return fail("motparten har inte visat något certifikat");
        GString_ owned(pem);
        return der_of_pem(pem);
    }

    std::shared_ptr<webrtc_stats::StatsSource> stats() override {
        std::lock_guard lock(mutex_);
        if (closed_) return nullptr;
        if (!stats_) {
            auto attached = webrtc_stats::GstStats::attach(webrtc_);
            if (!attached) {
                LOG_DEBUG(kTarget, "statistiken gick inte att nå", ravlon_grund::log::field("err", attached.error()));
                return nullptr;
            }
            stats_ = std::move(*attached);
        }
        return stats_;
    }

    void close() override {
        if (closed_.exchange(true)) return;
        {
            // The diagnostics' weak references end here.
            std::lock_guard lock(mutex_);
            stats_.reset();
        }
        if (const auto unsent = send_dtls_close(webrtc_, kFarewellBound); !unsent.empty())
            LOG_DEBUG(kTarget, "motparten fick inget DTLS-avslut",
                      ravlon_grund::log::field("tillstand", fmt::format("{}", fmt::join(unsent, ","))));
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        state_->events.push(PeerConnectionState::Closed);
        state_->events.close();
        state_->tracks.close();
        state_->rtcp->close();
        {
            std::lock_guard lock(state_->mutex);
            for (auto& weak : state_->track_packets)
                if (auto q = weak.lock()) q->close();
        }
        screen_.reset();
        gst_object_unref(pipeline_);
    }

private:
    asio::awaitable<Result<void>> set_description(const char* signal, const std::string& type, const std::string& sdp) {
        if (closed_) co_return fail("förbindelsen är stängd");
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new_from_text(sdp.c_str(), &msg);
        if (!msg) co_return fail("SDP gick inte att tolka");
        const auto kind = type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(kind, msg);
        auto q = std::make_shared<ReplyQueue>(executor_);
        GstPromise* promise = make_promise(q);
        g_signal_emit_by_name(webrtc_, signal, desc, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(desc);
        auto r = co_await await_reply(q, signal);
        if (!r) co_return tl::unexpected(std::move(r.error()));
        co_return Result<void>{};
    }

    asio::awaitable<Result<std::string>> create(const char* signal, const char* field) {
        if (closed_) co_return fail("förbindelsen är stängd");
        auto q = std::make_shared<ReplyQueue>(executor_);
        GstPromise* promise = make_promise(q);
        g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
        gst_promise_unref(promise);
        auto r = co_await await_reply(q, signal);
        if (!r) co_return tl::unexpected(std::move(r.error()));
        std::string text = description_text(*r, field);
        if (text.empty()) co_return fail("WebRTC-stacken gav ingen beskrivning");
        co_return text;
    }

    // The technician's RTCP for the video sender; the RTP session exists only
    // once the descriptions are set.
    void attach_rtcp() {
        if (rtcp_attached_) return;
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
        if (!rtpbin) return;
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
        gst_object_unref(rtpbin);
        if (!session) {
            LOG_DEBUG(kTarget, "RTP-sessionen finns inte ännu");
            return;
        }
        connect_shared(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), state_->rtcp);
        g_object_unref(session);
        rtcp_attached_ = true;
    }

    asio::any_io_executor executor_;
    GstElement* pipeline_;
    GstElement* webrtc_;  // owned by the pipeline
    std::shared_ptr<HandlerState> state_;
    std::shared_ptr<GstScreenTrack> screen_;
    bool rtcp_attached_ = false;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    bool has_remote_ = false;
    std::vector<MediaSection> remote_sections_;
    std::optional<std::string> local_;
    std::shared_ptr<webrtc_stats::GstStats> stats_;  // under mutex_
};

}  // namespace

std::string_view state_name(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::Unspecified: return "Unspecified";
        case PeerConnectionState::New: return "New";
        case PeerConnectionState::Connecting: return "Connecting";
        case PeerConnectionState::Connected: return "Connected";
        case PeerConnectionState::Disconnected: return "Disconnected";
        case PeerConnectionState::Failed: return "Failed";
        case PeerConnectionState::Closed: return "Closed";
    }
    return "Unspecified";
}

Result<void> ensure_gstreamer() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // The plugins the peer connection is made of, loaded by name: no
        // registry is built or checked. Building one scans every plugin on the
        // computer, seconds on a first start in a new home folder, and would
        // lie between the technician's offer and our answer.
        static constexpr const char* kPlugins[] = {"coreelements", "app",  "webrtc",     "dtls", "srtp",
                                                   "sctp",         "nice", "rtpmanager", "rtp"};
        std::string load = "--gst-plugin-load=";
        for (const char* name : kPlugins) {
            if (load.back() != '=') load += ',';
            load += fmt::format("{}/libgst{}.so", RAVLON_GST_PLUGINS_DIR, name);
        }
        std::string program = "ravlon-guest";
        char* args[] = {program.data(), load.data(), nullptr};
        int argc = 2;
        char** argv = args;
        // GStreamer has no other switch for it than this variable, which it
        // reads while it starts. It is gone again at once, so that no program
        // we start inherits it. (The program sets no other variable, and
        // removing the last one moves no other entry under a reader.)
        const bool chosen = std::getenv("GST_REGISTRY_DISABLE") != nullptr;
        if (!chosen) ::setenv("GST_REGISTRY_DISABLE", "yes", 0);
        GError* err = nullptr;
        const bool started = gst_init_check(&argc, &argv, &err);
        if (!chosen) ::unsetenv("GST_REGISTRY_DISABLE");
        if (!started) {
            LOG_ERROR(kTarget, "GStreamer gick inte att starta", ravlon_grund::log::field("err", gerror_text(err)));
            return;
        }
        gst_logg::route_gstreamer();
        ok = true;
        for (const char* element : {"webrtcbin", "nicesrc", "dtlssrtpenc", "sctpenc", "rtpbin", "appsrc"}) {
            GstElementFactory* f = gst_element_factory_find(element);
            if (!f) {
                LOG_ERROR(kTarget, "GStreamer saknar ett element", ravlon_grund::log::field("element", element));
                ok = false;
            } else {
                gst_object_unref(f);
            }
        }
    });
    if (!ok) return fail("GStreamer med webrtcbin saknas");
    return {};
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor, const Config& config) {
    if (auto r = ensure_gstreamer(); !r) return tl::unexpected(r.error());
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    if (!pipeline || !webrtc) {
        if (pipeline) gst_object_unref(pipeline);
        if (webrtc) gst_object_unref(webrtc);
        return fail("webrtcbin gick inte att skapa");
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    auto pc = std::make_shared<GstPeerConnection>(std::move(executor), pipeline, webrtc);
    if (auto r = pc->start(config); !r) return tl::unexpected(r.error());
    return std::shared_ptr<PeerConnection>(pc);
}

}  // namespace ravlon_transport::webrtc
