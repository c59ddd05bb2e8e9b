/*
 * Warms up the WebRTC stack in the background: the first WarmUp built in a process starts a named
 * thread that initialises GStreamer and then creates and drops one element of each listed kind.
 * Each WarmUp's destructor joins the thread it started, if any.
 */
#include "ravlon_transport/webrtc/forvarmning.hpp"

#include <atomic>

#include <gst/gst.h>

#include "ravlon_grund/thread.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"

namespace ravlon_transport::webrtc {

namespace {

std::atomic<bool> started{false};

void make_once(const char* name) {
    if (GstElement* e = gst_element_factory_make(name, nullptr)) gst_object_unref(gst_object_ref_sink(e));
}

}  // namespace

WarmUp::WarmUp() {
    // The flag is never cleared, so only the first construction in the process spawns a thread,
    // even after that WarmUp is gone.
    if (started.exchange(true)) return;
    thread_ = ravlon_grund::spawn_named("webrtc-forvarmning", [] {
        if (!ensure_gstreamer()) return;
        // The first dtlsdec of a process makes the certificate that all share.
        for (const char* name : {"dtlsdec", "dtlssrtpenc", "dtlssrtpdec", "sctpenc", "sctpdec", "nicesrc", "nicesink",
                                 "rtpbin", "rtpfunnel", "webrtcbin"})
            make_once(name);
    });
}

WarmUp::~WarmUp() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace ravlon_transport::webrtc
