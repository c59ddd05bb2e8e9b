#include <ravlon_transport/webrtc/forvarmning.hpp>

#include <thread>

#include <gst/gst.h>

#include <ravlon_grund/thread.hpp>
#include <ravlon_transport/webrtc/webrtc.hpp>

namespace ravlon_transport::webrtc {

namespace {

void make_once(const char* name) {
    if (GstElement* e = gst_element_factory_make(name, nullptr)) gst_object_unref(gst_object_ref_sink(e));
}

// Joined when the process ends, so that a short run (a refused code) never
// tears down the logger under it.
struct WarmUpThread {
    std::thread thread;
    ~WarmUpThread() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

void warm_up() {
    static WarmUpThread warm{ravlon_grund::spawn_named("webrtc-forvarmning", [] {
        if (!ensure_gstreamer()) return;
        // The first dtlsdec of a process makes the certificate that all share.
        for (const char* name : {"dtlsdec", "dtlssrtpenc", "dtlssrtpdec", "sctpenc", "sctpdec", "nicesrc", "nicesink",
                                 "rtpbin", "rtpfunnel", "webrtcbin"})
            make_once(name);
    })};
}

}  // namespace ravlon_transport::webrtc
