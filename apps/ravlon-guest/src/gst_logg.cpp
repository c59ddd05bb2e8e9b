#include "gst_logg.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <gst/gst.h>

#include "ravlon_grund/log.hpp"

namespace ravlon_guest::gst_logg {
namespace {

namespace rlog = ravlon_grund::log;

// Targets are limited to the characters the filter accepts.
std::string target_of(const char* name, const char* fallback) {
    std::string t = name && name[0] ? name : fallback;
    for (char& c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return t;
}

void glib_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
    rlog::Level level = rlog::Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        level = rlog::Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING)
        level = rlog::Level::Warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        level = rlog::Level::Info;
    auto target = target_of(domain, "glib");
    if (rlog::enabled(level, target)) rlog::event(level, target, message ? message : "");
}

void gst_handler(GstDebugCategory* category, GstDebugLevel gst_level, const gchar* file, const gchar*, gint line,
                 GObject*, GstDebugMessage* message, gpointer) {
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
    auto target = target_of(category ? gst_debug_category_get_name(category) : nullptr, "gstreamer");
    if (!rlog::enabled(level, target)) return;
    const gchar* text = gst_debug_message_get(message);
    rlog::event(level, target, text ? text : "",
                {rlog::field("fil", file ? file : ""), rlog::field("rad", line)});
}

}  // namespace

void route_glib() { g_log_set_default_handler(glib_handler, nullptr); }

bool init_gstreamer() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        GError* err = nullptr;
        ok = gst_init_check(nullptr, nullptr, &err);
        if (err) g_error_free(err);
        if (!ok) return;
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(gst_handler, nullptr, nullptr);
        // Warnings and errors reach our filter unless GST_DEBUG asks for more.
        if (!std::getenv("GST_DEBUG")) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    });
    return ok;
}

}  // namespace ravlon_guest::gst_logg
