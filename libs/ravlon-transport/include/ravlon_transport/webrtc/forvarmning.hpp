#pragma once
// ravlon_transport::webrtc::WarmUp: the stack's slow first use, done ahead.

#include <thread>

namespace ravlon_transport::webrtc {

// The first connection of a process pays for loading the stack's plugins and
// for the DTLS certificate that all its connections share (an RSA key, a few
// hundred milliseconds). A WarmUp does both on a thread of its own, the first
// in a process only, so that they overlap the code entry and the signalling
// instead of delaying the answer to the technician's offer. Dropping it
// waits for that thread: it must not outlive the libraries it uses, whose
// clean-up at the process's exit would pull them from under it.
class WarmUp {
public:
    WarmUp();
    ~WarmUp();
    WarmUp(const WarmUp&) = delete;
    WarmUp& operator=(const WarmUp&) = delete;

private:
    std::thread thread_;
};

}  // namespace ravlon_transport::webrtc
