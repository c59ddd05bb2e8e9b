#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "ravlon_plattform/monitorer.hpp"

#include "xfel.hpp"

namespace ravlon_plattform::monitorer {

Result<std::vector<RandrMonitor>> read_monitors(const char* display_name) {
    struct CloseDisplay {
        void operator()(Display* d) const { XCloseDisplay(d); }
    };
    // The capture reads the list on every start; a server going away meanwhile
    // is a failed read, not the end of the process.
    xfel::IoGuard io;
    std::unique_ptr<Display, CloseDisplay> dpy(XOpenDisplay(display_name));
    if (!dpy) return ravlon_grund::fail("ingen X-skärm att läsa av");
    io.watch(dpy.get());
    int major = 0, minor = 0;
    const bool version = XRRQueryVersion(dpy.get(), &major, &minor) != 0;
    if (io.broken()) return ravlon_grund::fail(xfel::kServerGone);
    if (!version || major < 1 || (major == 1 && minor < 5)) return ravlon_grund::fail("X-servern saknar RandR 1.5");
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy.get(), DefaultRootWindow(dpy.get()), True, &n);
    if (list == nullptr) return ravlon_grund::fail(io.broken() ? xfel::kServerGone : "XRRGetMonitors misslyckades");
    std::vector<RandrMonitor> out;
    for (int i = 0; i < n; ++i) {
        RandrMonitor m;
        if (char* name = XGetAtomName(dpy.get(), list[i].name)) {
            m.name = name;
            XFree(name);
        }
        m.left = list[i].x;
        m.top = list[i].y;
        m.width = list[i].width;
        m.height = list[i].height;
        m.primary = list[i].primary != 0;
        out.push_back(std::move(m));
    }
    XRRFreeMonitors(list);
    if (io.broken()) return ravlon_grund::fail(xfel::kServerGone);
    return out;
}

}  // namespace ravlon_plattform::monitorer
