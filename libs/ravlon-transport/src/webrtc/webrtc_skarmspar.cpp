#include "webrtc_skarmspar.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <gst/app/gstappsrc.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "ravlon_grund/log.hpp"

#include "glib_agande.hpp"
#include "webrtc_kallor.hpp"
#include "webrtc_sdp.hpp"

namespace ravlon_transport::webrtc {

using ravlon_grund::fail;

namespace {

constexpr const char* kTarget = "ravlon_transport::webrtc";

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

namespace detail {

namespace {

// How often the screen track's branch may be started again within the
// window below; beyond that the error comes back at once, and the track is
// given up rather than restarted at every packet.
constexpr int kRestartLimit = 5;
constexpr std::chrono::seconds kRestartWindow{60};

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

}  // namespace

Result<void> GstScreenTrack::write_rtp(std::span<const std::uint8_t> packet) {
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
Result<bool> GstScreenTrack::write_again(std::span<const std::uint8_t> packet) {
    std::lock_guard lock(write_mutex_);
    return ScreenTrack::write_again(packet);
}

Result<void> GstScreenTrack::restart() {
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
        return fail("videogrenen har redan startats om {} gånger på {} s", restarts_.size(), kRestartWindow.count());
    // Back to NULL drops what appsrc still held; on the way up it starts
    // its thread again and sends its stream start, caps and segment anew.
    gst_element_set_state(appsrc_, GST_STATE_NULL);
    if (!gst_element_sync_state_with_parent(appsrc_)) return fail("videogrenen gick inte att starta om");
    restarts_.push_back(now);
    LOG_INFO(kTarget, "videogrenen startades om", ravlon_grund::log::field("ganger", restarts_.size()));
    return {};
}

std::optional<std::uint16_t> GstScreenTrack::next_sequence() const {
    std::lock_guard lock(write_mutex_);
    if (!newest_) return std::nullopt;
    return static_cast<std::uint16_t>(*newest_ + 1);
}

namespace {

struct CapsUnref {
    void operator()(GstCaps* caps) const {
        if (caps) gst_caps_unref(caps);
    }
};
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;

// The track's RTP caps: H.264 with our payload type and SSRC, the format
// fields the answer carries and the header extensions it takes (webrtcbin
// answers with the extmap fields of the track's caps).
Result<CapsRef> track_caps(const ScreenTrackSettings& settings) {
    std::string text =
        fmt::format("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},ssrc=(uint){}",
                    settings.payload_type, settings.ssrc);
    text += answer_format_fields(settings.fmtp);
    for (const auto& ext : settings.extensions)
        if (ext.id >= 1 && ext.id <= 14 && plain_caps_value(ext.uri, ":/.-_"))
            text += fmt::format(",extmap-{}=(string){}", ext.id, ext.uri);
    CapsRef caps(gst_caps_from_string(text.c_str()));
    if (!caps) return fail("videospårets caps gick inte att tolka");
    return caps;
}

// An element added to a bin, taken out again (and so released) unless kept.
class AddedToBin {
public:
    AddedToBin(GstBin* bin, GstElement* element) : bin_(bin), element_(element) { gst_bin_add(bin_, element_); }
    ~AddedToBin() {
        if (bin_) gst_bin_remove(bin_, element_);
    }
    AddedToBin(const AddedToBin&) = delete;
    AddedToBin& operator=(const AddedToBin&) = delete;
    GstElement* get() const { return element_; }
    GstElement* keep() {
        bin_ = nullptr;
        return element_;
    }

private:
    GstBin* bin_;
    GstElement* element_;
};

// The transceiver behind webrtcbin's input `sink`: named after the track
// (the answer's msid line takes its name), answering with our format and
// the feedback we read, and asked for NACKs.
void prepare_transceiver(GstPad* sink, const ScreenTrackSettings& settings, const GstCaps* caps) {
    GstWebRTCRTPTransceiver* got = nullptr;
    g_object_get(sink, "transceiver", &got, nullptr);
    const GRef<GstWebRTCRTPTransceiver> trans(got);
    if (!trans) return;
    // gst_object_set_name refuses an object with a parent, and webrtcbin is
    // the transceiver's; the name is only shown, so it is replaced under the
    // object's lock.
    GST_OBJECT_LOCK(trans.get());
    g_free(GST_OBJECT_NAME(trans.get()));
    GST_OBJECT_NAME(trans.get()) = g_strdup(settings.track_id.c_str());
    GST_OBJECT_UNLOCK(trans.get());
    const CapsRef prefs(gst_caps_copy(caps));
    GstStructure* s = gst_caps_get_structure(prefs.get(), 0);
    gst_structure_remove_field(s, "ssrc");
    gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, FALSE, nullptr);
    g_object_set(trans.get(), "codec-preferences", prefs.get(), "do-nack", TRUE, nullptr);
}

// appsrc ends its stream after an error; downstream that would end the SSRC
// for good (the RTP session says goodbye on it). The track only ends with
// the connection, so its branch can start again.
void hold_back_end_of_stream(GstPad* srcpad) {
    gst_pad_add_probe(
        srcpad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            const bool eos = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS;
            return eos ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
}

// webrtcbin writes the track's SSRC and msid into the answer only once the
// caps have reached it; appsrc would send them with the first packet, after
// the answer. So they go down now.
void send_caps_ahead(GstPad* srcpad, const ScreenTrackSettings& settings, GstCaps* caps) {
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    const bool sent = gst_pad_push_event(srcpad, gst_event_new_stream_start(settings.track_id.c_str())) &&
                      gst_pad_push_event(srcpad, gst_event_new_caps(caps)) &&
                      gst_pad_push_event(srcpad, gst_event_new_segment(&segment));
    if (!sent) LOG_DEBUG(kTarget, "videospårets caps kom inte fram före svaret");
}

}  // namespace

Result<std::shared_ptr<GstScreenTrack>> link_screen_track(GstElement* pipeline, GstElement* webrtc,
                                                          const ScreenTrackSettings& settings,
                                                          std::shared_ptr<RtcpUppat> rtcp) {
    auto caps = track_caps(settings);
    if (!caps) return tl::unexpected(std::move(caps.error()));
    GstElement* made = gst_element_factory_make("appsrc", nullptr);
    if (!made) return fail("appsrc saknas");
    g_object_set(made, "caps", caps->get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, nullptr);
    AddedToBin src(GST_BIN(pipeline), made);
    const GRef<GstPad> sink(gst_element_request_pad_simple(webrtc, "sink_%u"));
    if (!sink) return fail("webrtcbin gav ingen ingång för video");
    g_object_set(sink.get(), "msid", settings.stream_id.c_str(), nullptr);
    prepare_transceiver(sink.get(), settings, caps->get());
    const GRef<GstPad> srcpad(gst_element_get_static_pad(src.get(), "src"));
    if (gst_pad_link(srcpad.get(), sink.get()) != GST_PAD_LINK_OK) return fail("videospåret gick inte att koppla in");
    hold_back_end_of_stream(srcpad.get());
    gst_element_sync_state_with_parent(src.get());
    send_caps_ahead(srcpad.get(), settings, caps->get());
    return std::make_shared<GstScreenTrack>(src.keep(), settings, std::move(rtcp));
}

bool tap_rtcp(GstElement* webrtc, const std::shared_ptr<RtcpUppat>& rtcp) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return false;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) {
        LOG_DEBUG(kTarget, "RTP-sessionen finns inte ännu");
        return false;
    }
    connect_shared(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), rtcp);
    retain_no_feedback(session);
    g_object_unref(session);
    return true;
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "srtpenc") return;
    g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", guint{kRepeatWindow}, nullptr);
}

}  // namespace detail

}  // namespace ravlon_transport::webrtc
