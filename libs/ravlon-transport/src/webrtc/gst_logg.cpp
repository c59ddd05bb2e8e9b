/*
 * Routes GLib and GStreamer log output into the ravlon_grund log. Each GLib message, whether it
 * comes through the default handler or the structured writer, and each GStreamer debug message is
 * mapped to a log level and a sanitised target. It is emitted only if the log filter enables that
 * pair. route_glib and route_gstreamer install their hooks once per process each, however often
 * they are called.
 */
#include "ravlon_transport/webrtc/gst_logg.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <gst/gst.h>

#include "ravlon_grund/log.hpp"

namespace ravlon_transport::gst_logg {
namespace {

namespace rlog = ravlon_grund::log;

constexpr std::string_view kGstreamerTarget = "gstreamer";

// Targets are limited to the characters the filter accepts.
std::string target_of(const char* name, const char* fallback) {
    // A null or empty name takes the fallback. Any character other than a letter, digit, '_' or
    // '-' becomes '_', so the domain "Gst.Foo" becomes the target "Gst_Foo".
    std::string t = name && name[0] ? name : fallback;
    for (char& c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return t;
}

rlog::Level level_of(GLogLevelFlags flags) {
    // The checks run from most to least severe, so flags carrying both WARNING and INFO bits map
    // to Warn. DEBUG and any other bits fall through to Debug.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return rlog::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return rlog::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return rlog::Level::Info;
    return rlog::Level::Debug;
}

void glib_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
    auto level = level_of(flags);
    auto target = target_of(domain, "glib");
    if (rlog::enabled(level, target)) rlog::event(level, target, message ? message : "");
}

// Structured GLib logging bypasses the default handler.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    const char* domain = nullptr;
    std::string message;
    for (gsize i = 0; i < n_fields; ++i) {
        std::string_view key(fields[i].key);
        // Only a NUL-terminated domain (negative length) is taken. A length-counted domain leaves
        // the target at "glib".
        if (key == "GLIB_DOMAIN" && fields[i].length < 0) domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE")
            message = fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                           : std::string(static_cast<const char*>(fields[i].value),
                                                         static_cast<std::size_t>(fields[i].length));
    }
    auto level = level_of(flags);
    auto target = target_of(domain, "glib");
    if (rlog::enabled(level, target)) rlog::event(level, target, message);
    return G_LOG_WRITER_HANDLED;
}

void gst_handler(GstDebugCategory* category, GstDebugLevel gst_level, const gchar* file, const gchar*, gint line,
                 GObject*, GstDebugMessage* message, gpointer) {
    // A GStreamer level not matched below, such as GST_LEVEL_TRACE, stays at Trace.
    rlog::Level level = rlog::Level::Trace;
    switch (gst_level) {
        case GST_LEVEL_ERROR: level = rlog::Level::Error; break;
        case GST_LEVEL_WARNING:
        case GST_LEVEL_FIXME: level = rlog::Level::Warn; break;
        case GST_LEVEL_INFO: level = rlog::Level::Info; break;
        case GST_LEVEL_DEBUG:
        case GST_LEVEL_LOG: level = rlog::Level::Debug; break;
        default: break;
    }
    // Every category sits under one parent, so that the filter's line for the
    // stack covers elements it does not name (rtpsession, rtpbin, srtpenc, ...).
    auto target = std::string(kGstreamerTarget) +
                  "::" + target_of(category ? gst_debug_category_get_name(category) : nullptr, "okand");
    // The filter is checked before the message text is fetched, so a disabled target never calls
    // gst_debug_message_get.
    if (!rlog::enabled(level, target)) return;
    const gchar* text = gst_debug_message_get(message);
    rlog::event(level, target, text ? text : "", {rlog::field("fil", file ? file : ""), rlog::field("rad", line)});
}

}  // namespace

void route_glib() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_default_handler(glib_handler, nullptr);
        g_log_set_writer_func(glib_writer, nullptr, nullptr);
    });
}

void route_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Removing the default log function keeps GStreamer from also printing each message to
        // stderr.
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(gst_handler, nullptr, nullptr);
        // Warnings and errors reach our filter unless GST_DEBUG asks for more.
        if (!std::getenv("GST_DEBUG")) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    });
}

}  // namespace ravlon_transport::gst_logg
