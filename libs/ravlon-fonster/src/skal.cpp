#include "ravlon_fonster/skal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>

#include "ravlon_fonster/schema.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/fonsterhantering.hpp"
#include "ravlon_plattform/ramvisning.hpp"
#include "ravlon_tema/malare.hpp"
#include "ravlon_tema/rasterare.hpp"

namespace ravlon_fonster::skal {
namespace {

using namespace std::chrono_literals;
using ravlon_grund::fail;
using ravlon_grund::Result;
using Instant = std::chrono::steady_clock::time_point;

constexpr const char* kTarget = "ravlon_guest::mjukvara";
// The CPU path draws at most this often, and spends at most this share of
// the time drawing; the OpenGL path waits for vsync.
constexpr auto kCpuMinInterval = 16ms;
constexpr double kCpuBusyShare = 0.5;
constexpr auto kMinimisedInterval = 100ms;
ImTextureID const kAtlasId = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1));

std::string last_glfw_error;
std::atomic<bool> repaint_asked{false};
// A new picture of the technician's screen: only the window showing it draws.
std::atomic<bool> view_repaint_asked{false};
// Stays set: a close asked for before the window opens closes it at once.
std::atomic<bool> close_asked{false};

std::optional<std::pair<int, int>> largest_screen() {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::optional<std::pair<int, int>> largest;
    for (int i = 0; i < count; ++i) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode == nullptr || mode->width <= 0 || mode->height <= 0) continue;
        if (!largest) largest = std::pair{0, 0};
        largest->first = std::max(largest->first, mode->width);
        largest->second = std::max(largest->second, mode->height);
    }
    return largest;
}

// The window's display went away inside the window library: the caller's
// handler ends the process; should it return, nothing can be drawn any more.
// Another thread's call on the broken connection would wait forever: once it
// is gone, nobody wakes the window any more.
std::atomic<bool> display_gone{false};
// Another thread's wake-up (the session's repaint, a signal's close) may come
// while the main thread ends the window library: the library is woken only
// between its start and its end, never during either.
std::mutex wake_mutex;
bool wakeable = false;  // under wake_mutex

// A repaint request wakes the window only when it finds its flag clear: the
// loop takes the flag when it schedules the frame, so one wake-up serves
// every request until then, and a burst of the session's changes costs the
// window one frame and the session no wake-up each.
void wake_the_window() {
    std::lock_guard lock(wake_mutex);
    if (wakeable && !display_gone) glfwPostEmptyEvent();
}

void set_wakeable(bool value) {
    std::lock_guard lock(wake_mutex);
    wakeable = value;
}
std::function<void()> lost_handler;
void display_lost(void*) {
    display_gone = true;
    if (lost_handler) lost_handler();
    std::_Exit(1);
}

void on_glfw_error(int, const char* text) { last_glfw_error = text ? text : ""; }

struct Window {
    GLFWwindow* handle = nullptr;
    std::deque<indata::Event> events;
    std::array<GLFWcursor*, ImGuiMouseCursor_COUNT> cursors{};
    ~Window() {
        for (GLFWcursor* c : cursors)
            if (c) glfwDestroyCursor(c);
        if (handle) glfwDestroyWindow(handle);
    }
};

Window& of(GLFWwindow* w) { return *static_cast<Window*>(glfwGetWindowUserPointer(w)); }

