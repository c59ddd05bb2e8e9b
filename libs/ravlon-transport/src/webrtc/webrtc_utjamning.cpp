#include "webrtc_utjamning.hpp"

#include <gst/rtp/gstrtpbuffer.h>

namespace ravlon_transport::webrtc::detail {

namespace {

// GStreamer 1.22's jitterbuffer keeps a timer, and later an entry, for every
// number a gap leaves out. A sender whose numbers jump ahead fills it in a
// fraction of a second, and the receive thread then waits inside it with no
// bound. Numbered in arrival order its input has no gap to wait for; the
// number the sender gave rides along in a reference timestamp meta of our own.
GstCaps* sent_sequence_caps() {
    static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-ravlon-rtp-seq");
    return caps;
}

struct Renumbering {
    std::uint16_t next = 0;
};

gboolean renumber(GstBuffer** buffer, Renumbering& state) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) return TRUE;  // the jitterbuffer drops it
    const std::uint16_t sent = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    *buffer = gst_buffer_make_writable(*buffer);
    if (!gst_rtp_buffer_map(*buffer, GST_MAP_WRITE, &rtp)) return TRUE;
    gst_rtp_buffer_set_seq(&rtp, state.next++);
    gst_rtp_buffer_unmap(&rtp);
    gst_buffer_add_reference_timestamp_meta(*buffer, sent_sequence_caps(), sent, GST_CLOCK_TIME_NONE);
    return TRUE;
}

GstPadProbeReturn on_input(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& state = *static_cast<Renumbering*>(user);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        renumber(&buffer, state);
        info->data = buffer;
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        gst_buffer_list_foreach(
            list, [](GstBuffer** b, guint, gpointer s) { return renumber(b, *static_cast<Renumbering*>(s)); }, &state);
        info->data = list;
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void tame_jitterbuffer(GstElement* jitterbuffer) {
    // The collector repairs the picture with keyframe requests; the
    // jitterbuffer's NACKs would name numbers the sender never gave.
    g_object_set(jitterbuffer, "do-retransmission", FALSE, "do-lost", FALSE, nullptr);
    GstPad* sink = gst_element_get_static_pad(jitterbuffer, "sink");
    if (!sink) return;
    gst_pad_add_probe(sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_input, new Renumbering{}, [](gpointer s) { delete static_cast<Renumbering*>(s); });
    gst_object_unref(sink);
}

std::optional<std::uint16_t> sent_sequence(GstBuffer* buffer) {
    GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, sent_sequence_caps());
    if (!meta) return std::nullopt;
    return static_cast<std::uint16_t>(meta->timestamp);
}

}  // namespace ravlon_transport::webrtc::detail
