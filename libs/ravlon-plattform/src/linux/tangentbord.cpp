#include "ravlon_plattform/tangentbord.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "xfel.hpp"

namespace ravlon_plattform::tangentbord {
namespace {

// One connection per asking thread, kept between questions (the session asks
// a few times a second). It is watched, so that a server that goes away only
// makes it broken: the next question then opens a new one. Xlib wants a
// broken connection closed on the thread that used it, which a thread's own
// connection is, at its next question or when the thread ends.
struct Connection {
    xfel::IoGuard io;  // outlives the close in the destructor
    Display* dpy = nullptr;
    std::string name;
    Atom caps = None, num = None;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (dpy != nullptr) XCloseDisplay(dpy);
    }
};

std::string name_of(const char* display_name) {
    if (display_name != nullptr) return display_name;
    const char* env = std::getenv("DISPLAY");
    return env != nullptr ? env : "";
}

std::unique_ptr<Connection> open_connection(const char* display_name) {
    auto c = std::make_unique<Connection>();
    c->dpy = XOpenDisplay(display_name);
    if (c->dpy == nullptr) return nullptr;
    c->io.watch(c->dpy);
    c->name = name_of(display_name);
    c->caps = XInternAtom(c->dpy, "Caps Lock", False);
    c->num = XInternAtom(c->dpy, "Num Lock", False);
    return c;
}

bool indicator(Display* dpy, Atom atom) {
    if (atom == None) return false;
    Bool on = False;
    if (!XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr)) return false;
    return on == True;
}

}  // namespace

LockKeys lock_keys(const char* display_name) {
    thread_local std::unique_ptr<Connection> kept;
    if (kept && (kept->io.broken() || kept->name != name_of(display_name))) kept.reset();
    if (!kept) kept = open_connection(display_name);
    if (!kept) return {};
    const LockKeys keys{indicator(kept->dpy, kept->caps), indicator(kept->dpy, kept->num)};
    if (kept->io.broken()) {
        kept.reset();
        return {};
    }
    return keys;
}

}  // namespace ravlon_plattform::tangentbord
