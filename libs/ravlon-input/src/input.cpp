/*
 * Turns the technician's events into Windows-form records and those into XTest actions.
 * filter_and_inject applies the protected-window rules, then inject_event builds the records and
 * updates the pressed sets, and the filter's send hands them to send_input. send_input maps each
 * record to actions over the desktop's bounding box and counts how many records were fully
 * performed. The four sets in InputFilter are the state shared by these steps: a press that was
 * swallowed makes its release be swallowed too, and ReleaseAll empties all four.
 */
#include "ravlon_input/input.hpp"

#include "ravlon_grund/besok.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_input/pekare.hpp"
#include "ravlon_input/skydd.hpp"
#include "ravlon_input/tangenter.hpp"
#include "trad_anslutning.hpp"

namespace ravlon_input::input {
namespace {

using ravlon_plattform::inmatning::Action;
using ravlon_plattform::inmatning::Area;
namespace in = ravlon_proto::proto::input;

constexpr std::string_view kTarget = "ravlon_input";
// Every positioned mouse record carries move, virtual-desk and absolute together, so its x and y
// are read on the 0..65535 scale over all monitors.
constexpr std::uint32_t kMoveAbsolute = kMove | kVirtualDesk | kAbsolute;      // 0xC001
constexpr std::uint32_t kWheelAbsolute = kWheel | kVirtualDesk | kAbsolute;    // 0xC800
constexpr std::uint32_t kHWheelAbsolute = kHWheel | kVirtualDesk | kAbsolute;  // 0xD000

struct ButtonFlags {
    std::uint32_t down;
    std::uint32_t up;
    std::uint32_t data;
};

// Back and Forward share the X flags and differ only in data (1 or 2), which later picks X button
// 8 or 9; a value outside the switch gets no flags at all.
ButtonFlags flags_of(PointerButton b) {
    switch (b) {
        case PointerButton::Left: return {kLeftDown, kLeftUp, 0};
        case PointerButton::Right: return {kRightDown, kRightUp, 0};
        case PointerButton::Middle: return {kMiddleDown, kMiddleUp, 0};
        case PointerButton::Back: return {kXDown, kXUp, 1};
        case PointerButton::Forward: return {kXDown, kXUp, 2};
    }
    return {0, 0, 0};
}

MouseRecord at(ravlon_proto::proto::NormalizedPoint pos, std::uint32_t data, std::uint32_t flags) {
    const auto [x, y] = ravlon_proto::proto::normalized_point_to_u16(pos);
    return {x, y, data, flags};
}

// Notches times 120, stored as two's complement: -2 notches gives -240, kept as 0xFFFFFF10.
std::uint32_t wheel_data(std::int16_t notches) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(notches) * kWheelDelta);
}

std::string_view button_name(PointerButton b) {
    return ravlon_proto::proto::variant_names(b)[static_cast<std::size_t>(b)];
}

InjectResult send_records(InputFilter& filter, const InputEvent& event) {
    const std::vector<InputRecord> records = inject_event(filter, event);
    // With no send function the whole event counts as failed, none of records.size() sent;
    // inject_event has already updated the pressed sets by then.
    if (!filter.send) return tl::unexpected(InputError{0, static_cast<std::uint32_t>(records.size())});
    return filter.send(records);
}

// Keys that pass when typing into a protected window is not allowed: the
// modifiers (so a shortcut can be held across the switch away from it) and
// Alt+Tab, which leaves it.
bool passes_key_block(const InputFilter& filter, const ravlon_proto::proto::KeyEvent& k) {
    // Scan-code set 1: 0x1D and 0x38 (Ctrl, Alt) pass with or without E0; 0x2A and 0x36 (Shift)
    // only without it; 0x5B and 0x5C (Windows keys) only with it.
    switch (k.scancode) {
        case 0x1D:
        case 0x38: return true;
        case 0x2A:
        case 0x36: return !k.extended;
        case 0x5B:
        case 0x5C: return k.extended;
        case 0x0F:
            // Tab passes only while either Alt is in pressed_keys; Alt always passes the block, so
            // a held Alt is always recorded there.
            return !k.extended &&
                   (filter.pressed_keys.contains({0x38, false}) || filter.pressed_keys.contains({0x38, true}));
        default: return false;
    }
}

