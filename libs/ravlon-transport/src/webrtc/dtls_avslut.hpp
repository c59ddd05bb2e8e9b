#pragma once
// The end of a connection as the far side sees it.

#include <chrono>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace ravlon_transport::webrtc {

// Sends a DTLS close_notify on every connected DTLS transport of `webrtc` and
// waits, at most `bound`, until it has left. Without it the far side learns
// of the end only when its consent checks run out, seconds later, and keeps
// its channels open until then; stopping the pipeline alone sends nothing.
// The states of the transports that were not told ("new", "connecting", or
// "connected" when the alert did not leave in time).
std::vector<std::string> send_dtls_close(GstElement* webrtc, std::chrono::milliseconds bound);

}  // namespace ravlon_transport::webrtc
