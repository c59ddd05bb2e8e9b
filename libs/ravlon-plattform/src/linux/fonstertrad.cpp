/*
 * Answers questions about the X11 window tree: where the pointer is, which window is under it or
 * has focus, and which top-level client a window belongs to. It also finds the clients a process
 * owns and reads or writes 64-bit values kept as window properties. WindowTree::open installs
 * xfel's handler and opens the display. Each query then checks the IoGuard before talking to the
 * server and wraps its requests in an xfel::Trap. A vanished window or a lost connection thus
 * yields nullopt, false or the input unchanged.
 */
#include "ravlon_plattform/fonstertrad.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <deque>
#include <string>

#include "xfel.hpp"

namespace ravlon_plattform::fonstertrad {
namespace {

// How deep below a child of the root a client window is looked for: a
// reparenting window manager puts one or two frames around it.
constexpr int kClientSearchDepth = 4;

// A server that goes away (a crash, an ended session) leaves no windows to
// find and no values to set, not the end of the process.
class XWindowTree final : public WindowTree {
public:
    explicit XWindowTree(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) { io_.watch(dpy_); }
    ~XWindowTree() override { XCloseDisplay(dpy_); }
    XWindowTree(const XWindowTree&) = delete;
    XWindowTree& operator=(const XWindowTree&) = delete;

    std::optional<Point> pointer() override {
        if (io_.broken()) return std::nullopt;
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        xfel::Trap trap;
        // The coordinates are relative to the root, that is, the screen.
        if (!XQueryPointer(dpy_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask) || trap.any()) return std::nullopt;
        return Point{rx, ry};
    }

    std::optional<WindowId> window_at_pointer() override {
        if (io_.broken()) return std::nullopt;
        xfel::Trap trap;
        Window at = root_;
        // Follow the child chain down to the deepest window under the pointer.
        for (;;) {
            Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            // Each step asks the current window which of its children holds the pointer; the walk
            // ends at the first window with none or at a failed request, keeping the last window
            // reached.
            if (!XQueryPointer(dpy_, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || trap.any()) break;
            if (child == None) break;
            at = child;
        }
        // A pointer over the bare root gives no window.
        if (at == root_ || io_.broken()) return std::nullopt;
        return WindowId{at};
    }

    // Climbs parents until the next one is the root, reaching the frame or window directly under
    // it, then looks below that for the WM_STATE client. With no client found the frame itself is
    // returned, and a failed request returns `w` unchanged.
    WindowId top_level(WindowId w) override {
        if (w == root_) return w;  // the root belongs to no top-level window
        if (io_.broken()) return w;
        xfel::Trap trap;
        Window at = static_cast<Window>(w);
        for (;;) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, at, &root, &parent, &children, &n)) return w;
            if (children != nullptr) XFree(children);
            if (parent == root || parent == None) break;
            at = parent;
        }
        const auto client = client_below(at);
        if (io_.broken()) return w;
        return client.value_or(WindowId{at});
    }

