/*
 * Shows an error message in a plain X11 window with an OK button, or writes the caption and text
 * to stderr when no display can be opened. show_error_box owns the display connection.
 * show_on_display measures the lines, sizes a fixed window to fit them and runs its own event loop
 * until the user dismisses the box. It then frees the window, GC and fonts it created.
 */
#include "ravlon_plattform/felruta.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ravlon_plattform::felruta {
namespace {

// Retries on EINTR and resumes after partial writes; any other failure, or a write of zero bytes,
// stops silently.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Always yields at least one line: an empty text gives one empty line, and "a\nb\n" gives "a", "b"
// and a final empty "".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

void show_on_display(Display* dpy, std::string_view text, std::string_view caption) {
    // The font set and the Xutf8 calls depend on the process's LC_CTYPE, so it is switched to
    // UTF-8 for the whole process before the font set is created.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    char** missing = nullptr;
    int missing_count = 0;
    char* def = nullptr;
    XFontSet fonts =
        XCreateFontSet(dpy, "-*-*-medium-r-normal--14-*-*-*-*-*-*-*,fixed", &missing, &missing_count, &def);
    if (missing) XFreeStringList(missing);
    // With no font set the core "fixed" font is tried; if that also fails, drawing uses the GC's
    // default font and widths are estimated at 7 pixels per byte.
    XFontStruct* font = fonts ? nullptr : XLoadQueryFont(dpy, "fixed");

    auto lines = split_lines(text);
    const int line_height = 18, margin = 20;
    int text_width = 0;
    for (const auto& l : lines) {
        int w = fonts
                    ? Xutf8TextEscapement(fonts, l.data(), static_cast<int>(l.size()))
                    : (font ? XTextWidth(font, l.data(), static_cast<int>(l.size())) : static_cast<int>(l.size()) * 7);
        text_width = std::max(text_width, w);
    }
    const int button_w = 80, button_h = 26;
    // The widest line plus both margins, kept within 260 to 900 pixels: a 500-pixel line gives
    // 540. Text wider than that is clipped at the window edge.
    int width = std::clamp(text_width + 2 * margin, 260, 900);
    // 18 pixels per line, both margins, the button and 16 pixels of spacing: three lines give 54 +
    // 40 + 26 + 16 = 136.
    int height = static_cast<int>(lines.size()) * line_height + 2 * margin + button_h + 16;

    int screen = DefaultScreen(dpy);
    Window win =
        XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 100, 100, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 1, BlackPixel(dpy, screen), WhitePixel(dpy, screen));
    std::string title(caption);
    Xutf8SetWMProperties(dpy, win, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // Equal minimum and maximum sizes ask the window manager to keep the window from being
    // resized.
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    XSetWMNormalHints(dpy, win, &hints);
    // With WM_DELETE_WINDOW registered, the close button arrives as the ClientMessage handled
    // below instead of the manager cutting the connection.
    Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, win, &wm_delete, 1);
    XSelectInput(dpy, win, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSetForeground(dpy, gc, BlackPixel(dpy, screen));
    if (font) XSetFont(dpy, gc, font->fid);

    // Centred horizontally, one margin above the bottom edge; the same rectangle is used both to
    // draw the button and to hit-test clicks.
    int bx = (width - button_w) / 2, by = height - margin - button_h;
    for (bool open = true; open;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        switch (ev.type) {
            // Nothing is cached, so every Expose redraws all lines and the button.
            case Expose: {
                int y = margin + line_height - 4;
                for (const auto& l : lines) {
                    if (fonts)
                        Xutf8DrawString(dpy, win, fonts, gc, margin, y, l.data(), static_cast<int>(l.size()));
                    else
                        XDrawString(dpy, win, gc, margin, y, l.data(), static_cast<int>(l.size()));
                    y += line_height;
                }
                XDrawRectangle(dpy, win, gc, bx, by, button_w, button_h);
                const char ok[] = "OK";
                XDrawString(dpy, win, gc, bx + button_w / 2 - 7, by + 18, ok, 2);
                break;
            }
            case KeyPress: open = false; break;
            case ButtonPress:
                if (ev.xbutton.x >= bx && ev.xbutton.x <= bx + button_w && ev.xbutton.y >= by &&
                    ev.xbutton.y <= by + button_h)
                    open = false;
                break;
            case ClientMessage:
                if (static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) open = false;
                break;
            case DestroyNotify: open = false; break;
            default: break;
        }
    }
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    if (fonts) XFreeFontSet(dpy, fonts);
    if (font) XFreeFont(dpy, font);
}

}  // namespace

void show_error_box(std::string_view text, std::string_view caption) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        write_all(STDERR_FILENO, caption);
        write_all(STDERR_FILENO, ": ");
        write_all(STDERR_FILENO, text);
        write_all(STDERR_FILENO, "\n");
        return;
    }
    show_on_display(dpy, text, caption);
    XCloseDisplay(dpy);
}

}  // namespace ravlon_plattform::felruta
