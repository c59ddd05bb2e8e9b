/*
 * Builds a WebRTC peer connection on a GStreamer pipeline that holds one webrtcbin, and adapts
 * that element's signals and promises to the transport's PeerConnection interface.
 * PeerConnection::create first makes sure GStreamer has started, once, with only the plugins it
 * needs and the ICE reader. It then builds the pipeline and calls start, which configures ICE,
 * hooks the bus, jitterbuffer and signal handlers, and sets the pipeline playing. The signal
 * handlers run on GStreamer's threads and only reach a HandlerState shared with the connection,
 * pushing events and tracks into its queues. Offers, answers and descriptions go through
 * GstPromise replies that the coroutines await; close() runs once, also from the destructor, and
 * ends every queue after the pipeline has stopped.
 */
#include "ravlon_transport/webrtc/webrtc.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_transport/webrtc/gst_logg.hpp"

#include "dtls_avslut.hpp"
#include "ice_lasare.hpp"
#include "glib_agande.hpp"
#include "webrtc_hanterare.hpp"
#include "webrtc_kallor.hpp"
#include "webrtc_kanal.hpp"
#include "webrtc_lofte.hpp"
#include "webrtc_sdp.hpp"
#include "webrtc_skarmspar.hpp"
#include "webrtc_utjamning.hpp"

namespace ravlon_transport::webrtc {

namespace asio = boost::asio;
using ravlon_grund::Error;
using ravlon_grund::fail;
using namespace detail;

namespace {

constexpr const char* kTarget = "ravlon_transport::webrtc";

// The DER form of a PEM certificate.
Result<Bytes> der_of_pem(const char* pem) {
    // A length of -1 makes OpenSSL read up to the terminating NUL, so pem must be a NUL-terminated
    // string; the BIO is only needed for the parse and is released right after it.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) return fail("motpartens certifikat gick inte att läsa");
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_X509 allocates the DER buffer itself, which is why it is
    // copied into Bytes and then freed with OPENSSL_free; the X509 itself is no longer needed past
    // this point.
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0 || !der) return fail("motpartens certifikat gick inte att koda");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}
// ---------------------------------------------------------------- peer connection

// How long closing waits for the DTLS close_notify to leave.
constexpr std::chrono::milliseconds kFarewellBound{500};

// Owns one reference to the pipeline, released in close(); webrtc_ lives inside the pipeline.
// Fields under mutex_ belong to this object, while state_ is what the GStreamer callbacks see,
// guarded by its own mutex.
class GstPeerConnection final : public PeerConnection {
public:
    GstPeerConnection(asio::any_io_executor executor, GstElement* pipeline, GstElement* webrtc)
        : executor_(executor), pipeline_(pipeline), webrtc_(webrtc), state_(std::make_shared<HandlerState>(executor)) {}

    // A connection dropped without close() still stops its pipeline and ends its queues; after an
    // explicit close() this returns at once.
    ~GstPeerConnection() override { close(); }