void add_button(InputFilter& filter, const in::MouseButton& e, std::vector<InputRecord>& out) {
    const ButtonFlags b = flags_of(e.button);
    // The press or release carries the event's position with the move flag, so it lands where the
    // technician aimed even without a separate move before it.
    out.push_back(at(e.pos, b.data, kMoveAbsolute | (e.down ? b.down : b.up)));
    if (e.down)
        filter.pressed_buttons.insert(e.button);
    else
        filter.pressed_buttons.erase(e.button);
}

void add_key(InputFilter& filter, const ravlon_proto::proto::KeyEvent& k, std::vector<InputRecord>& out) {
    // Always sent by scancode; the E0 prefix becomes the extended flag and a release adds the
    // key-up flag.
    out.push_back(KeyRecord{k.scancode, kKeyScancode | (k.extended ? kKeyExtended : 0u) | (k.down ? 0u : kKeyUp)});
    if (k.down)
        filter.pressed_keys.insert({k.scancode, k.extended});
    else
        filter.pressed_keys.erase({k.scancode, k.extended});
}

void add_release_all(InputFilter& filter, std::vector<InputRecord>& out) {
    for (const auto& [scancode, extended] : filter.pressed_keys)
        out.push_back(KeyRecord{scancode, kKeyScancode | (extended ? kKeyExtended : 0u) | kKeyUp});
    for (PointerButton b : filter.pressed_buttons) {
        const ButtonFlags f = flags_of(b);
        // Button releases carry no move flag, so actions_of emits no motion and they happen
        // wherever the pointer is; the zero coordinates are ignored.
        out.push_back(MouseRecord{0, 0, f.data, f.up});
    }
    // Cleared only after the records are built, so the loops above see every held key and button.
    filter.pressed_keys.clear();
    filter.pressed_buttons.clear();
}

InjectResult filter_button(InputFilter& filter, const InputEvent& event, const in::MouseButton& b) {
    if (!b.down) {
        // A release whose press was swallowed is swallowed too, keeping press and release paired;
        // any other release passes even over a protected window, so nothing stays held.
        if (filter.blocked_buttons.erase(b.button) > 0) return {};
        return send_records(filter, event);
    }
    // The move comes first, so that the test sees the window the click aims at.
    const InputEvent move = in::MouseMove{b.pos};
    // If the move fails its error is returned and the click is never tested or sent.
    if (auto moved = send_records(filter, move); !moved) return moved;
    if (filter.click_test && filter.click_test()) {
        LOG_DEBUG(kTarget, "klick på ett skyddat fönster stoppat",
                  ravlon_grund::log::field("button", button_name(b.button)));
        // Remembered so that the matching release is swallowed as well.
        filter.blocked_buttons.insert(b.button);
        return {};
    }
    return send_records(filter, event);
}

InjectResult filter_key(InputFilter& filter, const InputEvent& event, const ravlon_proto::proto::KeyEvent& k) {
    const KeyId id{k.scancode, k.extended};
    if (!k.down) {
        // Same pairing as for buttons: only releases of swallowed presses are dropped.
        if (filter.blocked_keys.erase(id) > 0) return {};
        return send_records(filter, event);
    }
    // key_test runs before passes_key_block and only for presses; with no key_test set, every key
    // passes.
    if (filter.key_test && filter.key_test() && !passes_key_block(filter, k)) {
        filter.blocked_keys.insert(id);
        return {};
    }
    return send_records(filter, event);
}

