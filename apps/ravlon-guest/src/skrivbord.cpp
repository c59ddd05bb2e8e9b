#include "skrivbord.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace ravlon_guest::skrivbord {

namespace {

bool indicator(Display* dpy, const char* name) {
    const Atom atom = XInternAtom(dpy, name, False);
    if (atom == None) return false;
    Bool on = False;
    if (!XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr)) return false;
    return on == True;
}

LockKeys read_keys(Display* dpy) { return LockKeys{indicator(dpy, "Caps Lock"), indicator(dpy, "Num Lock")}; }

}  // namespace

// A connection per question: a cached one would take the process down with
// it if the X server went away between two power-watch ticks.
LockKeys key_toggled() { return key_toggled_on(nullptr); }

LockKeys key_toggled_on(const char* display_name) {
    Display* dpy = XOpenDisplay(display_name);
    if (dpy == nullptr) return {};
    const LockKeys keys = read_keys(dpy);
    XCloseDisplay(dpy);
    return keys;
}

void follow_input_desktop() {}

std::optional<std::string> desktop_name() { return std::string("Default"); }

}  // namespace ravlon_guest::skrivbord
