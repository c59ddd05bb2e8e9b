/*
 * Defines a GStreamer push source, registered as "nicesrc", that reads packets for one stream and
 * component straight from a libnice agent. The agent, stream and component are set as properties,
 * and start refuses to run unless all three are set. Each create call blocks in
 * nice_agent_recv_messages on the streaming thread, then copies the datagram out of a preallocated
 * scratch buffer into a new GstBuffer. The element's unlock cancels the shared GCancellable, so a
 * blocked read returns and create answers FLUSHING. unlock_stop resets the cancellable for the
 * next run.
 */
#include "ice_lasare.hpp"

#include <gio/gio.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <nice/agent.h>

namespace {

// The largest datagram the agent hands over whole.
constexpr gsize kLargestPacket = 65536;
// How long a reader whose component is not there (yet, or any more) waits
// before it asks again, unless it is stopped first.
constexpr gint kAbsentWaitMs = 100;

// Property ids start at 1 because GObject reserves 0.
enum Property : guint { Agent = 1, Stream, Component };

struct IceReader {
    GstPushSrc parent;
    NiceAgent* agent;
    guint stream_id;
    guint component_id;
    // Cancelled to let the streaming thread out of a read.
    GCancellable* stop;
    // Where the agent writes the packet it reads; copied out at its length.
    guint8* scratch;
};

struct IceReaderClass {
    GstPushSrcClass parent_class;
};

G_DEFINE_TYPE(IceReader, ice_reader, GST_TYPE_PUSH_SRC)

IceReader* self_of(gpointer object) { return reinterpret_cast<IceReader*>(object); }

// Waits up to `ms`, returning early on cancellation when the cancellable can provide a poll
// descriptor. Without one, it sleeps the full time whether or not `stop` is cancelled.
void wait_unless_stopped(GCancellable* stop, gint ms) {
    GPollFD fd;
    if (g_cancellable_make_pollfd(stop, &fd)) {
        g_poll(&fd, 1, ms);
        g_cancellable_release_fd(stop);
    } else {
        g_usleep(static_cast<gulong>(ms) * 1000);
    }
}

// One packet, read when the pipeline asks for it: the agent handles the
// connectivity checks it meets on the way and hands over only data.
GstFlowReturn ice_reader_create(GstPushSrc* src, GstBuffer** out) {
    IceReader* self = self_of(src);
    for (;;) {
        // Each pass hands the agent the whole scratch buffer, kLargestPacket bytes, as a single
        // vector.
        GInputVector vector{self->scratch, kLargestPacket};
        NiceInputMessage message{&vector, 1, nullptr, 0};
        GError* err = nullptr;
        const gint n =
            nice_agent_recv_messages(self->agent, self->stream_id, self->component_id, &message, 1, self->stop, &err);
        // A result of 1 means one message was filled. A zero-length message is read again rather
        // than pushed as an empty buffer.
        if (n == 1) {
            if (message.length == 0) continue;
            *out = gst_buffer_new_memdup(self->scratch, message.length);
            return GST_FLOW_OK;
        }
        if (err) GST_DEBUG_OBJECT(self, "the agent read nothing: %s", err->message);
        g_clear_error(&err);
        // Stopped, whatever the read said: only the pipeline's unlock cancels.
        if (g_cancellable_is_cancelled(self->stop)) return GST_FLOW_FLUSHING;
        // Any other outcome, whether an error, nothing read or an absent component, waits
        // kAbsentWaitMs and retries. A lasting agent error is therefore retried every 100 ms until
        // unlock cancels.
        wait_unless_stopped(self->stop, kAbsentWaitMs);
    }
}

gboolean ice_reader_start(GstBaseSrc* src) {
    IceReader* self = self_of(src);
    // A stream_id or component_id of 0 counts as unset, matching the properties' default of 0.
    if (self->agent && self->stream_id != 0 && self->component_id != 0) return TRUE;
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, (nullptr), ("an agent, a stream and a component are needed"));
    return FALSE;
}

