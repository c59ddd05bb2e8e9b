#include "ravlon_view/indata.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ravlon_grund/log.hpp"

namespace ravlon_view::indata {

namespace {

constexpr const char* kTarget = "ravlon_view::indata";

struct ModifierKey {
    bool Modifiers::*flag;
    std::uint16_t scancode;
    bool extended;
};
// The fixed order in which modifiers are compared and reported.
constexpr ModifierKey kModifierKeys[] = {
    {&Modifiers::shift, 0x2A, false},
    {&Modifiers::ctrl, 0x1D, false},
    {&Modifiers::alt, 0x38, false},
    {&Modifiers::altgr, 0x38, true},
};

void send_key(const Send& send, std::uint16_t scancode, bool extended, bool down) {
    send(proto::InputEvent{proto::input::Key{proto::KeyEvent{scancode, extended, down}}});
}

// The event's own shift, ctrl and alt; AltGr is only ever the sampled key.
Modifiers event_modifiers(const Modifiers& m) { return {m.shift, m.ctrl, m.alt, false}; }

// Where the pointer falls on the picture, if it is over it.
std::optional<proto::NormalizedPoint> pointer_position(const FrameInput& f) {
    if (!f.pointer || !f.image || f.width < 1 || f.height < 1) return std::nullopt;
    const Rect& r = *f.image;
    const auto [px, py] = *f.pointer;
    const float w = r.right - r.left, h = r.bottom - r.top;
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    if (!(px >= r.left && px <= r.right && py >= r.top && py <= r.bottom)) return std::nullopt;
    const float nx = std::clamp((px - r.left) / w, 0.0F, 1.0F);
    const float ny = std::clamp((py - r.top) / h, 0.0F, 1.0F);
    const auto W = static_cast<float>(f.width), H = static_cast<float>(f.height);
    return proto::NormalizedPoint{std::clamp(pixel_centre(nx * W, f.width) / W, 0.0F, 1.0F),
                                  std::clamp(pixel_centre(ny * H, f.height) / H, 0.0F, 1.0F)};
}

void handle_event(Indatalage& state, const Event& event, std::optional<proto::NormalizedPoint> at, const Send& send) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Copy>) {
                send_shortcut(state, 'C', send);
            } else if constexpr (std::is_same_v<T, Cut>) {
                send_shortcut(state, 'X', send);
            } else if constexpr (std::is_same_v<T, Paste>) {
                send_shortcut(state, 'V', send);  // the pasted text itself is never sent
            } else if constexpr (std::is_same_v<T, KeyPress>) {
                set_modifiers(state, event_modifiers(e.mods), send);
                if (static_cast<int>(e.key) < 0) return;
                auto code = scancode_for_key(e.key);
                if (!code) {
                    LOG_DEBUG(kTarget, "ingen scancode för tangenten",
                              ravlon_grund::log::field("key", static_cast<int>(e.key)));
                    return;
                }
                send_key(send, code->first, code->second, e.down);
            } else if constexpr (std::is_same_v<T, ButtonPress>) {
                if (!at) return;
                set_modifiers(state, event_modifiers(e.mods), send);
                send(proto::InputEvent{proto::input::MouseButton{e.button, e.down, *at}});
            } else {
                if (!at) return;
                set_modifiers(state, event_modifiers(e.mods), send);
                const std::int16_t dx = wheel_steps(e.unit, e.dx), dy = wheel_steps(e.unit, e.dy);
                if (dx == 0 && dy == 0) return;
                send(proto::InputEvent{proto::input::MouseScroll{dx, dy, *at}});
            }
        },
        event);
}

}  // namespace

bool is_active(const Indatalage& s) {
    return s.held.shift || s.held.ctrl || s.held.alt || s.held.altgr || s.pointer_sent;
}

void release_all(Indatalage& state, const Send& send) {
    for (const auto& m : kModifierKeys)
        if (state.held.*m.flag) send_key(send, m.scancode, m.extended, false);
    state.held = {};
    send(proto::InputEvent{proto::input::ReleaseAll{}});
    state.pointer_sent = false;
}

std::vector<proto::KeyEvent> modifier_changes(const Modifiers& before, const Modifiers& after) {
    std::vector<proto::KeyEvent> out;
    for (const auto& m : kModifierKeys)
        if (before.*m.flag != after.*m.flag) out.push_back({m.scancode, m.extended, after.*m.flag});
    return out;
}

void set_modifiers(Indatalage& state, Modifiers wanted, const Send& send) {
    if (state.altgr_down) {
        wanted.alt = false;
        wanted.altgr = true;
    }
    for (const auto& k : modifier_changes(state.held, wanted)) send(proto::InputEvent{proto::input::Key{k}});
    state.held = wanted;
}

