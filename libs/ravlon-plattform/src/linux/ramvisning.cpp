/*
 * Shows and reads back whole frames of 0x00RRGGBB pixels in a GLFW window on X11. open checks that
 * the window's visual has exactly that layout. It then returns an XPresenter that holds the
 * display, window, visual and a graphics context, which the XPresenter frees. present sends a
 * caller's buffer with XPutImage, and read_back fetches the window's contents with XGetImage into
 * the same layout.
 */
#include "ravlon_plattform/ramvisning.hpp"

#include <cstring>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ravlon_plattform::ramvisning {
namespace {

using ravlon_grund::fail;
using ravlon_grund::Result;

class XPresenter final : public Presenter {
public:
    XPresenter(Display* dpy, Window win, Visual* visual, GC gc) : dpy_(dpy), win_(win), visual_(visual), gc_(gc) {}
    // Frees only the GC created in open; the display and window are left alone.
    ~XPresenter() override { XFreeGC(dpy_, gc_); }

    Result<void> present(std::span<const std::uint32_t> pixels, int width, int height) override {
        // An empty or negative size draws nothing and is not an error.
        if (width <= 0 || height <= 0) return {};
        // Rows are packed with no padding, so the buffer needs at least width*height entries: 640
        // by 480 needs 307200; any extra is ignored.
        if (pixels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
            return fail("bildbufferten är mindre än fönstret");
        // A ZPixmap of 32 bits per pixel, least significant byte first, is
        // exactly 0x00RRGGBB in memory on a TrueColor visual with these masks.
        XImage* image = XCreateImage(dpy_, visual_, 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels.data())),
                                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
        if (image == nullptr) return fail("XCreateImage misslyckades");
        // Set explicitly because XCreateImage takes the server's byte order by default.
        image->byte_order = LSBFirst;
        XPutImage(dpy_, win_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        image->data = nullptr;  // ours, not Xlib's to free
        XDestroyImage(image);
        // XFlush sends the request without waiting for the server to finish it.
        XFlush(dpy_);
        return {};
    }

private:
    Display* dpy_;
    Window win_;
    Visual* visual_;
    GC gc_;
};

}  // namespace

Result<std::unique_ptr<Presenter>> open(GLFWwindow* window) {
    Display* dpy = glfwGetX11Display();
    Window win = glfwGetX11Window(window);
    if (dpy == nullptr || win == 0) return fail("fönstret har ingen X-skärm");
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(dpy, win, &wa)) return fail("kunde inte läsa fönstrets egenskaper");
    // Any other depth or channel masks would show present's pixel words in the wrong colours, so
    // they are refused up front.
    if (wa.depth != 24 || wa.visual->c_class != TrueColor || wa.visual->red_mask != 0xFF0000 ||
        wa.visual->green_mask != 0x00FF00 || wa.visual->blue_mask != 0x0000FF)
        return fail("fönstrets visual är inte 24 bitars TrueColor (djup {})", wa.depth);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    if (gc == nullptr) return fail("XCreateGC misslyckades");
    return std::unique_ptr<Presenter>(std::make_unique<XPresenter>(dpy, win, wa.visual, gc));
}

Result<std::vector<std::uint32_t>> read_back(GLFWwindow* window, int width, int height) {
    Display* dpy = glfwGetX11Display();
    Window win = glfwGetX11Window(window);
    if (dpy == nullptr || win == 0) return fail("fönstret har ingen X-skärm");
    // XSync waits until the server has handled every earlier request, so draws already sent are in
    // the image.
    XSync(dpy, False);
    XImage* image =
        XGetImage(dpy, win, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0xFFFFFF, ZPixmap);
    if (image == nullptr) return fail("XGetImage misslyckades");
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
    XDestroyImage(image);
    return out;
}

}  // namespace ravlon_plattform::ramvisning
