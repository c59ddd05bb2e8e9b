#pragma once
// For the tests that drive a GStreamer element by hand: a source pad of the
// test's own, linked to the element's input, and the events a stream begins with.

#include <gst/gst.h>

namespace ravlon_transport::testing {

// A new source pad linked to `sink`; the caller owns it.
inline GstPad* feeding(GstPad* sink) {
    GstPad* pad = gst_pad_new(nullptr, GST_PAD_SRC);
    gst_pad_link(pad, sink);
    return pad;
}

// Activates `pad` and sends what must come before the first buffer: the
// stream's start, its caps and a time segment.
inline void start_feed(GstPad* pad, const char* caps) {
    gst_pad_set_active(pad, TRUE);
    gst_pad_push_event(pad, gst_event_new_stream_start("kallor"));
    gst_pad_push_event(pad, gst_event_new_caps(gst_caps_from_string(caps)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
}

}  // namespace ravlon_transport::testing