void install_callbacks(GLFWwindow* w) {
    glfwSetCursorPosCallback(w, [](GLFWwindow* h, double x, double y) {
        of(h).events.push_back(indata::PointerMoved{static_cast<float>(x), static_cast<float>(y)});
    });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* h, int entered) {
        if (!entered) {
            of(h).events.push_back(indata::PointerLeft{});
            return;
        }
        // GLFW reports no move to the place the pointer left from, so a
        // window that grows back under a still pointer would never learn
        // where it is: ask.
        double x = 0, y = 0;
        glfwGetCursorPos(h, &x, &y);
        of(h).events.push_back(indata::PointerMoved{static_cast<float>(x), static_cast<float>(y)});
    });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* h, int button, int action, int) {
        of(h).events.push_back(indata::Button{button, action == GLFW_PRESS});
    });
    glfwSetScrollCallback(w, [](GLFWwindow* h, double dx, double dy) {
        of(h).events.push_back(indata::Scroll{static_cast<float>(dx), static_cast<float>(dy)});
    });
    glfwSetKeyCallback(w, [](GLFWwindow* h, int key, int, int action, int mods) {
        if (action == GLFW_REPEAT) action = GLFW_PRESS;
        of(h).events.push_back(indata::Key{static_cast<indata::KeyCode>(key), action == GLFW_PRESS,
                                           (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0,
                                           (mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_SUPER) != 0});
    });
    glfwSetCharCallback(w, [](GLFWwindow* h, unsigned c) { of(h).events.push_back(indata::Character{c}); });
    glfwSetWindowFocusCallback(w,
                               [](GLFWwindow* h, int focused) { of(h).events.push_back(indata::Focus{focused != 0}); });
    glfwSetDropCallback(w, [](GLFWwindow* h, int count, const char** paths) {
        indata::FilesDropped d;
        for (int i = 0; i < count; ++i) d.paths.emplace_back(paths[i]);
        of(h).events.push_back(std::move(d));
    });
    glfwSetWindowCloseCallback(w, [](GLFWwindow* h) {
        // The app decides; GLFW must not close on its own.
        glfwSetWindowShouldClose(h, GLFW_FALSE);
        of(h).events.push_back(indata::CloseRequested{});
    });
}

Result<void> create_window(Window& win, const WindowAttributes& a, Drawing drawing) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_DECORATED, a.decorated ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, a.resizable ? GLFW_TRUE : GLFW_FALSE);
    if (drawing == Drawing::Cpu) {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    } else {
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    }
    last_glfw_error.clear();
    win.handle = glfwCreateWindow(a.width, a.height, a.title.c_str(), nullptr, nullptr);
    if (win.handle == nullptr) return fail("kunde inte skapa fönstret: {}", last_glfw_error);
    glfwSetWindowUserPointer(win.handle, &win);
    if (a.icon && a.icon->width > 0 &&
        a.icon->rgba.size() == static_cast<std::size_t>(a.icon->width) * a.icon->height * 4) {
        GLFWimage image{a.icon->width, a.icon->height, const_cast<unsigned char*>(a.icon->rgba.data())};
        glfwSetWindowIcon(win.handle, 1, &image);
    }
    win.cursors[ImGuiMouseCursor_Arrow] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
    win.cursors[ImGuiMouseCursor_TextInput] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
    win.cursors[ImGuiMouseCursor_Hand] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
    install_callbacks(win.handle);
    return {};
}

// The frame's drawing, per renderer.
class Drawer {
public:
    virtual ~Drawer() = default;
    // Before ImGui's frame starts.
    virtual void before_frame() {}
    // The store of the app's own textures, when the CPU draws.
    virtual ravlon_tema::rasterare::TextureStore* textures() { return nullptr; }
    // Draws ImGui's rendered frame; `observer` gets its pixels.
    virtual Result<void> draw(ImDrawData* data, int width, int height, const FrameObserver& observer) = 0;
};

class CpuDrawer final : public Drawer {
public:
    CpuDrawer(GLFWwindow* w, std::unique_ptr<ravlon_plattform::ramvisning::Presenter> p)
        : window_(w), presenter_(std::move(p)) {
        // ImGui does not hand over its font atlas as a texture change: it must be
        // in the store before the first frame, or nothing is drawn.
        ImGuiIO& io = ImGui::GetIO();
        store_.set(kAtlasId, ravlon_tema::rasterare::atlas_texture(*io.Fonts));
        io.Fonts->SetTexID(kAtlasId);
    }