    // Every setting here must come before the switch to PLAYING at the end. On failure the caller
    // drops the object, and the destructor's close() releases the pipeline.
    Result<void> start(const Config& config) {
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        // The bus belongs to the pipeline, so the handler holds only a weak reference to it; the
        // destroy notify clears and frees that reference when the handler is replaced or the bus
        // goes away.
        auto* weak = g_new0(GWeakRef, 1);
        g_weak_ref_init(weak, pipeline_);
        gst_bus_set_sync_handler(bus, on_bus, weak, [](gpointer w) {
            g_weak_ref_clear(static_cast<GWeakRef*>(w));
            g_free(w);
        });
        gst_object_unref(bus);

        // With max-bundle all media and data share one transport.
        gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
        if (config.stun_server) g_object_set(webrtc_, "stun-server", config.stun_server->c_str(), nullptr);
        for (const auto& turn : config.turn_servers) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &ok);
            // Only the URL's length is logged, never its text.
            if (!ok)
                LOG_DEBUG(kTarget, "TURN-servern togs inte emot",
                          ravlon_grund::log::field("url", ravlon_grund::log::hidden(turn.size())));
        }
        // With the relay policy only TURN candidates are used.
        if (config.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");

        // Both the ice-agent and the inner agent come back with a reference, released once they
        // are configured.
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

        // Connected with no user data, so that handler works only from the element it is given.
        g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);
        // After webrtcbin's own handler, which sets retransmission by the transceiver.
        if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
            // The unary + turns the capture-less lambda into a plain function pointer for
            // G_CALLBACK; it gets only the bin and the session number.
            g_signal_connect(rtpbin, "new-jitterbuffer",
                             G_CALLBACK(+[](GstElement* bin, GstElement* jitterbuffer, guint session, guint, gpointer) {
                                 tame_jitterbuffer(jitterbuffer);
                                 quicken_feedback(bin, session);
                             }),
                             nullptr);
            gst_object_unref(rtpbin);
        }
        // sources_ is shared, so this guard and the later calls in set_remote_description and
        // add_screen_track work on the same admission object.
        guard_sources(pipeline_, sources_);
        // The handlers receive the shared HandlerState, not this object, so they never touch the
        // fields under mutex_.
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

    // Both the stack and named_sources/media_sections read the rewritten text, so they all see the
    // same sections.
    asio::awaitable<Result<void>> set_remote_description(std::string type, std::string given) override {
        // The stack's receive side takes the extension's id from here too.
        const std::string sdp = without_transport_cc(given);
        auto setting = set_description("set-remote-description", type, sdp);
        auto r = co_await std::move(setting);
        if (r) {
            // Only a description the stack took: a refused one names nothing.
            // Still before any packet of the technician's can come, as ICE
            // waits for our own description.
            sources_->name(named_sources(sdp));
            std::lock_guard lock(mutex_);
            // Sections are kept in m-line order; remote_media_count and remote_mline_for_mid index
            // into this vector.
            remote_sections_ = media_sections(sdp);
            has_remote_ = true;
        }
        co_return r;
    }

    asio::awaitable<Result<void>> set_local_description(std::string type, std::string sdp) override {
        {
            // Before the stack can gather: candidates name these mids.
            std::lock_guard lock(state_->mutex);
            // on_ice_candidate maps a candidate's m-line index to a mid and ufrag through this
            // vector; a candidate whose index lies beyond it goes out without either.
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
            // Kept only on success, so local_description() stays empty until a description has
            // been set, and each later success replaces it.
            local_ = sdp;
        }
        // The RTCP tap needs the screen track and a set description. If the track is added after
        // the last local description, the tap waits for the next one.
        if (r && screen_) attach_rtcp();
        co_return r;
    }

    // The offer's SDP text is read from the promise reply's "offer" field.
    asio::awaitable<Result<std::string>> create_offer() override { co_return co_await create("create-offer", "offer"); }
    asio::awaitable<Result<std::string>> create_answer() override {
        auto made = co_await create("create-answer", "answer");
        if (!made) co_return made;
        // What webrtcbin leaves out of the answer, and what it must not take.
        std::optional<TrackIdentity> track;
        // Without a screen track no identity is passed, and complete_answer gets nullopt.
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
    // A linear search that returns the first match. With mids "0", "1", "2", mid "1" gives 1;
    // indices above 0xffff are not searched because the result is 16-bit.
    std::optional<std::uint16_t> remote_mline_for_mid(std::string_view mid) const override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < remote_sections_.size() && i <= 0xffff; ++i)
            if (remote_sections_[i].mid == mid) return static_cast<std::uint16_t>(i);
        return std::nullopt;
    }

    Result<void> add_ice_candidate(std::uint16_t mline, const std::string& candidate) override {
        // Success only means the candidate was handed to webrtcbin; whether the stack accepts it
        // is not reported here.
        if (closed_) return fail("förbindelsen är stängd");
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
        return {};
    }

    Result<DataChannelPtr> create_data_channel(const std::string& label) override {
        if (closed_) return fail("förbindelsen är stängd");
        GstWebRTCDataChannel* ch = nullptr;
        // The second argument passes no options. The reference the signal returns is dropped once
        // the wrapper has been made.
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
        if (!ch) return fail("kanalen {} gick inte att skapa", label);
        // Opener::Us marks the channel as ours; its budget is the same channel_budget that
        // channels the peer opens draw on.
        auto wrapped = make_data_channel(executor_, ch, webrtc_, Opener::Us, state_->channel_budget);
        g_object_unref(ch);
        return wrapped;
    }

    Result<std::shared_ptr<ScreenTrack>> add_screen_track(const ScreenTrackSettings& settings) override {
        if (closed_) return fail("förbindelsen är stängd");
        // A connection carries at most one screen track.
        if (screen_) return fail("skärmspåret finns redan");
        auto linked = link_screen_track(pipeline_, webrtc_, settings, state_->rtcp);
        if (!linked) return tl::unexpected(linked.error());
        // A NACK about the track reaches the RTP session with only what the track can send again.
        sources_->sending(settings.ssrc, [track = std::weak_ptr<GstScreenTrack>(*linked)] {
            const auto held = track.lock();
            return held ? held->next_sequence() : std::nullopt;
        });
        screen_ = std::move(*linked);
        return std::shared_ptr<ScreenTrack>(screen_);
    }

    // Asks webrtcbin each time rather than caching; after close() it answers Closed without
    // touching the stack.
    PeerConnectionState state() const override {
        if (closed_) return PeerConnectionState::Closed;
        GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc_, "connection-state", &s, nullptr);
        // from_gst adds one to the stack's value, so NEW (0) becomes enum value 1, and anything
        // outside 0..5 becomes Unspecified.
        return from_gst(s);
    }

    // The certificate is reached through the SCTP transport's DTLS transport, so it is available
    // only once a data channel transport exists; each reference is released as soon as the next
    // object has been fetched.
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
        // Frees pem when the function returns, after der_of_pem has copied what it needs.
        GFreeString owned(pem);
        return der_of_pem(pem);
    }

    // Attached at most once and cached under mutex_. It returns nullptr after close() or when
    // attaching fails, and a failure is tried again on the next call.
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
        // The exchange lets exactly one caller through; later calls, including the destructor's,
        // return at once.
        if (closed_.exchange(true)) return;
        {
            // The diagnostics' weak references end here.
            std::lock_guard lock(mutex_);
            stats_.reset();
        }
        // Sent while the pipeline is still running, waiting at most kFarewellBound; unsent names
        // the transports that did not get it, joined by commas for the log.
        if (const auto unsent = send_dtls_close(webrtc_, kFarewellBound); !unsent.empty())
            LOG_DEBUG(kTarget, "motparten fick inget DTLS-avslut",
                      ravlon_grund::log::field("tillstand", fmt::format("{}", fmt::join(unsent, ","))));
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        // Pushed after the pipeline stops, and before the queues close, so readers see Closed as
        // their last event.
        state_->events.push(PeerConnectionState::Closed);
        state_->events.close();
        state_->tracks.close();
        state_->rtcp->close();
        {
            std::lock_guard lock(state_->mutex);
            // track_packets holds weak pointers, so queues whose tracks are already gone are
            // skipped.
            for (auto& weak : state_->track_packets)
                if (auto q = weak.lock()) q->close();
        }
        screen_.reset();
        // Releases the reference taken in create; webrtc_ goes with the pipeline, which is why it
        // is not released separately.
        gst_object_unref(pipeline_);
    }

