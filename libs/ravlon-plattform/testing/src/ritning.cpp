/*
 * Implements TestClient over one Xlib connection, opened in the constructor and closed in the
 * destructor. Each method casts the opaque pointer back with as_display and works on the default
 * screen's root window. Drawing uses a temporary GC with IncludeInferiors; pointer input goes
 * through XTest, and monitors and screen size through RandR. Most methods end with XSync so the
 * server has handled the requests before they return, while root_background and window_names wait
 * on their replies. No method checks the connection, so callers test ok() first.
 */
#include "ravlon_plattform/testing/ritning.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ravlon_plattform::testing {
namespace {
Display* as_display(void* p) { return static_cast<Display*>(p); }
}  // namespace

// XOpenDisplay gives null on failure, which ok() reports.
TestClient::TestClient(const std::string& display_name) : dpy_(XOpenDisplay(display_name.c_str())) {}

TestClient::~TestClient() {
    if (dpy_ != nullptr) XCloseDisplay(as_display(dpy_));
}

void TestClient::fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
    Display* d = as_display(dpy_);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    // IncludeInferiors draws through child windows; without it, any mapped window over the root
    // would clip the fill.
    XSetSubwindowMode(d, gc, IncludeInferiors);
    // `rgb` is used as the pixel value as it stands, which shows as 0xRRGGBB on a 24-bit TrueColor
    // visual.
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, root, gc, x, y, width, height);
    XFreeGC(d, gc);
    XSync(d, False);
}

void TestClient::put(int x, int y, unsigned width, unsigned height, const std::vector<std::uint32_t>& rgb) {
    Display* d = as_display(dpy_);
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    // Xlib frees the image's data with it: a copy of its own.
    auto* data = static_cast<char*>(std::malloc(rgb.size() * 4));
    // Each uint32 becomes one 32-bit pixel, so `rgb` must hold width × height values. For a 2×1
    // image of {0xFF0000, 0x00FF00}, 8 bytes are copied.
    std::memcpy(data, rgb.data(), rgb.size() * 4);
    // A pad of 32 and a row stride of width × 4 mean rows have no padding, so `rgb` is read row by
    // row, top row first.
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                               data, width, height, 32, static_cast<int>(width * 4));
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    XPutImage(d, root, gc, img, 0, 0, x, y, width, height);
    XFreeGC(d, gc);
    XDestroyImage(img);
    XSync(d, False);
}

void TestClient::move_pointer(int x, int y) {
    Display* d = as_display(dpy_);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XSync(d, False);
}

void TestClient::click(int x, int y) {
    Display* d = as_display(dpy_);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

void TestClient::set_wallpaper(std::uint32_t rgb, bool esetroot, bool keep) {
    Display* d = as_display(dpy_);
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    // As the root's background, the 64×64 pixmap tiles, so one colour covers the whole screen.
    const Pixmap pm = XCreatePixmap(d, root, 64, 64, static_cast<unsigned>(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, pm, gc, 0, 0, 64, 64);
    XFreeGC(d, gc);
    // Format-32 property data goes to Xlib as longs; this one item holds the pixmap id.
    const unsigned long id = pm;
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        if (std::string_view(name) == "ESETROOT_PMAP_ID" && !esetroot) continue;
        XChangeProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&id), 1);
    }
    XSetWindowBackgroundPixmap(d, root, pm);
    // XClearWindow repaints the root now, with the new background.
    XClearWindow(d, root);
    // RetainPermanent keeps this connection's resources, the pixmap among them, after the
    // destructor closes it. Otherwise the server would free the pixmap, and the properties would
    // name a gone id.
    if (keep) XSetCloseDownMode(d, RetainPermanent);
    XSync(d, False);
}

std::uint32_t TestClient::root_background(int x, int y) {
    Display* d = as_display(dpy_);
    // When the image is null, the result stays 0.
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    std::uint32_t rgb = 0;
    if (image) {
        // The mask drops the bits above 24, so 0xFF336699 gives 0x336699.
        rgb = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
    }
    return rgb;
}

std::vector<std::string> TestClient::window_names() {
    Display* d = as_display(dpy_);
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::vector<std::string> names;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists only the root's direct children, so only top-level windows are read.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return names;
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // At most 1024 longs (4096 bytes) of a title are read, so longer titles are cut. Windows
        // whose property is not format-8 UTF8_STRING add nothing.
        if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
                Success &&
            data && type == utf8 && format == 8)
            names.emplace_back(reinterpret_cast<const char*>(data), items);
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return names;
}

void TestClient::set_root_cursor(unsigned font_shape) {
    Display* d = as_display(dpy_);
    const Cursor c = XCreateFontCursor(d, font_shape);
    XDefineCursor(d, DefaultRootWindow(d), c);
    XSync(d, False);
}

void TestClient::set_monitor(const std::string& name, int x, int y, int width, int height, bool primary) {
    Display* d = as_display(dpy_);
    // A monitor allocated with zero outputs is a virtual one.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = XInternAtom(d, name.c_str(), False);
    m->primary = primary ? True : False;
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    // The physical size is set to a quarter of the pixel size, so 1920×1080 gives 480×270 mm.
    m->mwidth = width / 4;
    m->mheight = height / 4;
    XRRSetMonitor(d, DefaultRootWindow(d), m);
    XRRFreeMonitors(m);
    XSync(d, False);
}

void TestClient::delete_monitor(const std::string& name) {
    Display* d = as_display(dpy_);
    XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name.c_str(), False));
    XSync(d, False);
}

void TestClient::set_screen_size(int width, int height) {
    Display* d = as_display(dpy_);
    const int s = DefaultScreen(d);
    // The current millimetre size is passed back, so only the pixel dimensions change.
    XRRSetScreenSize(d, DefaultRootWindow(d), width, height, DisplayWidthMM(d, s), DisplayHeightMM(d, s));
    XSync(d, False);
}

}  // namespace ravlon_plattform::testing