    Result<void> draw(ImDrawData* data, int width, int height, const FrameObserver& observer) override {
        if (width == 0 || height == 0) return {};
        if (fb_.width != width || fb_.height != height) fb_.resize(width, height);
        const ImVec4 panel = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        auto channel = [](float c) { return static_cast<std::uint32_t>(std::clamp(c, 0.0f, 1.0f) * 255.0f + 0.5f); };
        fb_.fill(channel(panel.x) << 16 | channel(panel.y) << 8 | channel(panel.z));
        ravlon_tema::rasterare::paint(*data, store_, fb_);
        if (auto r = presenter_->present(fb_.pixels, width, height); !r)
            return fail("ramvisning: {}", r.error().display());
        if (observer) {
            // A window asked to change its size this frame may already be
            // smaller than the frame: reading past its edge is an X error.
            int now_w = 0, now_h = 0;
            glfwGetFramebufferSize(window_, &now_w, &now_h);
            if (now_w != width || now_h != height) return {};
            auto shown = ravlon_plattform::ramvisning::read_back(window_, width, height);
            if (shown) observer(*shown, width, height);
        }
        return {};
    }

    ravlon_tema::rasterare::TextureStore* textures() override { return &store_; }

private:
    GLFWwindow* window_;
    std::unique_ptr<ravlon_plattform::ramvisning::Presenter> presenter_;
    ravlon_tema::rasterare::TextureStore store_;
    ravlon_tema::rasterare::FrameBuffer fb_;
};

class GlDrawer final : public Drawer {
public:
    explicit GlDrawer(GLFWwindow* w) : window_(w) {}
    ~GlDrawer() override {
        if (ready_) ImGui_ImplOpenGL3_Shutdown();
    }
    Result<void> init() {
        glfwMakeContextCurrent(window_);
        glfwSwapInterval(1);
        if (!ImGui_ImplOpenGL3_Init("#version 150")) return fail("kunde inte starta OpenGL-ritaren");
        ready_ = true;
        return {};
    }

    // Builds the font texture on the first frame. With a second window the
    // contexts take turns, so each frame makes its own current.
    void before_frame() override {
        glfwMakeContextCurrent(window_);
        ImGui_ImplOpenGL3_NewFrame();
        // The font texture is in graphics memory now. ImGui makes its 32-bit
        // copy again from the 8-bit one, should the texture be needed anew.
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        if (atlas.TexPixelsRGBA32 != nullptr && atlas.TexPixelsAlpha8 != nullptr && !atlas.TexPixelsUseColors) {
            IM_FREE(atlas.TexPixelsRGBA32);
            atlas.TexPixelsRGBA32 = nullptr;
        }
    }

    Result<void> draw(ImDrawData* data, int width, int height, const FrameObserver& observer) override {
        if (width == 0 || height == 0) return {};
        glfwMakeContextCurrent(window_);
        const ImVec4 panel = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glViewport(0, 0, width, height);
        glClearColor(panel.x, panel.y, panel.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        if (observer) {
            std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(height - 1 - y) * width + x) * 4];
                    pixels[static_cast<std::size_t>(y) * width + x] =
                        static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
                }
            observer(pixels, width, height);
        }
        glfwSwapBuffers(window_);
        return {};
    }

private:
    GLFWwindow* window_;
    bool ready_ = false;
};

Result<std::unique_ptr<Drawer>> make_drawer(GLFWwindow* w, Drawing drawing) {
    if (drawing == Drawing::Cpu) {
        auto presenter = ravlon_plattform::ramvisning::open(w);
        if (!presenter) return fail("ramvisning: {}", presenter.error().display());
        LOG_INFO(kTarget, "kundfönstret ritas av processorn");
        return std::unique_ptr<Drawer>(std::make_unique<CpuDrawer>(w, std::move(*presenter)));
    }
    auto gl = std::make_unique<GlDrawer>(w);
    if (auto r = gl->init(); !r) return tl::unexpected(r.error());
    return std::unique_ptr<Drawer>(std::move(gl));
}