    std::optional<Point> to_window(WindowId w, Point p) override {
        if (io_.broken()) return std::nullopt;
        xfel::Trap trap;
        int x = 0, y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(dpy_, root_, static_cast<Window>(w), p.x, p.y, &x, &y, &child) || trap.any())
            return std::nullopt;
        return Point{x, y};
    }

    std::optional<WindowId> focus() override {
        if (io_.broken()) return std::nullopt;
        xfel::Trap trap;
        Window w = None;
        int revert = 0;
        XGetInputFocus(dpy_, &w, &revert);
        if (io_.broken()) return std::nullopt;  // `w` is left undefined then
        // None, PointerRoot and the root name no particular window, so the manager's
        // _NET_ACTIVE_WINDOW on the root is read instead.
        if (w != None && w != PointerRoot && w != root_ && !trap.any()) return WindowId{w};
        const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        if (auto v = read_cardinals(root_, active, XA_WINDOW, 1); v && !v->empty() && v->front() != 0)
            return WindowId{v->front()};
        return std::nullopt;
    }

    std::optional<std::uint64_t> get_value(WindowId w, std::string_view name) override {
        if (io_.broken()) return std::nullopt;
        auto v = read_cardinals(static_cast<Window>(w), atom(name), XA_CARDINAL, 2);
        if (!v || v->size() != 2) return std::nullopt;
        // The low half comes first: stored values {0x5, 0x1} read as 0x100000005.
        return ((*v)[1] & 0xffffffffULL) << 32 | ((*v)[0] & 0xffffffffULL);
    }

    bool set_value(WindowId w, std::string_view name, std::uint64_t value) override {
        if (io_.broken()) return false;
        xfel::Trap trap;
        // Format 32 takes longs, whatever their width.
        long halves[2] = {static_cast<long>(value & 0xffffffffULL), static_cast<long>(value >> 32)};
        XChangeProperty(dpy_, static_cast<Window>(w), atom(name), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(halves), 2);
        // XSync waits for the server, so an error from the change has reached the trap before it
        // is checked.
        XSync(dpy_, False);
        return !trap.any() && !io_.broken();
    }

    bool remove_value(WindowId w, std::string_view name) override {
        if (io_.broken()) return false;
        xfel::Trap trap;
        XDeleteProperty(dpy_, static_cast<Window>(w), atom(name));
        XSync(dpy_, False);
        return !trap.any() && !io_.broken();
    }

    // Only children of the root, and the client below each, are checked; a window without
    // _NET_WM_PID is skipped.
    std::vector<WindowId> windows_of_process(std::int32_t pid) override {
        std::vector<WindowId> out;
        if (io_.broken()) return out;
        const Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False);
        for (Window top : children_of(root_)) {
            const WindowId client = client_below(top).value_or(WindowId{top});
            auto v = read_cardinals(static_cast<Window>(client), pid_atom, XA_CARDINAL, 1);
            if (v && !v->empty() && static_cast<std::int32_t>(v->front()) == pid) out.push_back(client);
        }
        return out;
    }

private:
    // Interns without only_if_exists, creating the atom if needed, so an unknown name reads as
    // absent instead of failing.
    Atom atom(std::string_view name) { return XInternAtom(dpy_, std::string(name).c_str(), False); }

    std::vector<Window> children_of(Window w) {
        xfel::Trap trap;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n) || trap.any()) return out;
        if (children != nullptr) {
            out.assign(children, children + n);
            XFree(children);
        }
        return out;
    }

    // A zero-length read still reports the property's type, which is None when WM_STATE is absent.
    bool has_wm_state(Window w) {
        const Atom wm_state = XInternAtom(dpy_, "WM_STATE", False);
        xfel::Trap trap;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        const int rc =
            XGetWindowProperty(dpy_, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
        if (data != nullptr) XFree(data);
        return rc == Success && !trap.any() && type != None;
    }

    // The window with WM_STATE at or below `top`, breadth first.
    std::optional<WindowId> client_below(Window top) {
        // Breadth first, so the shallowest client wins; `top` is depth 0, and windows more than
        // kClientSearchDepth levels below it are never visited.
        std::deque<std::pair<Window, int>> todo{{top, 0}};
        while (!todo.empty()) {
            auto [w, depth] = todo.front();
            todo.pop_front();
            if (has_wm_state(w)) return WindowId{w};
            if (depth >= kClientSearchDepth) continue;
            for (Window c : children_of(w)) todo.emplace_back(c, depth + 1);
        }
        return std::nullopt;
    }

    std::optional<std::vector<unsigned long>> read_cardinals(Window w, Atom name, Atom want_type, long count) {
        xfel::Trap trap;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        const int rc = XGetWindowProperty(dpy_, w, name, 0, count, False, want_type, &type, &format, &n, &after, &data);
        std::optional<std::vector<unsigned long>> out;
        // A missing property, or one of another type or format, gives nullopt; a shorter one gives
        // fewer values, so callers check the size.
        if (rc == Success && !trap.any() && type == want_type && format == 32 && data != nullptr) {
            // Format 32 arrives as longs.
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            out.emplace(longs, longs + n);
        }
        if (data != nullptr) XFree(data);
        return out;
    }

    // Outlives the destructor's XCloseDisplay.
    xfel::IoGuard io_;
    Display* dpy_;
    Window root_;
};

}  // namespace

// The handler goes in before the display opens; a null display_name lets Xlib take the display
// from DISPLAY.
Result<std::unique_ptr<WindowTree>> WindowTree::open(const char* display_name) {
    xfel::install_handler();
    Display* dpy = XOpenDisplay(display_name);
    if (dpy == nullptr) return ravlon_grund::fail("ingen X-skärm att läsa fönstren från");
    return std::unique_ptr<WindowTree>(new XWindowTree(dpy));
}

}  // namespace ravlon_plattform::fonstertrad