private:
    // Any type other than "offer" is sent as an answer. Text that gst_sdp_message_new_from_text
    // cannot parse leaves msg null and fails here.
    asio::awaitable<Result<void>> set_description(const char* signal, const std::string& type, const std::string& sdp) {
        if (closed_) co_return fail("förbindelsen är stängd");
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new_from_text(sdp.c_str(), &msg);
        if (!msg) co_return fail("SDP gick inte att tolka");
        const auto kind = type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(kind, msg);
        // The reply queue is shared with the promise, so the stack's reply still has a place to
        // land while this coroutine is suspended; our own promise reference can be dropped right
        // after the emit.
        auto q = std::make_shared<ReplyQueue>(executor_);
        GstPromise* promise = make_promise(q);
        g_signal_emit_by_name(webrtc_, signal, desc, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(desc);
        auto r = co_await await_reply(q, signal);
        if (!r) co_return tl::unexpected(std::move(r.error()));
        co_return Result<void>{};
    }

    // field names the reply structure's entry, "offer" or "answer"; an empty text counts as
    // failure.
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
        // If the tap fails, rtcp_attached_ stays false and the next successful local description
        // tries again.
        if (rtcp_attached_) return;
        rtcp_attached_ = tap_rtcp(webrtc_, state_->rtcp);
    }

    asio::any_io_executor executor_;
    GstElement* pipeline_;
    GstElement* webrtc_;  // owned by the pipeline
    std::shared_ptr<HandlerState> state_;
    std::shared_ptr<GstScreenTrack> screen_;
    std::shared_ptr<SourceAdmission> sources_ = std::make_shared<SourceAdmission>();
    bool rtcp_attached_ = false;
    // Atomic because it is read from any thread, without mutex_.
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
    // Reached only for a value outside the enumerators.
    return "Unspecified";
}

