#include "ravlon_plattform/inmatning.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>

#include "xfel.hpp"

namespace ravlon_plattform::inmatning {
namespace {

// A server that goes away (a crash, an ended session) leaves no monitors, no
// screen and no action taken, not the end of the process.
class XInjector final : public Injector {
public:
    explicit XInjector(Display* dpy) : dpy_(dpy) { io_.watch(dpy_); }
    ~XInjector() override { XCloseDisplay(dpy_); }
    XInjector(const XInjector&) = delete;
    XInjector& operator=(const XInjector&) = delete;

    bool broken() const { return io_.broken(); }

    // Whether the server has XTEST. RandR's client data is set up here too,
    // while the server is there: set up on a broken connection, it leaks.
    bool has_xtest() {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        const bool xtest = XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor);
        XRRQueryExtension(dpy_, &event_base, &error_base);
        return xtest && !io_.broken();
    }

    std::vector<Area> monitors() override {
        if (io_.broken()) return {};
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &count);
        std::vector<Area> out;
        for (int i = 0; info != nullptr && i < count; ++i)
            out.push_back({info[i].x, info[i].y, static_cast<std::uint32_t>(info[i].width),
                           static_cast<std::uint32_t>(info[i].height)});
        if (info != nullptr) XRRFreeMonitors(info);
        if (io_.broken()) return {};
        return out;
    }

    // Asked of the server, not taken from the connection's start: so a server
    // that is gone shows here as well.
    Area screen() override {
        if (io_.broken()) return {};
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &x, &y, &width, &height, &border, &depth) ||
            io_.broken())
            return {};
        return {0, 0, width, height};
    }

    std::size_t perform(std::span<const Action> actions) override {
        if (io_.broken()) return 0;
        xfel::Trap trap;
        std::vector<unsigned long> serials;
        serials.reserve(actions.size());
        for (const Action& a : actions) {
            serials.push_back(NextRequest(dpy_));
            Status ok = 0;
            switch (a.kind) {
                case Action::Kind::Motion:
                    // Screen -1: the screen the pointer is on, in root coordinates.
                    ok = XTestFakeMotionEvent(dpy_, -1, a.x, a.y, CurrentTime);
                    break;
                case Action::Kind::Button:
                    ok = XTestFakeButtonEvent(dpy_, a.code, a.down ? True : False, CurrentTime);
                    break;
                case Action::Kind::Key: ok = XTestFakeKeyEvent(dpy_, a.code, a.down ? True : False, CurrentTime); break;
            }
            if (ok == 0) {
                serials.pop_back();
                break;
            }
        }
        // A keycode or button the server does not know is refused only when
        // the request is handled: count the requests before the first error.
        XSync(dpy_, False);
        if (io_.broken()) return 0;
        if (!trap.any()) return serials.size();
        return static_cast<std::size_t>(
            std::count_if(serials.begin(), serials.end(), [&](unsigned long s) { return s < trap.first_serial(); }));
    }

private:
    // Outlives the destructor's XCloseDisplay.
    xfel::IoGuard io_;
    Display* dpy_;
};

}  // namespace

Result<std::unique_ptr<Injector>> Injector::open(const char* display_name) {
    Display* dpy = XOpenDisplay(display_name);
    if (dpy == nullptr) return ravlon_grund::fail("ingen X-skärm att skicka indata till");
    // Watched from its first request on.
    auto injector = std::make_unique<XInjector>(dpy);
    if (!injector->has_xtest())
        return ravlon_grund::fail(injector->broken() ? xfel::kServerGone : "X-skärmen saknar XTEST");
    return std::unique_ptr<Injector>(std::move(injector));
}

}  // namespace ravlon_plattform::inmatning
