#pragma once
// The reader of the connection's ICE sockets. The stack's own reader lets
// the ICE agent read a socket until it would block and queues every packet
// it hands over, without bound, before the first goes on; a peer that sends
// faster than that thread runs (a flood, or a guest starved of processor
// time) grows the process by hundreds of MiB before any of our code sees a
// packet. Ours asks the agent for one packet at a time, when the pipeline
// takes the one before it, and what waits beyond the socket's buffer is
// dropped by the kernel.

namespace ravlon_transport::webrtc {

// Puts our reader in the place of the stack's under the name the WebRTC
// element makes it by ("nicesrc", with the properties "agent", "stream" and
// "component"). Call after GStreamer has loaded its plugins and before the
// first connection; once is enough, more are harmless. Whether it took.
bool register_ice_reader();

}  // namespace ravlon_transport::webrtc
