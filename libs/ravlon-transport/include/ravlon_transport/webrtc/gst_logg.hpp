#pragma once
// GLib and GStreamer log output routed into our logger. The target of a line is
// "gstreamer::" and the GStreamer debug category ("gstreamer::rtpsession"), or
// the GLib log domain ("libnice"), so that the log filter can address them. GStreamer itself is started only by
// webrtc::ensure_gstreamer, which routes its debug output through here.

namespace ravlon_transport::gst_logg {

// Routes GLib's default log handler into our logger. Cheap; every role calls it.
void route_glib();

// Replaces GStreamer's standard-error debug output with our logger; warnings
// and errors pass unless GST_DEBUG asks for more. Once GStreamer is initialised.
void route_gstreamer();

}  // namespace ravlon_transport::gst_logg
