#pragma once
// Namespace ravlon_transport::webrtc::detail. What the stack's jitterbuffer
// may do with the technician's packets: it sees them numbered in the order
// they came, so it never waits for a gap nor asks for one; the collector
// orders them by their own numbers, kept beside each packet.

#include <cstdint>
#include <optional>

#include <gst/gst.h>

namespace ravlon_transport::webrtc::detail {

// Takes a jitterbuffer of the receiving side as the RTP bin makes it: no
// retransmission requests, no lost events, and its input renumbered.
void tame_jitterbuffer(GstElement* jitterbuffer);

// The sequence number the sender gave `buffer`, when the jitterbuffer's
// input renumbered it.
std::optional<std::uint16_t> sent_sequence(GstBuffer* buffer);

}  // namespace ravlon_transport::webrtc::detail
