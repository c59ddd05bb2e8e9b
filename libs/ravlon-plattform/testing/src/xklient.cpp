/*
 * A test-only X11 client that lays out a virtual screen's monitors and records the input a window
 * receives. `set_monitors` opens its own connection, replaces the RandR monitor list and closes
 * the connection again. `RecordingWindow` keeps one connection and one mapped window for its whole
 * life. Input reaches the recorded lists only when `collect` is called, and `clear` empties them
 * between checks. The `void*` display and the integer window id are cast back to Xlib types
 * through `dpy` and `static_cast<Window>`, so the header needs no X11 includes.
 */
#include "ravlon_plattform/testing/xklient.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace ravlon_plattform::testing {
namespace {

// Turns the untyped handle held by `RecordingWindow` back into Xlib's `Display*`.
Display* dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

// Returns false, having changed nothing, when the display cannot be opened or its first monitor
// names no output.
bool set_monitors(const std::string& display_name, const std::vector<MonitorRect>& monitors) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return false;
    const Window root = DefaultRootWindow(d);
    int count = 0;
    // `False` asks for every monitor, not only the active ones; `count` stays 0 when there are
    // none.
    XRRMonitorInfo* existing = XRRGetMonitors(d, root, False, &count);
    // The output's own monitor cannot be deleted, only replaced by one that
    // names the output.
    const RROutput output = existing != nullptr && count > 0 && existing[0].noutput > 0 ? existing[0].outputs[0] : 0;
    if (existing != nullptr) XRRFreeMonitors(existing);
    // With no output, `ok` is false and the loop below never runs.
    bool ok = output != 0;
    for (std::size_t i = 0; ok && i < monitors.size(); ++i) {
        // Only the first monitor gets an output slot, which takes the existing output; the others
        // are outputless monitors set beside it.
        XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
        // A distinct name per index, so each `XRRSetMonitor` adds a monitor rather than replacing
        // the one set before it.
        const std::string name = "PROV-" + std::to_string(i);
        m->name = XInternAtom(d, name.c_str(), False);
        m->primary = i == 0 ? True : False;
        m->x = monitors[i].x;
        m->y = monitors[i].y;
        m->width = static_cast<int>(monitors[i].width);
        m->height = static_cast<int>(monitors[i].height);
        // For a 1920-pixel-wide monitor this gives 480 mm, and 1920 / (480 / 25.4) is about 101.6
        // dots per inch.
        m->mwidth = m->width / 4;  // about 100 dpi
        m->mheight = m->height / 4;
        if (i == 0) m->outputs[0] = output;
        XRRSetMonitor(d, root, m);
        XFree(m);
    }
    // Waits for the server to handle every request before the connection is closed, so the layout
    // is in place when this returns.
    XSync(d, False);
    XCloseDisplay(d);
    return ok;
}

// If the display cannot be opened, this returns early and leaves `display_` and `window_` as they
// were initialised.
RecordingWindow::RecordingWindow(const std::string& display_name, int x, int y, unsigned width, unsigned height) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return;
    display_ = d;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attrs{};
    // Key, button and motion events are selected when the window is created, so none sent after
    // mapping are missed.
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    attrs.background_pixel = WhitePixel(d, screen);
    const Window w = XCreateWindow(d, RootWindow(d, screen), x, y, width, height, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWEventMask | CWBackPixel, &attrs);
    window_ = w;
    XMapRaised(d, w);
    // Waits until the server has mapped the window, so tests can act on it at once.
    XSync(d, False);
}

RecordingWindow::~RecordingWindow() {
    // Closing the connection also makes the server destroy the window this connection created.
    if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

void RecordingWindow::focus() {
    // Gives focus to this window; `XSync` makes sure the change is done before a test asks who
    // holds the focus.
    XSetInputFocus(dpy(display_), static_cast<Window>(window_), RevertToParent, CurrentTime);
    XSync(dpy(display_), False);
}

void RecordingWindow::set_pid(std::int32_t pid) { set_cardinals("_NET_WM_PID", {static_cast<long>(pid)}); }

// Xlib takes format-32 data as an array of `long`, which is why the values come as `long` whatever
// their width on the wire.
void RecordingWindow::set_cardinals(const std::string& name, const std::vector<long>& values) {
    Display* d = dpy(display_);
    XChangeProperty(d, static_cast<Window>(window_), XInternAtom(d, name.c_str(), False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    XSync(d, False);
}

void RecordingWindow::collect() {
    Display* d = dpy(display_);
    // Syncing first ensures that events caused by requests sent before this call have arrived
    // before the queue is drained.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        switch (e.type) {
            case KeyPress: {
                char buf[16];
                KeySym sym = 0;
                // `n` is 0 for keys with no text, such as Shift, so only the keycode is recorded;
                // text longer than 16 bytes is cut.
                const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
                text_.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
                keys_.push_back({e.xkey.keycode, true});
                break;
            }
            case KeyRelease: keys_.push_back({e.xkey.keycode, false}); break;
            case ButtonPress:
            case ButtonRelease:
                buttons_.push_back({e.xbutton.button, e.type == ButtonPress, e.xbutton.x, e.xbutton.y});
                break;
            // Motion is recorded in root coordinates, while buttons keep coordinates relative to
            // this window.
            case MotionNotify: motions_.push_back({e.xmotion.x_root, e.xmotion.y_root}); break;
            default: break;
        }
    }
}

// Empties all four records, so that the next `collect` shows only the input that follows.
void RecordingWindow::clear() {
    text_.clear();
    buttons_.clear();
    motions_.clear();
    keys_.clear();
}

}  // namespace ravlon_plattform::testing
