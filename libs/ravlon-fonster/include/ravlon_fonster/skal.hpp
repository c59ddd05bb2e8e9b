#pragma once
// Namespace ravlon_fonster::skal. The customer window's shell: a GLFW window
// with the caller's attributes, ImGui fed from our ordered event list, frames
// drawn by ImGui's OpenGL 3 backend or by the CPU rasteriser, and repaint
// deadlines between them. Runs on the thread that calls `run`.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ravlon_fonster/indata.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_tema::rasterare {
class TextureStore;
}

namespace ravlon_fonster::skal {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, top row first
};

// An embedded PNG (the window icon) as RGBA pixels.
ravlon_grund::Result<Image> decode_png(std::span<const std::uint8_t> bytes);

// The program's window icon: the embedded PNG's pixels (none only when the
// embedded file is broken).
std::optional<Image> window_icon();

struct WindowAttributes {
    std::string title;
    int width = 480;
    int height = 460;
    std::optional<Image> icon;
    bool decorated = false;
    bool resizable = false;
};

enum class Drawing : std::uint8_t { OpenGl, Cpu };

// What an app may ask of its native window, and what the window reports. The
// shell gives one to every frame; tests give a recording one.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual void set_inner_size(int width, int height) = 0;
    virtual void set_minimised(bool minimised) = 0;
    virtual void set_always_on_top(bool on_top) = 0;
    virtual void focus() = 0;
    // true: an informational request for the user's attention; false takes it back.
    virtual void request_attention(bool wanted) = 0;
    virtual void set_title(const std::string& title) = 0;
    // Moves the window with the pointer while the left button is held (the
    // press that calls this must still be down).
    virtual void start_drag() = 0;
    // The inner size in logical points; none when the window cannot tell.
    virtual std::optional<std::pair<int, int>> inner_size() const = 0;
    virtual bool minimised() const = 0;
};

// One frame as the app sees it, inside ImGui's frame.
struct Frame {
    const indata::FrameInput& input;
    NativeWindow& native;
    // Set to keep the window open when input.close_requested.
    bool cancel_close = false;
    // Set by the app to close the window after this frame (its own close button).
    bool close = false;
    // The window has the keyboard focus.
    bool focused = false;
    // Where the app keeps its own textures when the CPU draws (none on OpenGL,
    // where the window's context is current during the frame).
    ravlon_tema::rasterare::TextureStore* cpu_textures = nullptr;
    // The second window is wanted but the display refused it: its content
    // is drawn inside this window, after the app's own.
    bool second_inside = false;
    // The largest width and height among the customer's monitors, in
    // pixels; none when the display tells none.
    std::optional<std::pair<int, int>> screen = std::nullopt;
};

using App = std::function<void(Frame&)>;
// Called once, when the window exists, with the ImGui context.
using AppCreator = std::function<App(ImGuiContext*)>;

// Asks the window for a frame from any thread.
void request_repaint_from_any_thread();

// Asks for a frame of the window that shows the second window's content (the
// second window, or the main one while it holds that content), from any
// thread: a new picture of the technician's screen.
void request_view_repaint_from_any_thread();

// Closes the window from any thread, as its own close would, also when it is
// not open yet: `run` then returns at once. For the end of the process.
void request_close_from_any_thread();

// For tests and screenshots: called after each drawn frame with the frame's
// pixels as 0x00RRGGBB, read back from the window.
using FrameObserver = std::function<void(const std::vector<std::uint32_t>& pixels, int width, int height)>;

// A second window beside the main one (the technician's screen), drawn the
// same way, on the same thread, with its own ImGui context.
struct SecondWindow {
    // Asked every turn of the loop: the attributes while the window is to be
    // open, none while it is to be closed.
    std::function<std::optional<WindowAttributes>()> wanted;
    // A new ImGui context for it, theme applied; the shell destroys it.
    std::function<ImGuiContext*()> make_context;
    AppCreator creator;
    // Its content inside the main window while the display refuses it: made
    // (with the main window's context) when the refusal comes, run in each
    // frame of the main window after the main app, dropped once the window
    // is no longer wanted. None: a refused window shows nothing.
    AppCreator inside;
};

struct RunOptions {
    FrameObserver observer;
    // Frames to run before returning on its own; 0 runs until the window closes.
    int frame_limit = 0;
    // ImGui's clock in seconds; the window library's clock when empty. Tests
    // give a fixed one so that animations land on the same picture.
    std::function<double()> clock;
    std::optional<SecondWindow> second;
    // Called on the window's thread when its connection to the display
    // breaks, in place of the display library ending the process. It must end
    // the process; should it return, the process ends with exit code 1.
    std::function<void()> display_lost;
};

// Opens the window and runs it until it is closed (a close request the app
// does not cancel) or the renderer fails. The theme must already be applied
// to `ctx`.
ravlon_grund::Result<void> run(const WindowAttributes& attributes, Drawing drawing, ImGuiContext* ctx,
                               const AppCreator& creator, const RunOptions& options = {});

}  // namespace ravlon_fonster::skal
