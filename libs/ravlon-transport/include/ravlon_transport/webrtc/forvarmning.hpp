#pragma once
// ravlon_transport::webrtc::warm_up: the stack's slow first use, done ahead.

namespace ravlon_transport::webrtc {

// The first connection of a process pays for loading the stack's plugins and
// for the DTLS certificate that all its connections share (an RSA key, a few
// hundred milliseconds). This starts both on a thread of their own, once per
// process, so that they overlap the signalling instead of delaying the
// answer to the technician's offer. Returns at once; safe to call again.
void warm_up();

}  // namespace ravlon_transport::webrtc