// The native window over GLFW. A move the window manager cannot take is done
// here: the window follows the pointer while the left button is held.
class GlfwNative final : public NativeWindow {
public:
    explicit GlfwNative(GLFWwindow* w) : w_(w) {}

    void set_inner_size(int width, int height) override {
        // Not resizable by the user, but the program may still resize it:
        // some managers refuse a size change of a fixed-size window.
        glfwSetWindowSize(w_, width, height);
    }
    void set_minimised(bool minimised) override {
        if (minimised)
            glfwIconifyWindow(w_);
        else
            glfwRestoreWindow(w_);
    }
    void set_always_on_top(bool on_top) override {
        glfwSetWindowAttrib(w_, GLFW_FLOATING, on_top ? GLFW_TRUE : GLFW_FALSE);
    }
    void focus() override { glfwFocusWindow(w_); }
    void request_attention(bool wanted) override {
        if (wanted)
            glfwRequestWindowAttention(w_);
        else
            ravlon_plattform::fonsterhantering::clear_attention(w_);
    }
    void set_title(const std::string& title) override { glfwSetWindowTitle(w_, title.c_str()); }
    void start_drag() override {
        int wx = 0, wy = 0;
        double cx = 0, cy = 0;
        glfwGetWindowPos(w_, &wx, &wy);
        glfwGetCursorPos(w_, &cx, &cy);
        const int rx = wx + static_cast<int>(cx), ry = wy + static_cast<int>(cy);
        if (ravlon_plattform::fonsterhantering::start_move(w_, rx, ry)) return;
        drag_ = Drag{wx, wy, rx, ry};
    }
    std::optional<std::pair<int, int>> inner_size() const override {
        int width = 0, height = 0;
        glfwGetWindowSize(w_, &width, &height);
        if (width <= 0 || height <= 0) return std::nullopt;
        return std::pair{width, height};
    }
    bool minimised() const override { return glfwGetWindowAttrib(w_, GLFW_ICONIFIED) != 0; }

    // Each frame: the window follows the pointer of a move of our own.
    void follow_drag() {
        if (!drag_) return;
        if (glfwGetMouseButton(w_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
            drag_.reset();
            return;
        }
        int wx = 0, wy = 0;
        double cx = 0, cy = 0;
        glfwGetWindowPos(w_, &wx, &wy);
        glfwGetCursorPos(w_, &cx, &cy);
        const int rx = wx + static_cast<int>(cx), ry = wy + static_cast<int>(cy);
        const int nx = drag_->window_x + rx - drag_->pointer_x, ny = drag_->window_y + ry - drag_->pointer_y;
        if (nx != wx || ny != wy) glfwSetWindowPos(w_, nx, ny);
    }
    bool dragging() const { return drag_.has_value(); }

private:
    struct Drag {
        int window_x, window_y, pointer_x, pointer_y;
    };
    GLFWwindow* w_;
    std::optional<Drag> drag_;
};

void set_cursor(Window& win) {
    ImGuiMouseCursor c = ImGui::GetMouseCursor();
    GLFWcursor* cursor = c >= 0 && c < ImGuiMouseCursor_COUNT ? win.cursors[static_cast<std::size_t>(c)] : nullptr;
    glfwSetCursor(win.handle, cursor ? cursor : win.cursors[ImGuiMouseCursor_Arrow]);
}

void renderer_failed(const ravlon_grund::Error& e) {
    const std::string line = fmt::format("kundfönstret (processorn ritar) föll: {}", e.display());
    LOG_ERROR(kTarget, line);
}

void set_up_io(ImGuiIO& io, GLFWwindow* handle) {
    indata::map_keys(io);
    io.IniFilename = nullptr;
    io.ClipboardUserData = handle;
    io.SetClipboardTextFn = [](void* w, const char* text) {
        glfwSetClipboardString(static_cast<GLFWwindow*>(w), text);
    };
    io.GetClipboardTextFn = [](void* w) { return glfwGetClipboardString(static_cast<GLFWwindow*>(w)); };
}

void forget_window(ImGuiIO& io) {
    io.ClipboardUserData = nullptr;
    io.SetClipboardTextFn = nullptr;
    io.GetClipboardTextFn = nullptr;
}

mjukvara::RepaintSchedule schedule_for(Drawing drawing) {
    if (drawing == Drawing::Cpu) return mjukvara::RepaintSchedule(kCpuMinInterval, kCpuBusyShare);
    return mjukvara::RepaintSchedule(std::chrono::steady_clock::duration::zero());
}

// The second window while it is open, with its own ImGui context.
struct Second {
    Window win;
    std::unique_ptr<GlfwNative> native;
    ImGuiContext* ctx = nullptr;
    std::unique_ptr<Drawer> drawer;
    App app;
    mjukvara::RepaintSchedule schedule{std::chrono::steady_clock::duration::zero()};
    double last_time = 0;
    std::string title;
};

struct Loop {
    Window& win;
    Drawer& drawer;
    App& app;
    Drawing drawing;
    GlfwNative& native;
    mjukvara::RepaintSchedule schedule;
    double last_time = 0;

