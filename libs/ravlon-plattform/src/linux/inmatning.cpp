#include "ravlon_plattform/inmatning.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "xfel.hpp"

namespace ravlon_plattform::inmatning {
namespace {

class XInjector final : public Injector {
public:
    explicit XInjector(Display* dpy) : dpy_(dpy) {}
    ~XInjector() override { XCloseDisplay(dpy_); }
    XInjector(const XInjector&) = delete;
    XInjector& operator=(const XInjector&) = delete;

    std::vector<Area> monitors() override {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &count);
        std::vector<Area> out;
        for (int i = 0; info != nullptr && i < count; ++i)
            out.push_back({info[i].x, info[i].y, static_cast<std::uint32_t>(info[i].width),
                           static_cast<std::uint32_t>(info[i].height)});
        if (info != nullptr) XRRFreeMonitors(info);
        return out;
    }

    Area screen() override {
        const int screen = DefaultScreen(dpy_);
        return {0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy_, screen)),
                static_cast<std::uint32_t>(DisplayHeight(dpy_, screen))};
    }

    std::size_t perform(std::span<const Action> actions) override {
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
                case Action::Kind::Key:
                    ok = XTestFakeKeyEvent(dpy_, a.code, a.down ? True : False, CurrentTime);
                    break;
            }
            if (ok == 0) {
                serials.pop_back();
                break;
            }
        }
        // A keycode or button the server does not know is refused only when
        // the request is handled: count the requests before the first error.
        XSync(dpy_, False);
        if (!trap.any()) return serials.size();
        return static_cast<std::size_t>(
            std::count_if(serials.begin(), serials.end(), [&](unsigned long s) { return s < trap.first_serial(); }));
    }

private:
    Display* dpy_;
};

}  // namespace

Result<std::unique_ptr<Injector>> Injector::open(const char* display_name) {
    Display* dpy = XOpenDisplay(display_name);
    if (dpy == nullptr) return ravlon_grund::fail("ingen X-skärm att skicka indata till");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(dpy);
        return ravlon_grund::fail("X-skärmen saknar XTEST");
    }
    return std::unique_ptr<Injector>(new XInjector(dpy));
}

}  // namespace ravlon_plattform::inmatning
