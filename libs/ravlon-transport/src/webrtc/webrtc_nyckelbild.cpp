// Namespace ravlon_transport::webrtc: a keyframe asked of the sender of a
// received track by RTCP.

#include <gst/gst.h>
#include <gst/video/video.h>

#include "ravlon_transport/webrtc/webrtc.hpp"

namespace ravlon_transport::webrtc {

bool request_keyframe(const RemoteTrack& track) {
    auto* pad = static_cast<GstPad*>(track.pad.get());
    if (!pad) return false;
    // Upstream from the track's pad, the way a decoder asks: the demuxers on
    // the way name the stream's payload type and SSRC, and the RTP session
    // turns the request into the feedback that type's answer offers (a PLI
    // for "nack pli"; a FIR only for a request that wants every header), sent
    // early or with its next report. It answers false when it took none.
    return gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0)) != 0;
}

}  // namespace ravlon_transport::webrtc
