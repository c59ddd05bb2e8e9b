#include "ravlon_plattform/monitorer.hpp"

#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace ravlon_plattform::monitorer {
namespace {

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
struct FreeResources {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct FreeOutput {
    void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct FreeCrtc {
    void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

}  // namespace

bool is_internal_output_name(std::string_view name) {
    for (std::string_view p : {"eDP", "LVDS", "DSI"})
        if (name.starts_with(p)) return true;
    return false;
}

Result<Layout> read_layout(const char* display_name) {
    std::unique_ptr<Display, CloseDisplay> dpy(XOpenDisplay(display_name));
    if (!dpy) return ravlon_grund::fail("ingen X-skärm att läsa av");
    Layout layout;
    const int screen = DefaultScreen(dpy.get());
    layout.screen_width = static_cast<std::uint32_t>(DisplayWidth(dpy.get(), screen));
    layout.screen_height = static_cast<std::uint32_t>(DisplayHeight(dpy.get(), screen));
    const Window root = RootWindow(dpy.get(), screen);
    const RROutput primary = XRRGetOutputPrimary(dpy.get(), root);
    std::unique_ptr<XRRScreenResources, FreeResources> res(XRRGetScreenResourcesCurrent(dpy.get(), root));
    if (!res) return layout;
    for (int i = 0; i < res->noutput; ++i) {
        std::unique_ptr<XRROutputInfo, FreeOutput> info(XRRGetOutputInfo(dpy.get(), res.get(), res->outputs[i]));
        // Only outputs that show a picture: connected and driven by a CRTC.
        if (!info || info->connection != RR_Connected || info->crtc == 0) continue;
        std::unique_ptr<XRRCrtcInfo, FreeCrtc> crtc(XRRGetCrtcInfo(dpy.get(), res.get(), info->crtc));
        if (!crtc) continue;
        Monitor m;
        m.name = std::string(info->name, static_cast<std::size_t>(info->nameLen));
        m.width = crtc->width;
        m.height = crtc->height;
        m.left = crtc->x;
        m.top = crtc->y;
        m.primary = res->outputs[i] == primary;
        m.internal = is_internal_output_name(m.name);
        layout.monitors.push_back(std::move(m));
    }
    return layout;
}

}  // namespace ravlon_plattform::monitorer