void add_button_actions(const MouseRecord& m, std::vector<Action>& out) {
    const auto press = [&](std::uint32_t button, bool down) {
        out.push_back({Action::Kind::Button, 0, 0, button, down});
    };
    if (m.flags & kLeftDown) press(1, true);
    if (m.flags & kLeftUp) press(1, false);
    if (m.flags & kRightDown) press(3, true);
    if (m.flags & kRightUp) press(3, false);
    if (m.flags & kMiddleDown) press(2, true);
    if (m.flags & kMiddleUp) press(2, false);
    // Any data other than 1 selects button 9.
    const std::uint32_t extra = m.data == 1 ? 8 : 9;
    if (m.flags & kXDown) press(extra, true);
    if (m.flags & kXUp) press(extra, false);
}

// One press and release per notch: X wheels are buttons.
void add_wheel_actions(std::uint32_t data, std::uint32_t forward, std::uint32_t back, std::vector<Action>& out) {
    const std::int32_t amount = static_cast<std::int32_t>(data);
    const std::uint32_t button = amount > 0 ? forward : back;
    // Integer division drops partial notches: data 0xFFFFFF10 reads as -240, picks the back button
    // and gives 2 press and release pairs, while 60 gives none.
    for (std::int32_t n = (amount < 0 ? -amount : amount) / kWheelDelta; n > 0; --n) {
        out.push_back({Action::Kind::Button, 0, 0, button, true});
        out.push_back({Action::Kind::Button, 0, 0, button, false});
    }
}

}  // namespace

std::string InputError::display() const {
    return fmt::format("Windows tog inte emot indata ({} av {}); en ruta med högre behörighet har troligen fokus", sent,
                       expected);
}

void set_dpi_awareness() {}

InputFilter new_input_filter() {
    InputFilter f;
    // The lambdas call the thread's own DISPLAY connection each time, not one captured here.
    f.click_test = [] { return click_blocked(); };
    f.key_test = [] { return key_blocked(); };
    f.send = [](std::span<const InputRecord> records) { return send_input(records); };
    return f;
}

InputFilter new_input_filter(ravlon_plattform::inmatning::Injector& injector,
                             ravlon_plattform::fonstertrad::WindowTree& tree) {
    InputFilter f;
    // Captures by reference, so injector and tree must outlive the filter and any copy of it.
    f.click_test = [&tree] { return click_blocked(tree); };
    f.key_test = [&tree] { return key_blocked(tree); };
    f.send = [&injector](std::span<const InputRecord> records) { return send_input(injector, records); };
    return f;
}

std::vector<InputRecord> inject_event(InputFilter& filter, const InputEvent& event) {
    std::vector<InputRecord> out;
    // Every kind by name: a new kind must say what it does before it builds.
    std::visit(ravlon_grund::Overloaded{
                   [&](const in::MouseMove& e) { out.push_back(at(e.pos, 0, kMoveAbsolute)); },
                   [&](const in::MouseButton& e) { add_button(filter, e, out); },
                   [&](const in::MouseScroll& e) {
                       // Each axis gets its own record and a zero axis gets none, so a scroll of
                       // 0,0 yields no records, which send_input counts as success.
                       if (e.dy != 0) out.push_back(at(e.pos, wheel_data(e.dy), kWheelAbsolute));
                       if (e.dx != 0) out.push_back(at(e.pos, wheel_data(e.dx), kHWheelAbsolute));
                   },
                   [&](const in::Key& e) { add_key(filter, e.key, out); },
                   [&](const in::ReleaseAll&) { add_release_all(filter, out); },
               },
               event);
    return out;
}

InjectResult filter_and_inject(InputFilter& filter, const InputEvent& event) {
    return std::visit(ravlon_grund::Overloaded{
                          [&](const in::MouseButton& b) { return filter_button(filter, event, b); },
                          [&](const in::Key& k) { return filter_key(filter, event, k.key); },
                          [&](const in::ReleaseAll&) {
                              // Pending swallowed releases are forgotten, since after everything
                              // is released a later release of a fresh press must not be dropped.
                              filter.blocked_buttons.clear();
                              filter.blocked_keys.clear();
                              return send_records(filter, event);
                          },
                          [&](const in::MouseMove&) { return send_records(filter, event); },
                          [&](const in::MouseScroll&) { return send_records(filter, event); },
                      },
                      event);
}

