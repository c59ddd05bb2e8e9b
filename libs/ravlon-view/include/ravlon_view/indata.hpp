#pragma once
// Namespace ravlon_view::indata: the customer's mouse and keys over the
// technician's picture, turned into input events for the technician. It
// remembers which modifiers it has reported down and reports every change
// itself, and lets go of everything when the customer can no longer steer,
// so that no key stays held on the technician's computer.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ravlon_fonster/indata.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_view::indata {

namespace proto = ravlon_proto::proto;
using ravlon_fonster::indata::KeyCode;

struct Modifiers {
    bool shift = false, ctrl = false, alt = false, altgr = false;
    bool operator==(const Modifiers&) const = default;
};

struct Indatalage {
    bool pointer_sent = false;
    proto::NormalizedPoint last_pos{};
    Modifiers held;
    bool altgr_down = false;  // the right Alt key, sampled at the start of the frame
};

using Send = std::function<void(const proto::InputEvent&)>;

bool is_active(const Indatalage& state);
// Key-ups for the held modifiers in table order, then ReleaseAll.
void release_all(Indatalage& state, const Send& send);
// One key event per modifier whose state differs, in the order shift, ctrl, alt, altgr.
std::vector<proto::KeyEvent> modifier_changes(const Modifiers& before, const Modifiers& after);
void set_modifiers(Indatalage& state, Modifiers wanted, const Send& send);
// Ctrl (unless held), then the letter down and up. `letter` is 'C', 'X' or 'V'.
void send_shortcut(Indatalage& state, char letter, const Send& send);

// The set-1 make code of a physical key, and whether it is an E0 key.
std::optional<std::pair<std::uint16_t, bool>> scancode_for_key(KeyCode key);

enum class WheelUnit : std::uint8_t { Points, Lines, Pages };
std::int16_t wheel_steps(WheelUnit unit, float amount);

// The centre of the pixel that v falls in, kept inside 0.5 … n − 0.5.
float pixel_centre(float v, std::uint32_t n);

// ---------------------------------------------------------------- one frame

struct Rect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

struct KeyPress {
    KeyCode key = KeyCode::Unknown;
    bool down = true;
    Modifiers mods;  // shift, ctrl, alt as the event gives them
};
struct ButtonPress {
    proto::PointerButton button = proto::PointerButton::Left;
    bool down = true;
    Modifiers mods;
};
struct Wheel {
    WheelUnit unit = WheelUnit::Lines;
    float dx = 0, dy = 0;  // dy > 0: away from the user; dx > 0: to the right
    Modifiers mods;
};
struct Copy {};
struct Cut {};
struct Paste {};
using Event = std::variant<KeyPress, ButtonPress, Wheel, Copy, Cut, Paste>;

struct FrameInput {
    bool control_allowed = false;
    std::optional<Rect> image;            // where the picture is drawn; none: no picture
    std::uint32_t width = 0, height = 0;  // the picture in pixels
    bool focused = false;
    bool right_alt_down = false;
    std::optional<std::pair<float, float>> pointer;
    std::vector<Event> events;  // in their order
    Modifiers current;          // the toolkit's shift, ctrl and alt at the end of the frame
};

// The input work of one frame of the view.
void run_frame(Indatalage& state, const FrameInput& frame, const Send& send);

}  // namespace ravlon_view::indata
