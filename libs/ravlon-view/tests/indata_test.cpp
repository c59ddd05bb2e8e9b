#include "ravlon_view/indata.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace in = ravlon_view::indata;
namespace proto = ravlon_proto::proto;

// Events as short texts, so a table row reads as the wire would.
std::string text(const proto::InputEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, proto::input::MouseMove>)
                return fmt::format("move {} {}", v.pos.x, v.pos.y);
            else if constexpr (std::is_same_v<T, proto::input::MouseButton>)
                return fmt::format("button {} {} {} {}", int(v.button), v.down ? "down" : "up", v.pos.x, v.pos.y);
            else if constexpr (std::is_same_v<T, proto::input::MouseScroll>)
                return fmt::format("scroll {} {}", v.dx, v.dy);
            else if constexpr (std::is_same_v<T, proto::input::Key>)
                return fmt::format("key {:02X}{} {}", v.key.scancode, v.key.extended ? "e" : "",
                                   v.key.down ? "down" : "up");
            else
                return "release-all";
        },
        e);
}

// A 100 × 50 picture drawn at (10, 20) .. (210, 120): two points per pixel.
in::FrameInput frame(std::vector<in::Event> events = {},
                     std::optional<std::pair<float, float>> pointer = std::nullopt) {
    in::FrameInput f;
    f.control_allowed = true;
    f.image = in::Rect{10, 20, 210, 120};
    f.width = 100;
    f.height = 50;
    f.focused = true;
    f.pointer = pointer;
    f.events = std::move(events);
    return f;
}

in::Modifiers ctrl() { return {false, true, false, false}; }
in::Modifiers shift() { return {true, false, false, false}; }

struct Case {
    std::string name;
    std::vector<in::FrameInput> frames;
    std::vector<std::string> sent;
};

std::vector<Case> cases() {
    std::vector<Case> t;
    t.push_back({"the right and left edges map to pixel centres",
                 {frame({}, std::pair{210.0F, 20.0F}), frame({}, std::pair{10.0F, 120.0F})},
                 {"move 0.995 0.01", "move 0.005 0.99"}});
    {
        auto one = frame({}, std::pair{110.0F, 70.0F});
        one.width = 1;
        one.height = 1;
        t.push_back({"a picture one pixel wide always gives 0.5", {one}, {"move 0.5 0.5"}});
    }
    t.push_back({"movement within one remote pixel sends nothing",
                 {frame({}, std::pair{100.0F, 50.0F}), frame({}, std::pair{101.0F, 51.0F})},
                 {"move 0.455 0.31"}});
    {
        auto empty =
            frame({in::ButtonPress{proto::PointerButton::Left, true, {}}, in::KeyPress{in::KeyCode::A, true, {}}},
                  std::pair{50.0F, 50.0F});
        empty.width = 0;
        t.push_back({"with W = 0 no pointer or click, but keys", {empty}, {"key 1E down"}});
    }
    t.push_back({"a button outside the picture sends nothing, not even a modifier",
                 {frame({in::ButtonPress{proto::PointerButton::Right, true, shift()}}, std::pair{5.0F, 5.0F})},
                 {}});
    t.push_back({"a button inside with its modifiers",
                 {frame({in::ButtonPress{proto::PointerButton::Right, true, shift()}}, std::pair{10.0F, 20.0F})},
                 {"move 0.005 0.01", "key 2A down", "button 1 down 0.005 0.01", "key 2A up"}});
    t.push_back({"wheel: 20 points round to nothing, 25 points to one step, lines clamp",
                 {frame({in::Wheel{in::WheelUnit::Points, 20, 20, {}}, in::Wheel{in::WheelUnit::Points, 0, 25, {}},
                         in::Wheel{in::WheelUnit::Lines, -1e9F, 1.5F, {}}},
                        std::pair{10.0F, 20.0F})},
                 {"move 0.005 0.01", "scroll 0 1", "scroll -32768 2"}});
    {
        auto pressed = frame({in::KeyPress{in::KeyCode::LeftControl, true, ctrl()}, in::Copy{}});
        pressed.current = ctrl();
        t.push_back({"copy while ctrl is held sends C down and up only",
                     {pressed, frame()},
                     {"key 1D down", "key 2E down", "key 2E up", "key 1D up"}});
    }
    {
        auto held = frame({in::Copy{}});
        held.current = ctrl();
        t.push_back({"copy without ctrl: ctrl down first, up when the toolkit lets go",
                     {frame({in::Copy{}})},
                     {"key 1D down", "key 2E down", "key 2E up", "key 1D up"}});
        t.push_back({"ctrl stays while the toolkit reports it", {held}, {"key 1D down", "key 2E down", "key 2E up"}});
    }
    {
        auto altgr = frame({in::KeyPress{in::KeyCode::Q, true, {false, true, true, false}}});
        altgr.right_alt_down = true;
        altgr.current = {false, true, true, false};
        t.push_back({"AltGr: alt false, altgr true before the key; only differences",
                     {altgr},
                     {"key 1D down", "key 38e down", "key 10 down"}});
    }
    {
        auto unfocused = frame();
        unfocused.focused = false;
        auto first = frame({in::KeyPress{in::KeyCode::LeftShift, true, shift()}});
        first.current = shift();
        t.push_back({"losing focus with shift held: shift up, then release-all",
                     {first, unfocused},
                     {"key 2A down", "key 2A up", "release-all"}});
        auto moved = frame({}, std::pair{10.0F, 20.0F});
        t.push_back({"losing focus after only moving: release-all, then the same move again",
                     {moved, unfocused, moved},
                     {"move 0.005 0.01", "release-all", "move 0.005 0.01"}});
        t.push_back({"an idle state sends nothing when control goes", {unfocused}, {}});
    }
    {
        auto no_control = frame({in::KeyPress{in::KeyCode::A, true, {}}}, std::pair{10.0F, 20.0F});
        no_control.control_allowed = false;
        t.push_back({"without control nothing is sent", {no_control}, {}});
    }
    t.push_back({"F13 and a key without a position send no key",
                 {frame({in::KeyPress{in::KeyCode::F13, true, {}}, in::KeyPress{in::KeyCode::Unknown, true, {}},
                         in::KeyPress{in::KeyCode::F12, true, {}}, in::KeyPress{in::KeyCode::Delete, false, {}}})},
                 {"key 58 down", "key 53e up"}});
    return t;
}