// call_once makes concurrent first callers wait for one start. The outcome is kept, so a failed
// start is reported again on later calls without retrying.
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
        // Builds "--gst-plugin-load=DIR/libgstcoreelements.so,DIR/libgstapp.so,…": the first name
        // follows the '=' directly, and each later one is preceded by a comma.
        std::string load = "--gst-plugin-load=";
        for (const char* name : kPlugins) {
            if (load.back() != '=') load += ',';
            load += fmt::format("{}/libgst{}.so", RAVLON_GST_PLUGINS_DIR, name);
        }
        std::string program = "ravlon-guest";
        // gst_init_check may rewrite argc and argv, so it gets local copies pointing into strings
        // that outlive the call.
        char* args[] = {program.data(), load.data(), nullptr};
        int argc = 2;
        char** argv = args;
        // GStreamer has no other switch for it than this variable, which it
        // reads while it starts. It is gone again at once, so that no program
        // we start inherits it. (The program sets no other variable, and
        // removing the last one moves no other entry under a reader.)
        const bool chosen = std::getenv("GST_REGISTRY_DISABLE") != nullptr;
        // Set only if the environment does not already have it, and removed afterwards only if it
        // was set here, so a value chosen outside the program stays as it was.
        if (!chosen) ::setenv("GST_REGISTRY_DISABLE", "yes", 0);
        GError* err = nullptr;
        const bool started = gst_init_check(&argc, &argv, &err);
        if (!chosen) ::unsetenv("GST_REGISTRY_DISABLE");
        if (!started) {
            LOG_ERROR(kTarget, "GStreamer gick inte att starta", ravlon_grund::log::field("err", gerror_text(err)));
            return;
        }
        gst_logg::route_gstreamer();
        // Failing to register is only a warning; connections still work with the stack's own
        // reader.
        if (!register_ice_reader())
            LOG_WARN(kTarget, "ICE-läsaren gick inte att sätta in, GStreamers egen läser utan gräns");
        // Set before the element check, and any missing factory turns it back to false.
        ok = true;
        // nicesrc is found whether it is the stack's element or the reader registered above.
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

// If start fails, the last reference to pc goes away here, and its destructor closes the pipeline.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor, const Config& config) {
    if (auto r = ensure_gstreamer(); !r) return tl::unexpected(r.error());
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    if (!pipeline || !webrtc) {
        if (pipeline) gst_object_unref(pipeline);
        if (webrtc) gst_object_unref(webrtc);
        return fail("webrtcbin gick inte att skapa");
    }
    // The bin takes webrtc's floating reference, so from here on only the pipeline is released;
    // before this both were released separately.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    auto pc = std::make_shared<GstPeerConnection>(std::move(executor), pipeline, webrtc);
    if (auto r = pc->start(config); !r) return tl::unexpected(r.error());
    return std::shared_ptr<PeerConnection>(pc);
}

}  // namespace ravlon_transport::webrtc