gboolean ice_reader_unlock(GstBaseSrc* src) {
    g_cancellable_cancel(self_of(src)->stop);
    return TRUE;
}

gboolean ice_reader_unlock_stop(GstBaseSrc* src) {
    g_cancellable_reset(self_of(src)->stop);
    return TRUE;
}

void ice_reader_set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    IceReader* self = self_of(object);
    switch (id) {
        case Agent:
            // The agent can be set only once. A second set is logged and ignored, and the first
            // value is kept through the reference g_value_dup_object takes, which dispose
            // releases.
            if (self->agent)
                GST_ERROR_OBJECT(self, "the agent is set once");
            else
                self->agent = static_cast<NiceAgent*>(g_value_dup_object(value));
            break;
        case Stream: self->stream_id = g_value_get_uint(value); break;
        case Component: self->component_id = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
}

void ice_reader_get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
    IceReader* self = self_of(object);
    switch (id) {
        case Agent: g_value_set_object(value, self->agent); break;
        case Stream: g_value_set_uint(value, self->stream_id); break;
        case Component: g_value_set_uint(value, self->component_id); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
}

void ice_reader_dispose(GObject* object) {
    // Dispose may run more than once. g_clear_object nulls the pointer, so a second run does
    // nothing.
    g_clear_object(&self_of(object)->agent);
    G_OBJECT_CLASS(ice_reader_parent_class)->dispose(object);
}

void ice_reader_finalize(GObject* object) {
    IceReader* self = self_of(object);
    // stop and scratch are created in init and freed only here, once per object.
    g_object_unref(self->stop);
    g_free(self->scratch);
    G_OBJECT_CLASS(ice_reader_parent_class)->finalize(object);
}

void ice_reader_init(IceReader* self) {
    // A live source: each buffer gets its timestamp from the clock as it is made.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), TRUE);
    self->stop = g_cancellable_new();
    self->scratch = static_cast<guint8*>(g_malloc(kLargestPacket));
}

void ice_reader_class_init(IceReaderClass* klass) {
    auto* object = G_OBJECT_CLASS(klass);
    object->set_property = ice_reader_set_property;
    object->get_property = ice_reader_get_property;
    object->dispose = ice_reader_dispose;
    object->finalize = ice_reader_finalize;
    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        object, Agent, g_param_spec_object("agent", "Agent", "The ICE agent read from", NICE_TYPE_AGENT, flags));
    g_object_class_install_property(
        object, Stream, g_param_spec_uint("stream", "Stream", "The agent's stream", 0, G_MAXUINT, 0, flags));
    g_object_class_install_property(
        object, Component,
        g_param_spec_uint("component", "Component", "The stream's component", 0, G_MAXUINT, 0, flags));

    auto* element = GST_ELEMENT_CLASS(klass);
    static GstStaticPadTemplate src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    gst_element_class_add_static_pad_template(element, &src);
    gst_element_class_set_static_metadata(element, "ICE reader", "Source/Network",
                                          "Reads a connection's packets from its ICE agent one at a time", "RAVLON");

    auto* base = GST_BASE_SRC_CLASS(klass);
    base->start = ice_reader_start;
    base->unlock = ice_reader_unlock;
    base->unlock_stop = ice_reader_unlock_stop;
    GST_PUSH_SRC_CLASS(klass)->create = ice_reader_create;
}

}  // namespace

namespace ravlon_transport::webrtc {

bool register_ice_reader() {
    // Returns true only when registration succeeds and the factory now found under "nicesrc" makes
    // this type.
    if (!gst_element_register(nullptr, "nicesrc", GST_RANK_NONE, ice_reader_get_type())) return false;
    GstElementFactory* factory = gst_element_factory_find("nicesrc");
    const bool ours = factory && gst_element_factory_get_element_type(factory) == ice_reader_get_type();
    if (factory) gst_object_unref(factory);
    return ours;
}

}  // namespace ravlon_transport::webrtc
