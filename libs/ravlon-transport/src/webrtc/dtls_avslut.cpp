#include "dtls_avslut.hpp"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravlon_transport::webrtc {
namespace {

// The first byte of a DTLS record of the alert protocol; a close_notify is one.
constexpr std::uint8_t kAlertRecord = 21;

bool is_encoder(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "dtlsenc") == 0;
}

// The encoder's DTLS state by its name ("connecting", "connected", …).
std::string state_of(GstElement* encoder) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "connection-state");
    if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return {};
    gint state = 0;
    g_object_get(encoder, "connection-state", &state, nullptr);
    const GEnumValue* v = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, state);
    return v ? v->value_nick : "";
}

// Whether the encoder is connected, waiting until `deadline` for a handshake
// under way: the far side may have finished its half already and opened its
// channels, so it must be told as well.
bool connected_by(GstElement* encoder, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const std::string state = state_of(encoder);
        if (state != "connecting") return state == "connected";
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<GstElement*> encoders(GstElement* webrtc) {
    std::vector<GstElement*> found;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    bool more = true;
    while (more) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* e = GST_ELEMENT(g_value_get_object(&item));
                if (is_encoder(e)) found.push_back(GST_ELEMENT(gst_object_ref(e)));
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                for (auto* e : found) gst_object_unref(e);
                found.clear();
                gst_iterator_resync(it);
                break;
            default: more = false;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// What the encoder's output pad has done since the alert was asked for.
struct Departure {
    std::mutex mutex;
    std::condition_variable changed;
    bool alert_seen = false;  // the alert is being pushed to the network
    bool idle = false;        // and the push is over
};

Departure& of(gpointer data) { return **static_cast<std::shared_ptr<Departure>*>(data); }

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    Departure* d = &of(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    std::uint8_t first = 0;
    if (!buf || gst_buffer_extract(buf, 0, &first, 1) != 1 || first != kAlertRecord) return GST_PAD_PROBE_OK;
    std::lock_guard lock(d->mutex);
    d->alert_seen = true;
    d->changed.notify_all();
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn on_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
    Departure* d = &of(data);
    std::lock_guard lock(d->mutex);
    d->idle = true;
    d->changed.notify_all();
    return GST_PAD_PROBE_REMOVE;
}

// The probes hold a reference each; the last one gone frees it.
void release(gpointer data) { delete static_cast<std::shared_ptr<Departure>*>(data); }

// Whether the alert left by `deadline`.
bool close_one(GstElement* encoder, std::chrono::steady_clock::time_point deadline) {
    GstPad* src = gst_element_get_static_pad(encoder, "src");
    GstIterator* sinks = gst_element_iterate_sink_pads(encoder);
    GValue item = G_VALUE_INIT;
    GstPad* sink = nullptr;
    if (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) sink = GST_PAD(gst_object_ref(g_value_get_object(&item)));
    g_value_unset(&item);
    gst_iterator_free(sinks);
    if (!src || !sink) {
        if (src) gst_object_unref(src);
        if (sink) gst_object_unref(sink);
        return false;
    }
    // The alert is watched for where it enters the next element, not where it
    // leaves this one: a probe on the output pad runs before the pad counts
    // itself busy, so an idle probe added from there could fire before the
    // alert has gone anywhere. Seen on the peer, the push is under way, and the
    // output pad turns idle only once it has reached the network.
    GstPad* next = gst_pad_get_peer(src);
    if (!next) {
        gst_object_unref(sink);
        gst_object_unref(src);
        return false;
    }
    auto departure = std::make_shared<Departure>();
    auto* d = departure.get();
    gst_pad_add_probe(next, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, new std::shared_ptr<Departure>(departure), release);
    gst_object_unref(next);
    // The encoder answers an end of stream with the alert, queued for its output.
    gst_pad_send_event(sink, gst_event_new_eos());
    {
        std::unique_lock lock(d->mutex);
        d->changed.wait_until(lock, deadline, [d] { return d->alert_seen; });
    }
    if (d->alert_seen) {
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_IDLE, on_idle, new std::shared_ptr<Departure>(departure), release);
        std::unique_lock lock(d->mutex);
        d->changed.wait_until(lock, deadline, [d] { return d->idle; });
    }
    gst_object_unref(sink);
    gst_object_unref(src);
    std::lock_guard lock(d->mutex);
    return d->idle;
}

}  // namespace

std::vector<std::string> send_dtls_close(GstElement* webrtc, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::string> unsent;
    for (GstElement* encoder : encoders(webrtc)) {
        if (!connected_by(encoder, deadline))
            unsent.push_back(state_of(encoder));
        else if (!close_one(encoder, deadline))
            unsent.push_back("connected");
        gst_object_unref(encoder);
    }
    return unsent;
}

}  // namespace ravlon_transport::webrtc
