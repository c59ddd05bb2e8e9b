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
// `key` is the window library's key code; ImGui's key map uses the same codes.
struct Key {
    int key;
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
