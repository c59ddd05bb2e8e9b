/*
 * Tests the guest input path. inject_event turns events into records and tracks pressed keys and
 * buttons. filter_and_inject asks click and key tests, swallows blocked presses together with
 * their releases, and lets modifiers and Alt+Tab through. ReleasingFilter releases what it holds
 * when it goes away. send_input turns records into injector actions on the combined desktop.
 * Recorder and FakeInjector stand in for the tests and the display.
 */
#include "ravlon_input/input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <ostream>
#include <vector>

#include "ravlon_grund/log.hpp"

namespace {

namespace input = ravlon_input::input;
namespace in = ravlon_proto::proto::input;
using input::InputEvent;
using input::InputRecord;
using input::KeyRecord;
using input::MouseRecord;
using ravlon_proto::proto::NormalizedPoint;
using ravlon_proto::proto::PointerButton;

constexpr NormalizedPoint kAt{0.5f, 0.25f};  // 32768, 16384
// Records carry the normalized point scaled by 65536: 0.5 gives 32768 and 0.25 gives 16384.
constexpr std::int32_t kX = 32768;
constexpr std::int32_t kY = 16384;

InputEvent move() { return in::MouseMove{kAt}; }
InputEvent button(PointerButton b, bool down) { return in::MouseButton{b, down, kAt}; }
InputEvent scroll(std::int16_t dx, std::int16_t dy) { return in::MouseScroll{dx, dy, kAt}; }
InputEvent key(std::uint16_t scancode, bool extended, bool down) { return in::Key{{scancode, extended, down}}; }
InputEvent release_all() { return in::ReleaseAll{}; }

// The wheel field is unsigned, so negative amounts are compared as their two's-complement bits;
// for example, neg(-240) is 0xFFFFFF10.
std::uint32_t neg(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// ------------------------------------------------------------------ records

struct RecordCase {
    const char* name;
    std::vector<InputEvent> before;  // pressed first
    InputEvent event;
    std::vector<InputRecord> expected;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Back and Forward put 1 and 2 into the third field. Each scroll notch is 120, so scroll(0, -2)
// gives -240. A scroll on both axes gives the vertical record first, and a scroll of zero gives
// nothing. Release all sends held keys first, then held buttons at 0,0, and skips anything already
// released.
const RecordCase kRecords[] = {
    {"move", {}, move(), {MouseRecord{kX, kY, 0, 0xC001}}},
    {"left press", {}, button(PointerButton::Left, true), {MouseRecord{kX, kY, 0, 0xC003}}},
    {"left release", {}, button(PointerButton::Left, false), {MouseRecord{kX, kY, 0, 0xC005}}},
    {"right press", {}, button(PointerButton::Right, true), {MouseRecord{kX, kY, 0, 0xC009}}},
    {"right release", {}, button(PointerButton::Right, false), {MouseRecord{kX, kY, 0, 0xC011}}},
    {"middle press", {}, button(PointerButton::Middle, true), {MouseRecord{kX, kY, 0, 0xC021}}},
    {"middle release", {}, button(PointerButton::Middle, false), {MouseRecord{kX, kY, 0, 0xC041}}},
    {"back press", {}, button(PointerButton::Back, true), {MouseRecord{kX, kY, 1, 0xC081}}},
    {"forward release", {}, button(PointerButton::Forward, false), {MouseRecord{kX, kY, 2, 0xC101}}},
    {"scroll two notches back", {}, scroll(0, -2), {MouseRecord{kX, kY, neg(-240), 0xC800}}},
    {"scroll both ways: vertical first",
     {},
     scroll(1, 1),
     {MouseRecord{kX, kY, 120, 0xC800}, MouseRecord{kX, kY, 120, 0xD000}}},
    {"scroll left three", {}, scroll(-3, 0), {MouseRecord{kX, kY, neg(-360), 0xD000}}},
    {"scroll of nothing", {}, scroll(0, 0), {}},
    {"key press", {}, key(0x1E, false, true), {KeyRecord{0x1E, 0x0008}}},
    {"extended key release", {}, key(0x48, true, false), {KeyRecord{0x48, 0x000B}}},
    {"release all with nothing pressed", {}, release_all(), {}},
    {"release all: keys first, then buttons at 0,0",
     {key(0x1D, false, true), button(PointerButton::Left, true), key(0x38, true, true),
      button(PointerButton::Back, true)},
     release_all(),
     {KeyRecord{0x1D, 0x000A}, KeyRecord{0x38, 0x000B}, MouseRecord{0, 0, 0, 0x0004}, MouseRecord{0, 0, 1, 0x0100}}},
    {"release all skips what was released",
     {key(0x1E, false, true), key(0x1E, false, false), button(PointerButton::Right, true),
      button(PointerButton::Right, false)},
     release_all(),
     {}},
};

class InjectEvent : public ::testing::TestWithParam<RecordCase> {};

TEST_P(InjectEvent, GivesTheRecords) {
    const auto& c = GetParam();
    input::InputFilter filter;
    // The before events only fill the pressed sets. Only the records of the last event are
    // compared.
    for (const auto& e : c.before) input::inject_event(filter, e);
    EXPECT_EQ(input::inject_event(filter, c.event), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, InjectEvent, ::testing::ValuesIn(kRecords));

// After release all both sets are empty, so a second release all sends nothing.
TEST(InjectEvent, ReleaseAllEmptiesThePressedSets) {
    input::InputFilter filter;
    input::inject_event(filter, key(0x2A, false, true));
    input::inject_event(filter, button(PointerButton::Middle, true));
    input::inject_event(filter, release_all());
    EXPECT_TRUE(filter.pressed_keys.empty());
    EXPECT_TRUE(filter.pressed_buttons.empty());
    EXPECT_TRUE(input::inject_event(filter, release_all()).empty());
}

// ------------------------------------------------------------------- filter

// A filter whose tests answer from the test and whose records are kept.
struct Recorder {
    Recorder() = default;
    // The tests read these fields at each call, so a test may change an answer partway through a
    // sequence.
    Recorder(bool click, bool keys) : click_blocked(click), key_blocked(keys) {}

    bool click_blocked = false;
    bool key_blocked = false;
    std::vector<InputRecord> sent;
    int sends = 0;

    input::InputFilter filter() {
        input::InputFilter f;
        // The lambdas capture this, so the Recorder must outlive the filter and stay in place.
        f.click_test = [this] { return click_blocked; };
        f.key_test = [this] { return key_blocked; };
        f.send = [this](std::span<const InputRecord> r) -> input::InjectResult {
            ++sends;
            sent.insert(sent.end(), r.begin(), r.end());
            return {};
        };
        return f;
    }
};

struct FilterCase {
    const char* name;
    bool click_blocked;
    bool key_blocked;
    std::vector<InputEvent> events;
    std::vector<InputRecord> expected;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// The move record every injected click begins with.
const MouseRecord kMove{kX, kY, 0, 0xC001};

// A blocked press is sent only as its move, and its release is swallowed. A release whose press
// was never blocked passes, and release all forgets a blocked press. Moves and scrolls are never
// tested. With keys blocked, Tab passes only while either Alt is held, and both Ctrl keys and both
// Shift keys pass. The extended 0x2A is swallowed, and the Windows keys pass only when extended.
const FilterCase kFilter[] = {
    {"an allowed click moves, then presses",
     false,
     false,
     {button(PointerButton::Left, true)},
     {kMove, MouseRecord{kX, kY, 0, 0xC003}}},
    {"a blocked press only moves", true, false, {button(PointerButton::Right, true)}, {kMove}},
    {"and its release is swallowed",
     true,
     false,
     {button(PointerButton::Right, true), button(PointerButton::Right, false)},
     {kMove}},
    {"a release whose press was not blocked goes through",
     true,
     false,
     {button(PointerButton::Left, false)},
     {MouseRecord{kX, kY, 0, 0xC005}}},
    {"release all forgets the blocked press",
     true,
     false,
     {button(PointerButton::Left, true), release_all(), button(PointerButton::Left, false)},
     {kMove, MouseRecord{kX, kY, 0, 0xC005}}},
    {"moves and scrolls are never tested",
     true,
     true,
     {move(), scroll(0, 1)},
     {kMove, MouseRecord{kX, kY, 120, 0xC800}}},
    {"keys pass when the key test allows", false, false, {key(0x1E, false, true)}, {KeyRecord{0x1E, 0x0008}}},
    {"a letter is swallowed, and its release", true, true, {key(0x1E, false, true), key(0x1E, false, false)}, {}},
    {"Alt then Tab both pass",
     false,
     true,
     {key(0x38, false, true), key(0x0F, false, true)},
     {KeyRecord{0x38, 0x0008}, KeyRecord{0x0F, 0x0008}}},
    {"AltGr also lets Tab pass",
     false,
     true,
     {key(0x38, true, true), key(0x0F, false, true)},
     {KeyRecord{0x38, 0x0009}, KeyRecord{0x0F, 0x0008}}},
    {"Tab alone is swallowed, and its release", false, true, {key(0x0F, false, true), key(0x0F, false, false)}, {}},
    {"Tab after Alt was let go is swallowed",
     false,
     true,
     {key(0x38, false, true), key(0x38, false, false), key(0x0F, false, true)},
     {KeyRecord{0x38, 0x0008}, KeyRecord{0x38, 0x000A}}},
    {"both Ctrl keys pass",
     false,
     true,
     {key(0x1D, false, true), key(0x1D, true, true)},
     {KeyRecord{0x1D, 0x0008}, KeyRecord{0x1D, 0x0009}}},
    {"both Shift keys pass",
     false,
     true,
     {key(0x2A, false, true), key(0x36, false, true)},
     {KeyRecord{0x2A, 0x0008}, KeyRecord{0x36, 0x0008}}},
    {"the prefixed fake Shift is swallowed", false, true, {key(0x2A, true, true)}, {}},
    {"the Windows keys pass only with the prefix",
     false,
     true,
     {key(0x5B, true, true), key(0x5C, true, true), key(0x5B, false, true)},
     {KeyRecord{0x5B, 0x0009}, KeyRecord{0x5C, 0x0009}}},
    {"release all forgets a blocked key",
     false,
     true,
     {key(0x1E, false, true), release_all(), key(0x1E, false, false)},
     {KeyRecord{0x1E, 0x000A}}},
};

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, LetsThroughWhatTheRulesAllow) {
    const auto& c = GetParam();
    Recorder r(c.click_blocked, c.key_blocked);
    auto filter = r.filter();
    // The send never fails here, so every call must succeed.
    for (const auto& e : c.events) ASSERT_TRUE(input::filter_and_inject(filter, e));
    EXPECT_EQ(r.sent, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Filter, ::testing::ValuesIn(kFilter));

// Two presses and a release give two moves, then one press once clicks are allowed again. The one
// blocked press is logged once, with its button.
TEST(Filter, ABlockedPressLeavesTheNextPressElsewhereAlone) {
    Recorder r(true, false);
    auto filter = r.filter();
    ravlon_grund::log::Capture log;
    ASSERT_TRUE(input::filter_and_inject(filter, button(PointerButton::Left, true)));
    ASSERT_TRUE(input::filter_and_inject(filter, button(PointerButton::Left, false)));
    r.click_blocked = false;
    ASSERT_TRUE(input::filter_and_inject(filter, button(PointerButton::Left, true)));
    EXPECT_EQ(r.sent, (std::vector<InputRecord>{kMove, kMove, MouseRecord{kX, kY, 0, 0xC003}}));
    const auto stopped = log.find("klick på ett skyddat fönster stoppat");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].target, "ravlon_input");
    EXPECT_EQ(stopped[0].get("button"), "Left");
}

// A blocked key is remembered, so its release is swallowed even after the key test allows again.
TEST(Filter, ABlockedKeyStaysBlockedAfterTheProtectionEnds) {
    Recorder r(false, true);
    auto filter = r.filter();
    ASSERT_TRUE(input::filter_and_inject(filter, key(0x1E, false, true)));
    r.key_blocked = false;
    ASSERT_TRUE(input::filter_and_inject(filter, key(0x1E, false, false)));
    EXPECT_TRUE(r.sent.empty());
}

// The move goes out before the click test is asked. Its failure, 0 of 1 records, ends the call,
// and the test is never consulted.
TEST(Filter, AFailedMoveEndsThePressWithItsError) {
    input::InputFilter filter;
    int clicks_tested = 0;
    // The comma operator counts the call and then answers false.
    filter.click_test = [&] { return ++clicks_tested, false; };
    filter.send = [](std::span<const InputRecord> r) -> input::InjectResult {
        return tl::unexpected(input::InputError{0, static_cast<std::uint32_t>(r.size())});
    };
    auto result = input::filter_and_inject(filter, button(PointerButton::Left, true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (input::InputError{0, 1}));
    EXPECT_EQ(clicks_tested, 0);
}

TEST(InputError, Text) {
    // The text reports how many records were taken out of how many were sent.
    EXPECT_EQ(input::InputError({1, 3}).display(),
              "Windows tog inte emot indata (1 av 3); en ruta med högre behörighet har troligen fokus");
}

// ---------------------------------------------------------- release on end

TEST(ReleasingFilter, AnAbortedTaskReleasesWhatItHeld) {
    Recorder r;
    boost::asio::io_context io;
    boost::asio::cancellation_signal abort;
    auto task = [&]() -> boost::asio::awaitable<void> {
        // Its destructor releases what the filter holds when the coroutine frame is destroyed.
        input::ReleasingFilter held(r.filter(), "ravlon_guest");
        (void)held.inject(key(0x1D, false, true));
        (void)held.inject(button(PointerButton::Left, true));
        // Waits for the next event, which never comes.
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        co_await never.async_wait(boost::asio::use_awaitable);
    };
    boost::asio::co_spawn(io, task(), boost::asio::bind_cancellation_slot(abort.slot(), boost::asio::detached));
    // poll runs the task up to its wait, so Ctrl, the press's move and the press are already sent.
    io.poll();
    ASSERT_EQ(r.sent.size(), 3u);  // Ctrl, then the move and the press
    // Terminal cancellation ends the wait and destroys the task. That releases Ctrl first, then
    // the left button at 0,0.
    abort.emit(boost::asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(std::vector<InputRecord>(r.sent.begin() + 3, r.sent.end()),
              (std::vector<InputRecord>{KeyRecord{0x1D, 0x000A}, MouseRecord{0, 0, 0, 0x0004}}));
}

TEST(ReleasingFilter, AFailedReleaseIsWarnedAbout) {
    // A send that always fails makes the release in the destructor fail. That failure must become
    // one warning under the given target, carrying the error's text.
    ravlon_grund::log::Capture log;
    {
        input::InputFilter filter;
        filter.send = [](std::span<const InputRecord> r) -> input::InjectResult {
            return tl::unexpected(input::InputError{0, static_cast<std::uint32_t>(r.size())});
        };
        // One held key gives the destructor something to release.
        filter.pressed_keys.insert({0x2A, false});
        input::ReleasingFilter held(std::move(filter), "ravlon_guest");
    }
    const auto warned = log.find("kunde inte släppa nedtryckta tangenter");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "ravlon_guest");
    EXPECT_EQ(warned[0].get("err"),
              "Windows tog inte emot indata (0 av 1); en ruta med högre behörighet har troligen fokus");
}

// ------------------------------------------------------------------ sending

struct FakeInjector final : ravlon_plattform::inmatning::Injector {
    // Two 640×480 monitors side by side, so the desktop is 1280×480.
    std::vector<ravlon_plattform::inmatning::Area> monitor_list{{0, 0, 640, 480}, {640, 0, 640, 480}};
    // Caps how many actions perform accepts. SIZE_MAX accepts all of them.
    std::size_t takes = SIZE_MAX;
    int calls = 0;
    std::vector<ravlon_plattform::inmatning::Action> performed;

    std::vector<ravlon_plattform::inmatning::Area> monitors() override { return monitor_list; }
    ravlon_plattform::inmatning::Area screen() override { return {0, 0, 1280, 480}; }
    std::size_t perform(std::span<const ravlon_plattform::inmatning::Action> actions) override {
        ++calls;
        const std::size_t n = std::min(takes, actions.size());
        performed.insert(performed.end(), actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
};

using Action = ravlon_plattform::inmatning::Action;
using Kind = Action::Kind;

struct SendCase {
    const char* name;
    std::vector<InputRecord> records;
    std::vector<Action> expected;
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// 49152,32768 scales onto the 1280×480 desktop as 960,240, and a press moves before its button.
// The buttons are 1 for left, 3 for right, 2 for middle, 8 for back and 9 for forward. Vertical
// notches click 4 forward or 5 back, and horizontal notches click 7 right or 6 left, one press and
// release each. Keys add 8 to the kernel code: extended 0x38 is 100, so 108, and 0x1E is 30, so
// 38.
const SendCase kSends[] = {
    {"a move to the second monitor", {MouseRecord{49152, 32768, 0, 0xC001}}, {{Kind::Motion, 960, 240, 0, false}}},
    {"a press moves first",
     {MouseRecord{0, 0, 0, 0xC003}},
     {{Kind::Motion, 0, 0, 0, false}, {Kind::Button, 0, 0, 1, true}}},
    {"right and middle",
     {MouseRecord{0, 0, 0, 0x0010}, MouseRecord{0, 0, 0, 0x0020}},
     {{Kind::Button, 0, 0, 3, false}, {Kind::Button, 0, 0, 2, true}}},
    {"back and forward",
     {MouseRecord{0, 0, 1, 0x0080}, MouseRecord{0, 0, 2, 0x0100}},
     {{Kind::Button, 0, 0, 8, true}, {Kind::Button, 0, 0, 9, false}}},
    {"two notches back: two clicks of button 5",
     {MouseRecord{0, 0, neg(-240), 0xC800}},
     {{Kind::Button, 0, 0, 5, true},
      {Kind::Button, 0, 0, 5, false},
      {Kind::Button, 0, 0, 5, true},
      {Kind::Button, 0, 0, 5, false}}},
    {"one notch forward, one right",
     {MouseRecord{0, 0, 120, 0xC800}, MouseRecord{0, 0, 120, 0xD000}},
     {{Kind::Button, 0, 0, 4, true},
      {Kind::Button, 0, 0, 4, false},
      {Kind::Button, 0, 0, 7, true},
      {Kind::Button, 0, 0, 7, false}}},
    {"one notch left",
     {MouseRecord{0, 0, neg(-120), 0xD000}},
     {{Kind::Button, 0, 0, 6, true}, {Kind::Button, 0, 0, 6, false}}},
    {"keys: AltGr down, A up",
     {KeyRecord{0x38, 0x0009}, KeyRecord{0x1E, 0x000A}},
     {{Kind::Key, 0, 0, 108, true}, {Kind::Key, 0, 0, 38, false}}},
};

class SendInput : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendInput, PerformsTheXEvents) {
    const auto& c = GetParam();
    FakeInjector x;
    ASSERT_TRUE(input::send_input(x, c.records));
    EXPECT_EQ(x.performed, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SendInput, ::testing::ValuesIn(kSends));

TEST(SendInput, NoRecordsCallNothing) {
    FakeInjector x;
    // An empty record list must not reach the injector at all.
    EXPECT_TRUE(input::send_input(x, {}));
    EXPECT_EQ(x.calls, 0);
}

TEST(SendInput, CountsTheRecordsTheServerTookWhole) {
    FakeInjector x;
    // The press becomes a motion and a button. With only the motion taken, no record went through
    // whole, which gives 0 of 2.
    x.takes = 1;  // the move of the press, not the press
    const std::vector<InputRecord> records{MouseRecord{0, 0, 0, 0xC003}, KeyRecord{0x1E, 0x0008}};
    auto r = input::send_input(x, records);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (input::InputError{0, 2}));
}

TEST(SendInput, AKeyWithoutAnXKeycodeIsRefusedWithWhatCameAfter) {
    FakeInjector x;
    // The extended 0x2A has no X keycode, so sending stops at it. Only the first key is performed,
    // and the error counts 1 of 3.
    const std::vector<InputRecord> records{KeyRecord{0x1E, 0x0008}, KeyRecord{0x2A, 0x0009}, KeyRecord{0x1E, 0x000A}};
    auto r = input::send_input(x, records);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (input::InputError{1, 3}));
    EXPECT_EQ(x.performed, (std::vector<Action>{{Kind::Key, 0, 0, 38, true}}));
}

}  // namespace
