#pragma once
// Namespace ravlon_transport::webrtc. The receiving end of a media track the
// technician sends: an appsink on webrtcbin's new source pad whose callback
// only posts each RTP packet, its header read, into the track's queue.

#include <memory>

#include <gst/gst.h>

#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

namespace ravlon_transport::webrtc {

// Links `pad` (a source pad of `webrtc`) to a new appsink in the same
// pipeline, from the streaming thread that announced the pad, before any
// buffer can find it unlinked. Null when the sink cannot be made or linked.
std::shared_ptr<video::RtpQueue> attach_rtp_sink(GstElement* webrtc, GstPad* pad);

}  // namespace ravlon_transport::webrtc
