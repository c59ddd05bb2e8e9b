#pragma once
// Namespace ravlon_fonster::indata. The window's input as one ordered list of
// events. ImGui 1.86 reads input as state once per frame, so a press and its
// release in the same frame would vanish: a frame takes events only up to the
// first one that changes a button or key it already changed, and the rest wait
// for the next frame.

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include <imgui.h>

namespace ravlon_fonster::indata {

struct PointerMoved {
    float x, y;
};
struct PointerLeft {};
struct Button {
    int button;  // 0 left, 1 right, 2 middle
    bool down;
};
struct Scroll {
    float dx, dy;
};

// The window library's key codes: a physical key, named by its place on a US
// keyboard. ImGui's KeysDown and key map are indexed by these codes. Keys
// without a name here come with their code all the same.
enum class KeyCode : int {
    Unknown = -1,
    Space = 32,
    Apostrophe = 39,
    Comma = 44,
    Minus,
    Period,
    Slash,
    Digit0 = 48,
    Digit1,
    Digit2,
    Digit3,
    Digit4,
    Digit5,
    Digit6,
    Digit7,
    Digit8,
    Digit9,
    Semicolon = 59,
    Equal = 61,
    A = 65,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    LeftBracket,
    Backslash,
    RightBracket,
    GraveAccent = 96,
    Escape = 256,
    Enter,
    Tab,
    Backspace,
    Insert,
    Delete,
    Right,
    Left,
    Down,
    Up,
    PageUp,
    PageDown,
    Home,
    End,
    F1 = 290,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    Keypad1 = 321,
    LeftShift = 340,
    LeftControl,
    LeftAlt,
    LeftSuper,
    RightShift,
    RightControl,
    RightAlt,
};

// Whether ImGui has `key` down in this frame; false for a code it does not keep.
bool is_down(const ImGuiIO& io, KeyCode key);

struct Key {
    KeyCode key;
    bool down;
    bool ctrl = false, shift = false, alt = false, super = false;
};
struct Character {
    unsigned codepoint;
};
struct Focus {
    bool focused;
};
struct FilesDropped {
    std::vector<std::string> paths;
};
struct CloseRequested {};

using Event =
    std::variant<PointerMoved, PointerLeft, Button, Scroll, Key, Character, Focus, FilesDropped, CloseRequested>;

// What a frame took from the list besides ImGui's input.
struct FrameInput {
    std::vector<std::string> dropped_files;
    bool close_requested = false;
};

// Feeds events from the front of `events` into `io` and `frame`; returns true
// when events are left for the next frame.
bool take_frame_events(std::deque<Event>& events, ImGuiIO& io, FrameInput& frame);

// Sets ImGui's key map to the window library's key codes.
void map_keys(ImGuiIO& io);

}  // namespace ravlon_fonster::indata
