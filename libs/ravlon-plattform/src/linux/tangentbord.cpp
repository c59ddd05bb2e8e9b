#include "ravlon_plattform/tangentbord.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace ravlon_plattform::tangentbord {
namespace {

bool indicator(Display* dpy, const char* name) {
    const Atom atom = XInternAtom(dpy, name, False);
    if (atom == None) return false;
    Bool on = False;
    if (!XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr)) return false;
    return on == True;
}

}  // namespace

// A connection per question: a cached one would take the process down with
// it if the X server went away between two questions.
LockKeys lock_keys(const char* display_name) {
    Display* dpy = XOpenDisplay(display_name);
    if (dpy == nullptr) return {};
    const LockKeys keys{indicator(dpy, "Caps Lock"), indicator(dpy, "Num Lock")};
    XCloseDisplay(dpy);
    return keys;
}

}  // namespace ravlon_plattform::tangentbord
