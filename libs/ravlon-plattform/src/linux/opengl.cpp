#include "ravlon_plattform/opengl.hpp"

#include <mutex>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ravlon_plattform::opengl {
namespace {

// Xlib ends the process on a protocol error unless a handler says otherwise;
// a failed probe must only give "no OpenGL".
std::mutex error_mutex;
bool error_seen = false;
int note_error(Display*, XErrorEvent*) {
    error_seen = true;
    return 0;
}

class ErrorTrap {
public:
    ErrorTrap() : lock_(error_mutex), previous_(XSetErrorHandler(note_error)) { error_seen = false; }
    ~ErrorTrap() { XSetErrorHandler(previous_); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    bool failed(Display* dpy) const {
        XSync(dpy, False);
        return error_seen;
    }

private:
    std::lock_guard<std::mutex> lock_;
    int (*previous_)(Display*, XErrorEvent*);
};

std::string text_of(const GLubyte* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

struct Probe {
    Display* dpy = nullptr;
    GLXFBConfig* configs = nullptr;
    XVisualInfo* visual = nullptr;
    Colormap colormap = 0;
    Window window = 0;
    GLXContext context = nullptr;

    ~Probe() {
        if (context) glXDestroyContext(dpy, context);
        if (window) XDestroyWindow(dpy, window);
        if (colormap) XFreeColormap(dpy, colormap);
        if (visual) XFree(visual);
        if (configs) XFree(configs);
        if (dpy) XCloseDisplay(dpy);
    }
};

}  // namespace

std::optional<DriverStrings> probe_driver() {
    Probe p;
    p.dpy = XOpenDisplay(nullptr);
    if (p.dpy == nullptr) return std::nullopt;
    ErrorTrap trap;
    const int attributes[] = {
        GLX_X_RENDERABLE,
        True,
        GLX_DRAWABLE_TYPE,
        GLX_WINDOW_BIT,
        GLX_RENDER_TYPE,
        GLX_RGBA_BIT,
        GLX_RED_SIZE,
        8,
        GLX_GREEN_SIZE,
        8,
        GLX_BLUE_SIZE,
        8,
        GLX_ALPHA_SIZE,
        8,
        GLX_DEPTH_SIZE,
        24,
        GLX_DOUBLEBUFFER,
        True,
        None,
    };
    int count = 0;
    p.configs = glXChooseFBConfig(p.dpy, DefaultScreen(p.dpy), attributes, &count);
    if (p.configs == nullptr || count == 0) return std::nullopt;
    p.visual = glXGetVisualFromFBConfig(p.dpy, p.configs[0]);
    if (p.visual == nullptr) return std::nullopt;
    Window root = RootWindow(p.dpy, p.visual->screen);
    p.colormap = XCreateColormap(p.dpy, root, p.visual->visual, AllocNone);
    XSetWindowAttributes wa{};
    wa.colormap = p.colormap;
    wa.border_pixel = 0;
    // Never mapped: the probe shows nothing.
    p.window = XCreateWindow(p.dpy, root, 0, 0, 1, 1, 0, p.visual->depth, InputOutput, p.visual->visual,
                             CWColormap | CWBorderPixel, &wa);
    if (p.window == 0 || trap.failed(p.dpy)) return std::nullopt;
    XClassHint hint{const_cast<char*>(probe_window_class), const_cast<char*>(probe_window_class)};
    XSetClassHint(p.dpy, p.window, &hint);
    p.context = glXCreateNewContext(p.dpy, p.configs[0], GLX_RGBA_TYPE, nullptr, True);
    if (p.context == nullptr || trap.failed(p.dpy)) return std::nullopt;
    if (!glXMakeContextCurrent(p.dpy, p.window, p.window, p.context)) return std::nullopt;
    DriverStrings strings{text_of(glGetString(GL_VERSION)), text_of(glGetString(GL_RENDERER))};
    glXMakeContextCurrent(p.dpy, None, None, nullptr);
    if (trap.failed(p.dpy)) return std::nullopt;
    return strings;
}

}  // namespace ravlon_plattform::opengl
