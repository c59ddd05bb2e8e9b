#pragma once
// GLib and GStreamer log output routed into our logger. The target of a line is
// the GStreamer debug category or the GLib log domain ("webrtcbin", "libnice"),
// so that the log filter can address them.

namespace ravlon_guest::gst_logg {

// Routes GLib's default log handler into our logger. Cheap; every role calls it.
void route_glib();

// Initialises GStreamer (once) and routes its debug output into our logger
// instead of standard error. False when GStreamer could not start.
bool init_gstreamer();

}  // namespace ravlon_guest::gst_logg