    // One frame of the main window, with a refused second window's content
    // inside it; false when it is to close.
    Result<bool> frame() {
        return frame_of(win, native, drawer, app, schedule, last_time, observer, inside ? &inside : nullptr);
    }

    // One frame of a window whose ImGui context is current; `also` is drawn after `content`.
    Result<bool> frame_of(Window& window, GlfwNative& nat, Drawer& painter, App& content,
                          mjukvara::RepaintSchedule& repaint, double& previous, const FrameObserver& watch,
                          App* also = nullptr) {
        const auto started = std::chrono::steady_clock::now();
        ImGuiIO& io = ImGui::GetIO();
        int w = 0, h = 0, fw = 0, fh = 0;
        glfwGetWindowSize(window.handle, &w, &h);
        glfwGetFramebufferSize(window.handle, &fw, &fh);
        io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
        io.DisplayFramebufferScale =
            w > 0 && h > 0 ? ImVec2(static_cast<float>(fw) / w, static_cast<float>(fh) / h) : ImVec2(1, 1);
        const double now = clock ? clock() : glfwGetTime();
        io.DeltaTime = now > previous ? static_cast<float>(now - previous) : 1.0f / 1000;
        previous = now;

        indata::FrameInput input;
        const bool more = indata::take_frame_events(window.events, io, input);
        painter.before_frame();
        ImGui::NewFrame();
        nat.follow_drag();
        Frame f{input, nat};
        f.focused = glfwGetWindowAttrib(window.handle, GLFW_FOCUSED) != 0;
        f.cpu_textures = painter.textures();
        f.second_inside = also != nullptr;
        f.screen = largest_screen();
        content(f);
        if (also) (*also)(f);
        ImGui::Render();
        if ((input.close_requested && !f.cancel_close) || f.close) return false;
        set_cursor(window);
        if (auto r = painter.draw(ImGui::GetDrawData(), fw, fh, watch); !r) return tl::unexpected(r.error());
        const auto t = std::chrono::steady_clock::now();
        repaint.frame_ran(t, t - started);
        const bool minimised = glfwGetWindowAttrib(window.handle, GLFW_ICONIFIED) != 0;
        if (more || nat.dragging()) repaint.earliest_repaint(t, 0ms);
        if (auto d = ravlon_tema::tema::take_repaint_request()) {
            auto delay =
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*d));
            if (minimised && delay < kMinimisedInterval) delay = kMinimisedInterval;
            repaint.earliest_repaint(t, delay);
        }
        return true;
    }

    // Opens or closes the second window as the app wants it.
    Result<void> follow_second() {
        if (!second_options) return {};
        const auto wanted = second_options->wanted ? second_options->wanted() : std::nullopt;
        if (!wanted) {
            second_refused = false;
            inside = nullptr;
        }
        if (wanted && !second && !second_refused) {
            // A window the display would not give is asked for again only
            // once it has stopped being wanted, not on every turn; meanwhile
            // its content is shown inside the main window.
            auto opened = open_second(*wanted);
            second_refused = !opened;
            if (second_refused && second_options->inside) {
                inside = second_options->inside(main_ctx);
                schedule.earliest_repaint(std::chrono::steady_clock::now(), 0ms);
            }
            return opened;
        }
        if (!wanted && second) close_second();
        // What the title names (the technician) may become known after the window opened.
        if (wanted && second && wanted->title != second->title) {
            second->native->set_title(wanted->title);
            second->title = wanted->title;
        }
        return {};
    }

    Result<void> open_second(const WindowAttributes& attributes) {
        auto opened = std::make_unique<Second>();
        if (auto r = create_window(opened->win, attributes, drawing); !r) return r;
        opened->ctx = second_options->make_context();
        ImGui::SetCurrentContext(opened->ctx);
        set_up_io(ImGui::GetIO(), opened->win.handle);
        auto made = make_drawer(opened->win.handle, drawing);
        if (!made) {
            ImGui::DestroyContext(opened->ctx);
            ImGui::SetCurrentContext(main_ctx);
            return tl::unexpected(made.error());
        }
        opened->drawer = std::move(*made);
        opened->native = std::make_unique<GlfwNative>(opened->win.handle);
        opened->app = second_options->creator(opened->ctx);
        opened->title = attributes.title;
        opened->schedule = schedule_for(drawing);
        opened->last_time = clock ? clock() : glfwGetTime();
        opened->schedule.earliest_repaint(std::chrono::steady_clock::now(), 0ms);
        ImGui::SetCurrentContext(main_ctx);
        second = std::move(opened);
        return {};
    }

    void close_second() {
        if (!second) return;
        ImGui::SetCurrentContext(second->ctx);
        if (drawing == Drawing::OpenGl) glfwMakeContextCurrent(second->win.handle);
        second->drawer.reset();
        ImGuiIO& io = ImGui::GetIO();
        if (drawing == Drawing::Cpu) io.Fonts->SetTexID(nullptr);
        forget_window(io);
        ImGui::DestroyContext(second->ctx);
        second.reset();
        ImGui::SetCurrentContext(main_ctx);
        if (drawing == Drawing::OpenGl) glfwMakeContextCurrent(win.handle);
    }

    // A frame of the second window when one is due; a close it did not cancel closes it.
    Result<void> second_frame(std::chrono::steady_clock::time_point now) {
        if (!second || !second->schedule.due(now)) return {};
        ImGui::SetCurrentContext(second->ctx);
        auto kept = frame_of(second->win, *second->native, *second->drawer, second->app, second->schedule,
                             second->last_time, {});
        ImGui::SetCurrentContext(main_ctx);
        if (!kept) return tl::unexpected(kept.error());
        if (!*kept) close_second();
        return {};
    }

    // Waits for what is due and draws, until the window closes or fails.
    Result<void> run(int frame_limit) {
        int frames = 0;
        while (true) {
            if (auto r = follow_second(); !r)
                LOG_WARN(kTarget, "det andra fönstret gick inte att öppna",
                         ravlon_grund::log::field("err", r.error().display()));
            const auto now = std::chrono::steady_clock::now();
            if (close_asked.load()) return {};
            // However many wake-ups came, each window draws once, with what is newest then.
            // A request is left asking while every window it asks for owes a
            // frame already: that frame shows it, and meanwhile no further
            // request wakes the loop.
            const bool main_owes = schedule.owed(now), second_owes = !second || second->schedule.owed(now);
            const bool asked = !(main_owes && second_owes) && repaint_asked.exchange(false);
            const bool view_asked = !((main_owes || !inside) && second_owes) && view_repaint_asked.exchange(false);
            if (asked || !win.events.empty() || (view_asked && inside)) schedule.earliest_repaint(now, 0ms);
            if (second && (asked || view_asked || !second->win.events.empty()))
                second->schedule.earliest_repaint(now, 0ms);
            if (auto r = second_frame(now); !r) {
                if (drawing == Drawing::Cpu) renderer_failed(r.error());
                return tl::unexpected(r.error());
            }
            if (schedule.due(now)) {
                auto kept = frame();
                if (!kept) {
                    if (drawing == Drawing::Cpu) renderer_failed(kept.error());
                    return tl::unexpected(kept.error());
                }
                if (!*kept || (frame_limit > 0 && ++frames >= frame_limit)) return {};
                continue;
            }
            auto at = schedule.wake_at();
            if (second) {
                if (auto other = second->schedule.wake_at(); other && (!at || *other < *at)) at = other;
            }
            if (at) {
                glfwWaitEventsTimeout(std::max(std::chrono::duration<double>(*at - now).count(), 0.0));
            } else {
                glfwWaitEvents();
            }
        }
    }

    FrameObserver observer;
    std::function<double()> clock;
    std::optional<SecondWindow> second_options;
    ImGuiContext* main_ctx = nullptr;
    std::unique_ptr<Second> second;
    bool second_refused = false;
    // The refused second window's content, drawn inside the main window.
    App inside = nullptr;
};

}  // namespace

