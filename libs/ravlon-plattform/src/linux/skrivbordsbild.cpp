#include "ravlon_plattform/skrivbordsbild.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "xfel.hpp"

namespace ravlon_plattform::skrivbordsbild {
namespace {

constexpr std::string_view kPrefix = "x11-rotbild:";
constexpr std::string_view kEsetroot = ":esetroot";
// The plain colour the desktop shows while the wallpaper is hidden.
constexpr unsigned long kPlainColour = 0x000000;

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, CloseDisplay>;

Result<Connection> open() {
    xfel::install_handler();
    Connection dpy(XOpenDisplay(nullptr));
    if (!dpy) return ravlon_grund::fail("X-skärmen gick inte att öppna");
    return dpy;
}

// The pixmap a root property names, when it names one.
std::optional<Pixmap> root_pixmap(Display* dpy, const char* property) {
    const Atom atom = XInternAtom(dpy, property, True);
    if (atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 1, False, XA_PIXMAP, &type, &format,
                                      &items, &after, &data);
    std::optional<Pixmap> pixmap;
    if (rc == Success && type == XA_PIXMAP && format == 32 && items == 1 && data)
        pixmap = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    if (pixmap == Pixmap{None}) pixmap.reset();
    return pixmap;
}

// Whether the server still holds the pixmap (its owner may have gone).
bool exists(Display* dpy, Pixmap pixmap) {
    xfel::Trap trap;
    Window root = None;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    const Status ok = XGetGeometry(dpy, pixmap, &root, &x, &y, &w, &h, &border, &depth);
    XSync(dpy, False);
    return ok != 0 && !trap.any() && root == DefaultRootWindow(dpy);
}

void set_root_pixmap(Display* dpy, const char* property, std::optional<Pixmap> pixmap) {
    const Atom atom = XInternAtom(dpy, property, False);
    if (!pixmap) {
        XDeleteProperty(dpy, DefaultRootWindow(dpy), atom);
        return;
    }
    const unsigned long value = *pixmap;
    XChangeProperty(dpy, DefaultRootWindow(dpy), atom, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
}

struct Named {
    Pixmap pixmap = None;
    bool esetroot = false;
};

std::optional<Named> parse(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    Named n;
    if (name.ends_with(kEsetroot)) {
        n.esetroot = true;
        name.remove_suffix(kEsetroot.size());
    }
    if (!name.starts_with("0x")) return std::nullopt;
    name.remove_prefix(2);
    unsigned long id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id, 16);
    if (ec != std::errc{} || end != name.data() + name.size() || id == 0) return std::nullopt;
    n.pixmap = id;
    return n;
}

}  // namespace

Result<std::string> current() {
    auto dpy = open();
    if (!dpy) return tl::unexpected(dpy.error());
    Display* d = dpy->get();
    const auto pixmap = root_pixmap(d, "_XROOTPMAP_ID");
    if (!pixmap || !exists(d, *pixmap)) return std::string();
    char hex[32];
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, *pixmap, 16);
    std::string name = std::string(kPrefix) + "0x" + std::string(hex, end);
    if (root_pixmap(d, "ESETROOT_PMAP_ID") == pixmap) name += kEsetroot;
    return name;
}

Result<void> set(const std::string& name) {
    std::optional<Named> wanted;
    if (!name.empty()) {
        wanted = parse(name);
        if (!wanted) return ravlon_grund::fail("okänd skrivbordsbild: " + name);
    }
    auto dpy = open();
    if (!dpy) return tl::unexpected(dpy.error());
    Display* d = dpy->get();
    const Window root = DefaultRootWindow(d);
    if (!wanted) {
        XSetWindowBackground(d, root, kPlainColour);
        set_root_pixmap(d, "_XROOTPMAP_ID", std::nullopt);
        set_root_pixmap(d, "ESETROOT_PMAP_ID", std::nullopt);
    } else {
        if (!exists(d, wanted->pixmap)) return ravlon_grund::fail("skrivbordsbilden finns inte längre på X-servern");
        XSetWindowBackgroundPixmap(d, root, wanted->pixmap);
        set_root_pixmap(d, "_XROOTPMAP_ID", wanted->pixmap);
        if (wanted->esetroot) set_root_pixmap(d, "ESETROOT_PMAP_ID", wanted->pixmap);
    }
    XClearWindow(d, root);
    xfel::Trap trap;
    XSync(d, False);
    if (trap.any()) return ravlon_grund::fail("X-servern vägrade ändra skrivbordsbilden");
    return {};
}

std::optional<std::string> history_path() { return std::nullopt; }

}  // namespace ravlon_plattform::skrivbordsbild
