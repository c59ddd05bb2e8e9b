/*
 * Sends window-manager requests for a GLFW window on X11: starting an interactive move and
 * clearing the demands-attention state. It also runs a callback when the display connection is
 * lost. Requests go to the root window as EWMH client messages. Each public function does nothing,
 * or returns false, when GLFW has no X11 display or the window is null.
 */
#include "ravlon_plattform/fonsterhantering.hpp"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "xfel.hpp"

namespace ravlon_plattform::fonsterhantering {
namespace {

// Whether the running window manager lists `atom` as supported on the root.
bool supported(Display* dpy, Atom atom) {
    const Atom net_supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // At most 4096 atoms of _NET_SUPPORTED are read; a missing property or one of another type or
    // format counts as unsupported.
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), net_supported, 0, 4096, False, XA_ATOM, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr)
        return false;
    bool found = false;
    if (type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == atom;
    }
    XFree(data);
    return found;
}

void send_to_root(Display* dpy, Window win, Atom type, const long (&values)[5]) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = values[i];
    // Messages meant for the window manager go to the root with both substructure masks; the flush
    // sends this one at once, since no reply is awaited.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
}

}  // namespace

// Returns false when the manager does not advertise _NET_WM_MOVERESIZE; true only means the
// request was sent, not that a move began.
bool start_move(GLFWwindow* window, int root_x, int root_y) {
    Display* dpy = glfwGetX11Display();
    const Window win = window ? glfwGetX11Window(window) : 0;
    if (dpy == nullptr || win == 0) return false;
    const Atom moveresize = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
    if (!supported(dpy, moveresize)) return false;
    // The manager takes the pointer from here: our own grab must go first.
    XUngrabPointer(dpy, CurrentTime);
    constexpr long kMove = 8, kLeftButton = 1, kSourceApplication = 1;
    send_to_root(dpy, win, moveresize, {root_x, root_y, kMove, kLeftButton, kSourceApplication});
    return true;
}

void clear_attention(GLFWwindow* window) {
    Display* dpy = glfwGetX11Display();
    const Window win = window ? glfwGetX11Window(window) : 0;
    if (dpy == nullptr || win == 0) return;
    const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
    const Atom demands = XInternAtom(dpy, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    constexpr long kRemove = 0, kSourceApplication = 1;
    send_to_root(dpy, win, state, {kRemove, static_cast<long>(demands), 0, kSourceApplication, 0});
    // Without a manager the urgency hint is what a panel reads.
    if (XWMHints* hints = XGetWMHints(dpy, win)) {
        hints->flags &= ~XUrgencyHint;
        XSetWMHints(dpy, win, hints);
        XFree(hints);
    }
    XFlush(dpy);
}

namespace {
struct LostHandler {
    void (*on_lost)(void*) = nullptr;
    void* data = nullptr;
};
// One process-wide slot: a later on_connection_lost call replaces the earlier callback and data.
LostHandler lost_handler;

// Runs as Xlib's IO-error exit handler; the display argument is ignored and the stored callback
// receives its data.
void call_lost_handler(Display*, void*) { lost_handler.on_lost(lost_handler.data); }
}  // namespace

void on_connection_lost(void (*on_lost)(void* data), void* data) {
    Display* dpy = glfwGetX11Display();
    if (dpy == nullptr || on_lost == nullptr) return;
    lost_handler = LostHandler{on_lost, data};
    xfel::leave_io_errors_to_exit_handlers();
    XSetIOErrorExitHandler(dpy, call_lost_handler, nullptr);
}

}  // namespace ravlon_plattform::fonsterhantering