void request_repaint_from_any_thread() {
    if (!repaint_asked.exchange(true)) wake_the_window();
}

void request_view_repaint_from_any_thread() {
    if (!view_repaint_asked.exchange(true)) wake_the_window();
}

void request_close_from_any_thread() {
    close_asked = true;
    wake_the_window();
}

Result<void> run(const WindowAttributes& attributes, Drawing drawing, ImGuiContext* ctx, const AppCreator& creator,
                 const RunOptions& options) {
    ImGui::SetCurrentContext(ctx);
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return fail("kunde inte skapa fönsterloopen: {}", last_glfw_error);
    set_wakeable(true);
    struct Terminate {
        ~Terminate() {
            set_wakeable(false);
            glfwTerminate();
        }
    } terminate;
    if (options.display_lost) {
        lost_handler = options.display_lost;
        ravlon_plattform::fonsterhantering::on_connection_lost(display_lost, nullptr);
    }
    Result<void> outcome;
    {
        Window win;
        if (auto r = create_window(win, attributes, drawing); !r) return r;
        ImGuiIO& io = ImGui::GetIO();
        set_up_io(io, win.handle);
        auto drawer = make_drawer(win.handle, drawing);
        if (!drawer) {
            if (drawing == Drawing::Cpu) renderer_failed(drawer.error());
            return tl::unexpected(drawer.error());
        }
        App app = creator(ctx);
        GlfwNative native(win.handle);
        Loop loop{win,
                  **drawer,
                  app,
                  drawing,
                  native,
                  schedule_for(drawing),
                  options.clock ? options.clock() : glfwGetTime(),
                  options.observer,
                  options.clock,
                  options.second,
                  ctx,
                  nullptr};
        loop.schedule.earliest_repaint(std::chrono::steady_clock::now(), 0ms);
        outcome = loop.run(options.frame_limit);
        loop.close_second();
        if (drawing == Drawing::OpenGl) drawer->reset();
        if (drawing == Drawing::Cpu) io.Fonts->SetTexID(nullptr);
        // The window is gone: ImGui must not reach its clipboard any more.
        forget_window(io);
    }
    return outcome;
}

}  // namespace ravlon_fonster::skal