TEST(Indata, FrameScripts) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        in::Indatalage state;
        std::vector<std::string> sent;
        for (const auto& f : c.frames)
            in::run_frame(state, f, [&](const proto::InputEvent& e) { sent.push_back(text(e)); });
        EXPECT_EQ(sent, c.sent);
    }
}

TEST(Indata, ModifierChangesInTableOrder) {
    const auto changes = in::modifier_changes({true, false, true, false}, {false, true, false, true});
    std::vector<std::string> got;
    for (const auto& k : changes) got.push_back(text(proto::input::Key{k}));
    EXPECT_EQ(got, (std::vector<std::string>{"key 2A up", "key 1D down", "key 38 up", "key 38e down"}));
}

TEST(Indata, WheelStepsRoundHalvesAwayFromZero) {
    struct Row {
        in::WheelUnit unit;
        float amount;
        std::int16_t steps;
    };
    const std::vector<Row> rows = {
        {in::WheelUnit::Points, 20, 0},  {in::WheelUnit::Points, 25, 1},       {in::WheelUnit::Points, -25, -1},
        {in::WheelUnit::Lines, 0.5F, 1}, {in::WheelUnit::Lines, -0.5F, -1},    {in::WheelUnit::Lines, 0.49F, 0},
        {in::WheelUnit::Pages, 1, 3},    {in::WheelUnit::Lines, 40000, 32767}, {in::WheelUnit::Lines, -40000, -32768}};
    for (const auto& r : rows) EXPECT_EQ(in::wheel_steps(r.unit, r.amount), r.steps) << r.amount;
}

TEST(Indata, KeyTable) {
    struct Row {
        in::KeyCode key;
        std::optional<std::pair<std::uint16_t, bool>> code;
    };
    const std::vector<Row> rows = {
        {in::KeyCode::A, {{0x1E, false}}},       {in::KeyCode::Z, {{0x2C, false}}},
        {in::KeyCode::Digit0, {{0x0B, false}}},  {in::KeyCode::Digit1, {{0x02, false}}},
        {in::KeyCode::F1, {{0x3B, false}}},      {in::KeyCode::F10, {{0x44, false}}},
        {in::KeyCode::F11, {{0x57, false}}},     {in::KeyCode::Up, {{0x48, true}}},
        {in::KeyCode::PageDown, {{0x51, true}}}, {in::KeyCode::Apostrophe, {{0x28, false}}},
        {in::KeyCode::F13, std::nullopt},        {in::KeyCode::LeftShift, std::nullopt},
        {in::KeyCode::Keypad1, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(in::scancode_for_key(r.key), r.code) << static_cast<int>(r.key);
}

TEST(Indata, PixelCentre) {
    EXPECT_EQ(in::pixel_centre(0.0F, 10), 0.5F);
    EXPECT_EQ(in::pixel_centre(-3.0F, 10), 0.5F);
    EXPECT_EQ(in::pixel_centre(9.99F, 10), 9.5F);
    EXPECT_EQ(in::pixel_centre(10.0F, 10), 9.5F);
    EXPECT_EQ(in::pixel_centre(4.2F, 10), 4.5F);
}

}  // namespace