void send_shortcut(Indatalage& state, char letter, const Send& send) {
    Modifiers with_ctrl = state.held;
    with_ctrl.ctrl = true;
    set_modifiers(state, with_ctrl, send);
    const std::uint16_t code = letter == 'C' ? 0x2E : letter == 'X' ? 0x2D : 0x2F;
    send_key(send, code, false, true);
    send_key(send, code, false, false);
}

std::optional<std::pair<std::uint16_t, bool>> scancode_for_key(KeyCode key) {
    using P = std::pair<std::uint16_t, bool>;
    static constexpr std::uint16_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                   0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                   0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    static constexpr std::uint16_t kDigits[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    // How far `key` is into the run of codes from `first` to `last`; none outside it.
    const auto offset = [key](KeyCode first, KeyCode last) -> std::optional<int> {
        if (key < first || key > last) return std::nullopt;
        return static_cast<int>(key) - static_cast<int>(first);
    };
    if (const auto n = offset(KeyCode::A, KeyCode::Z)) return P{kLetters[*n], false};
    if (const auto n = offset(KeyCode::Digit0, KeyCode::Digit9)) return P{kDigits[*n], false};
    if (const auto n = offset(KeyCode::F1, KeyCode::F10)) return P{static_cast<std::uint16_t>(0x3B + *n), false};
    switch (key) {
        case KeyCode::Down: return P{0x50, true};
        case KeyCode::Left: return P{0x4B, true};
        case KeyCode::Right: return P{0x4D, true};
        case KeyCode::Up: return P{0x48, true};
        case KeyCode::Escape: return P{0x01, false};
        case KeyCode::Tab: return P{0x0F, false};
        case KeyCode::Backspace: return P{0x0E, false};
        case KeyCode::Enter: return P{0x1C, false};
        case KeyCode::Space: return P{0x39, false};
        case KeyCode::Insert: return P{0x52, true};
        case KeyCode::Delete: return P{0x53, true};
        case KeyCode::Home: return P{0x47, true};
        case KeyCode::End: return P{0x4F, true};
        case KeyCode::PageUp: return P{0x49, true};
        case KeyCode::PageDown: return P{0x51, true};
        case KeyCode::Comma: return P{0x33, false};
        case KeyCode::Backslash: return P{0x2B, false};
        case KeyCode::Slash: return P{0x35, false};
        case KeyCode::LeftBracket: return P{0x1A, false};
        case KeyCode::RightBracket: return P{0x1B, false};
        case KeyCode::GraveAccent: return P{0x29, false};
        case KeyCode::Minus: return P{0x0C, false};
        case KeyCode::Period: return P{0x34, false};
        case KeyCode::Equal: return P{0x0D, false};
        case KeyCode::Semicolon: return P{0x27, false};
        case KeyCode::Apostrophe: return P{0x28, false};
        case KeyCode::F11: return P{0x57, false};
        case KeyCode::F12: return P{0x58, false};
        default: return std::nullopt;
    }
}

std::int16_t wheel_steps(WheelUnit unit, float amount) {
    double steps = unit == WheelUnit::Points ? amount / 50.0 : unit == WheelUnit::Pages ? amount * 3.0 : amount;
    if (std::isnan(steps)) return 0;
    steps = std::round(steps);  // halves away from zero
    return static_cast<std::int16_t>(std::clamp(steps, -32768.0, 32767.0));
}

float pixel_centre(float v, std::uint32_t n) {
    const float top = static_cast<float>(n) - 0.5F;
    return std::min(std::max(std::floor(v) + 0.5F, 0.5F), top);
}

void run_frame(Indatalage& state, const FrameInput& f, const Send& send) {
    if (!f.control_allowed || !f.image || !f.focused) {
        if (is_active(state)) release_all(state, send);
        return;
    }
    state.altgr_down = f.right_alt_down;
    const auto at = pointer_position(f);
    if (at && !(state.pointer_sent && state.last_pos.x == at->x && state.last_pos.y == at->y)) {
        state.last_pos = *at;
        state.pointer_sent = true;
        send(proto::InputEvent{proto::input::MouseMove{*at}});
    }
    for (const auto& e : f.events) handle_event(state, e, at, send);
    const Modifiers wanted{state.held.shift && f.current.shift, state.held.ctrl && f.current.ctrl,
                           state.held.alt && f.current.alt, state.altgr_down};
    if (wanted != state.held) set_modifiers(state, wanted, send);
}

}  // namespace ravlon_view::indata
