#pragma once
// Namespace ravlon_transport::webrtc. The receiving end of a media track the
// technician sends: an appsink on webrtcbin's new source pad whose callback
// only posts each RTP packet, its header read, into the track's queue.

#include <cstddef>
#include <memory>

#include <gst/gst.h>

#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

namespace ravlon_transport::webrtc {

// Unread RTP bytes of all the technician's tracks of one connection. A track
// nobody reads (before the pairing, or one beside the screen the view shows)
// takes from the same budget, so tracks cannot pile up; a keyframe of the
// technician's screen, well over a megabyte, fits several times.
inline constexpr std::size_t kUnreadRtpBytes = 8 * 1024 * 1024;

// The bytes one queued packet keeps alive, its allocations included.
std::size_t packet_weight(const bildsamlare::RtpPacket& packet);

// Links `pad` (a source pad of `webrtc`) to a new appsink in the same
// pipeline, from the streaming thread that announced the pad, before any
// buffer can find it unlinked. Its packets count against `budget`. Null when
// the sink cannot be made or linked.
std::shared_ptr<video::RtpQueue> attach_rtp_sink(GstElement* webrtc, GstPad* pad, std::shared_ptr<ByteBudget> budget);

}  // namespace ravlon_transport::webrtc