std::optional<std::vector<Action>> actions_of(const InputRecord& record, const Area& desktop) {
    std::vector<Action> out;
    if (const auto* k = std::get_if<KeyRecord>(&record)) {
        const auto code = tangenter::x_keycode(k->scancode, (k->flags & kKeyExtended) != 0);
        // A key without an X keycode makes the whole record unsendable, not just skipped.
        if (!code) return std::nullopt;
        out.push_back({Action::Kind::Key, 0, 0, *code, (k->flags & kKeyUp) == 0});
        return out;
    }
    const auto& m = std::get<MouseRecord>(record);
    if (m.flags & kMove) {
        // x and y hold the 0..65535 scale, so the cast to 16 bits keeps them unchanged before they
        // are scaled to a root pixel.
        const auto p = pekare::to_pixel(static_cast<std::uint16_t>(m.x), static_cast<std::uint16_t>(m.y), desktop);
        out.push_back({Action::Kind::Motion, p.x, p.y, 0, false});
    }
    add_button_actions(m, out);
    // Vertical: 4 turns forward (up), 5 back; horizontal: 7 right, 6 left.
    if (m.flags & kWheel) add_wheel_actions(m.data, 4, 5, out);
    if (m.flags & kHWheel) add_wheel_actions(m.data, 7, 6, out);
    return out;
}

InjectResult send_input(ravlon_plattform::inmatning::Injector& injector, std::span<const InputRecord> records) {
    // Nothing to send counts as success, with no server round trip.
    if (records.empty()) return {};
    const auto expected = static_cast<std::uint32_t>(records.size());
    // The monitors cost a round trip to the server: only a move needs them.
    const bool moves = std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
        const auto* m = std::get_if<MouseRecord>(&r);
        return m != nullptr && (m->flags & kMove) != 0;
    });
    // Without a move the empty Area is never read, since only the motion branch of actions_of uses
    // the desktop.
    const Area desktop = moves ? pekare::desktop_of(injector.monitors(), injector.screen()) : Area{};
    // The actions of every record that can be sent, up to the first that cannot.
    std::vector<Action> actions;
    std::vector<std::size_t> ends;  // actions.size() after each record
    for (const InputRecord& r : records) {
        auto a = actions_of(r, desktop);
        // Records after the first unsendable one are not sent even if they could be; they count as
        // not sent below.
        if (!a) break;
        actions.insert(actions.end(), a->begin(), a->end());
        ends.push_back(actions.size());
    }
    // perform reports how many actions went out; a record counts as sent only when all its actions
    // did. Records giving 1, 2 and 2 actions have ends 1, 3, 5; done = 4 gives sent = 2 of 3.
    const std::size_t done = actions.empty() ? 0 : injector.perform(actions);
    const auto sent = static_cast<std::uint32_t>(
        std::count_if(ends.begin(), ends.end(), [done](std::size_t end) { return end <= done; }));
    if (sent < expected) return tl::unexpected(InputError{sent, expected});
    return {};
}

InjectResult send_input(std::span<const InputRecord> records) {
    if (records.empty()) return {};
    auto* injector = thread_injector();
    // Without a connection for this thread, every record counts as not sent.
    if (injector == nullptr) return tl::unexpected(InputError{0, static_cast<std::uint32_t>(records.size())});
    return send_input(*injector, records);
}

ReleasingFilter::ReleasingFilter(InputFilter filter, std::string_view target)
    : filter_(std::move(filter)), target_(target) {}

// Runs on every destruction, so an aborted input task still releases what its filter holds.
ReleasingFilter::~ReleasingFilter() { release_all(); }

void ReleasingFilter::release_all() {
    const InputEvent all = in::ReleaseAll{};
    // A failed release is only logged under the owner's target; nothing is retried.
    if (auto r = filter_and_inject(filter_, all); !r)
        LOG_WARN(target_, "kunde inte släppa nedtryckta tangenter", ravlon_grund::log::field("err", r.error()));
}

}  // namespace ravlon_input::input
