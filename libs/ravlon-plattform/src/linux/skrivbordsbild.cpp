/*
 * Reads and sets the desktop wallpaper as one text name, which joins the X root window's
 * background pixmap and the background settings of desktops that draw their own. A name is parts
 * separated by ';'. The optional root part is `kPrefix`, "0x" and a hex pixmap id, with
 * `kEsetroot` appended when ESETROOT_PMAP_ID names the same pixmap. Setting parts come from
 * `shown_settings`. `current` builds such a name, `set` checks that every part is known before
 * applying them, and the empty name hides the wallpaper, putting the settings back if hiding
 * fails.
 */
#include "ravlon_plattform/skrivbordsbild.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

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

// Each operation opens its own connection, and the `unique_ptr` closes it on every return path.
Result<Connection> open() {
    xfel::install_handler();
    Connection dpy(XOpenDisplay(nullptr));
    if (!dpy) return ravlon_grund::fail("X-skärmen gick inte att öppna");
    return dpy;
}

// The pixmap a root property names, when it names one.
std::optional<Pixmap> root_pixmap(Display* dpy, const char* property) {
    // With only_if_exists True, a property whose atom was never interned gives no pixmap without
    // reading it.
    const Atom atom = XInternAtom(dpy, property, True);
    if (atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads one 32-bit item. Xlib hands format-32 data back as an array of longs, so it is read as
    // `unsigned long`. Any other type, format or count means no pixmap.
    const int rc = XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 1, False, XA_PIXMAP, &type, &format, &items,
                                      &after, &data);
    std::optional<Pixmap> pixmap;
    if (rc == Success && type == XA_PIXMAP && format == 32 && items == 1 && data)
        pixmap = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    // A property holding None counts as absent.
    if (pixmap == Pixmap{None}) pixmap.reset();
    return pixmap;
}

// Whether the server still holds the pixmap (its owner may have gone).
bool exists(Display* dpy, Pixmap pixmap) {
    // A freed pixmap makes XGetGeometry fail with an error. The `XSync` brings that error back
    // while the trap is live, and a drawable on another screen's root does not count either.
    xfel::Trap trap;
    Window root = None;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    const Status ok = XGetGeometry(dpy, pixmap, &root, &x, &y, &w, &h, &border, &depth);
    XSync(dpy, False);
    return ok != 0 && !trap.any() && root == DefaultRootWindow(dpy);
}

// Nullopt deletes the property; otherwise it is replaced by one 32-bit pixmap id. The atom is
// created when needed.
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

// Example: "x11-rotbild:0x1a00005:esetroot" gives pixmap 0x1a00005 with `esetroot` set. A missing
// "0x", empty or trailing non-hex text, or id 0 is rejected.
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

// An absent or vanished root pixmap gives the empty string, not an error. The `kEsetroot` suffix
// is added only when both properties name the same pixmap.
Result<std::string> root_current() {
    auto dpy = open();
    if (!dpy) return tl::unexpected(dpy.error());
    Display* d = dpy->get();
    const auto pixmap = root_pixmap(d, "_XROOTPMAP_ID");
    if (!pixmap || !exists(d, *pixmap)) return std::string();
    char hex[32];
    // 32 chars hold any 64-bit value in hex, so `to_chars` cannot run out of room here.
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, *pixmap, 16);
    std::string name = std::string(kPrefix) + "0x" + std::string(hex, end);
    if (root_pixmap(d, "ESETROOT_PMAP_ID") == pixmap) name += kEsetroot;
    return name;
}

// Shows `wanted`, or the plain colour without it.
Result<void> root_set(const std::optional<Named>& wanted) {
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
    // The trap is live across `XSync`, when errors from the requests queued above come back.
    xfel::Trap trap;
    XSync(d, False);
    if (trap.any()) return ravlon_grund::fail("X-servern vägrade ändra skrivbordsbilden");
    return {};
}

// Splits on ';'. Example: "a;;b" gives "a", "" and "b", while "a;" gives only "a".
std::vector<std::string_view> parts_of(std::string_view name) {
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        const auto end = name.find(';');
        parts.push_back(name.substr(0, end));
        name = end == std::string_view::npos ? std::string_view{} : name.substr(end + 1);
    }
    return parts;
}

// Applies every part even after one fails, and returns the first error. Each root part opens its
// own connection.
Result<void> put_back(const std::vector<std::string_view>& parts, const Desktops& desktops) {
    Result<void> result;
    for (const auto part : parts) {
        auto r = is_setting(part) ? restore_setting(part, desktops) : root_set(parse(part));
        if (!r && result) result = std::move(r);
    }
    return result;
}

// Hidden settings are recorded first so a failure can restore them. The root pixmap is not
// recorded, so undo puts back settings only.
Result<void> hide(const Desktops& desktops) {
    const auto shown = shown_settings(desktops).value_or(std::vector<std::string>{});
    auto undo = [&shown, &desktops] {
        (void)put_back(std::vector<std::string_view>(shown.begin(), shown.end()), desktops);
    };
    if (auto r = hide_settings(desktops); !r) {
        undo();
        return r;
    }
    if (auto r = root_set(std::nullopt); !r) {
        undo();
        return r;
    }
    return {};
}

}  // namespace

// The root part comes first, then the setting parts, joined by ';'. A failure to read the root is
// returned only when no setting is shown; otherwise it is dropped and the settings alone form the
// name.
Result<std::string> current(const Desktops& desktops) {
    auto root = root_current();
    auto settings = shown_settings(desktops).value_or(std::vector<std::string>{});
    if (!root && settings.empty()) return root;
    std::string name = root ? *root : std::string();
    for (const auto& part : settings) name += (name.empty() ? "" : ";") + part;
    return name;
}

Result<void> set(const std::string& name, const Desktops& desktops) {
    if (name.empty()) return hide(desktops);
    const auto parts = parts_of(name);
    // A name this program did not make changes nothing.
    const bool known = !parts.empty() && std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
        return is_setting(p) || parse(p).has_value();
    });
    if (!known) return ravlon_grund::fail("okänd skrivbordsbild: " + name);
    return put_back(parts, desktops);
}

Result<std::string> current() { return current(Desktops::of_this_session()); }

Result<void> set(const std::string& name) { return set(name, Desktops::of_this_session()); }

// This platform keeps no history file, so no path is ever returned.
std::optional<std::string> history_path() { return std::nullopt; }

}  // namespace ravlon_plattform::skrivbordsbild
