#pragma once
// Namespace ravlon_transport::webrtc::detail. Who owns what GLib hands out:
// references, strings, errors, and the shared data a signal handler holds.

#include <memory>
#include <string>
#include <utility>

#include <glib-object.h>

namespace ravlon_transport::webrtc::detail {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFreeDel {
    void operator()(gpointer p) const { g_free(p); }
};
using GFreeString = std::unique_ptr<gchar, GFreeDel>;

inline std::string gerror_text(GError* err) {
    std::string text = err && err->message ? err->message : "okänt fel";
    if (err) g_error_free(err);
    return text;
}

// Connects `handler` with a shared pointer as its data, released with the connection.
template <typename T>
gulong connect_shared(gpointer instance, const char* signal, GCallback handler, std::shared_ptr<T> data) {
    return g_signal_connect_data(
        instance, signal, handler, new std::shared_ptr<T>(std::move(data)),
        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<T>*>(d); }, GConnectFlags(0));
}

template <typename T>
T& shared_from(gpointer data) {
    return **static_cast<std::shared_ptr<T>*>(data);
}

}  // namespace ravlon_transport::webrtc::detail
