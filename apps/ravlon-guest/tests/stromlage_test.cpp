/*
 * Tests the power-state tracking in stromlage and the lock-key readback in skrivbord. The
 * notification table feeds short sequences of notes through power_notification_callback. It then
 * checks the shared atomics sleeping, display_state and lid_open, the capture's SCREEN_ON_COUNT,
 * and the messages logged under the ravlon_guest::stromlage target. The state table writes those
 * atomics directly and asks power_state_from, with a Queries object supplying the session and
 * display-path answers. Every test here reads and writes the same globals, so cases reset them
 * first and tests restore them at the end.
 */
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_capture/capture.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "skrivbordsmiljo/skrivbord.hpp"
#include "skrivbordsmiljo/stromlage.hpp"

namespace {

namespace st = ravlon_guest::stromlage;
namespace proto = ravlon_proto::proto;
namespace rlog = ravlon_grund::log;

// Restores the baseline that every table row assumes: awake, display state 1, lid open and no
// wakes counted. Tests in one binary see each other's writes to these globals, so without this the
// outcomes would depend on test order.
void reset_values() {
    st::sleeping = false;
    st::display_state = 1;
    st::lid_open = true;
    ravlon_capture::capture::SCREEN_ON_COUNT = 0;
}

// What the capture's reserve sees of the notifications.
std::uint64_t screen_on_count() { return ravlon_capture::capture::SCREEN_ON_COUNT.load(); }

// When setting is empty, the callback gets no record at all. Otherwise value is the payload and
// length is the length the record claims, which can differ from the bytes actually supplied.
struct Note {
    std::uint32_t type;
    std::optional<st::Guid> setting;  // with a record
    std::uint32_t value = 0;
    std::uint32_t length = 4;
};

// The declared length is n.length, but the span is capped at 4 bytes. For example, length 2 gives
// a 2-byte span over the first two bytes of value. The span points into the caller's buffer, so
// that buffer must outlive the record. n.setting must be set.
st::SettingRecord record_of(const Note& n, std::array<std::uint8_t, 4>& data) {
    std::memcpy(data.data(), &n.value, 4);
    return st::SettingRecord{*n.setting, n.length,
                             std::span<const std::uint8_t>(data.data(), std::min<std::size_t>(n.length, 4))};
}

// Both the buffer and the record live in this frame, so they are valid only for the duration of
// the callback call.
void feed(const Note& n) {
    std::array<std::uint8_t, 4> data{};
    if (!n.setting) {
        st::power_notification_callback(nullptr, n.type, nullptr);
        return;
    }
    const auto r = record_of(n, data);
    st::power_notification_callback(nullptr, n.type, &r);
}

constexpr auto display = st::kConsoleDisplayState;
constexpr auto lid = st::kLidswitchStateChange;
constexpr std::uint32_t change = st::kPbtPowerSettingChange;

// sleeping, display_state and lid_open are the expected globals after all notes. wakes is the
// expected SCREEN_ON_COUNT.
struct CallbackCase {
    const char* what;
    std::vector<Note> notes;
    bool sleeping;
    std::uint32_t display_state;
    bool lid_open;
    std::uint64_t wakes;
    std::vector<std::string> logged;  // in order
};

// The rows pin down several rules. A resume after a suspend counts one wake even when two resume
// types arrive. A display change counts as a wake only when it leaves state 0: on to dimmed counts
// 0, while off then dimmed counts 1. A value equal to the current one logs nothing. Short records,
// missing records and other types leave everything unchanged.
TEST(Stromlage, NotificationTable) {
    const std::vector<CallbackCase> cases = {
        {"suspend", {{4, {}}}, true, 1, true, 0, {"datorn går i vila"}},
        {"suspend, then both resume notifications count once",
         {{4, {}}, {7, {}}, {18, {}}},
         false,
         1,
         true,
         1,
         {"datorn går i vila", "datorn vaknade"}},
        {"resume without a suspend", {{18, {}}}, false, 1, true, 0, {}},
        {"display on to dimmed: logged, not counted",
         {{change, display, 2}},
         false,
         2,
         true,
         0,
         {"skärmens läge ändrades (0 släckt, 1 tänd, 2 dämpad)"}},
        {"display off, then dimmed: counted",
         {{change, display, 0}, {change, display, 2}},
         false,
         2,
         true,
         1,
         {"skärmens läge ändrades (0 släckt, 1 tänd, 2 dämpad)",
          "skärmens läge ändrades (0 släckt, 1 tänd, 2 dämpad)"}},
        {"the same display value twice", {{change, display, 1}}, false, 1, true, 0, {}},
        {"lid closed, then opened", {{change, lid, 0}, {change, lid, 1}}, false, 1, true, 1, {"locket", "locket"}},
        {"a record of 2 bytes is ignored", {{change, display, 0, 2}}, false, 1, true, 0, {}},
        {"no record", {{change, {}}}, false, 1, true, 0, {}},
        {"another type", {{10, display, 0}}, false, 1, true, 0, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        reset_values();
        // A fresh Capture per case, so the comparison below sees only this case's log records.
        rlog::Capture cap;
        for (const auto& n : tc.notes) feed(n);
        EXPECT_EQ(st::sleeping.load(), tc.sleeping);
        EXPECT_EQ(st::display_state.load(), tc.display_state);
        EXPECT_EQ(st::lid_open.load(), tc.lid_open);
        EXPECT_EQ(screen_on_count(), tc.wakes);
        std::vector<std::string> logged;
        // Filtering by target keeps log output from other modules out of the ordered comparison.
        for (const auto& r : cap.records())
            if (r.target == "ravlon_guest::stromlage") logged.push_back(r.message);
        EXPECT_EQ(logged, tc.logged);
    }
    reset_values();
}

// Answers the stromlage Sources queries with values set per case, and records the order of
// registrations by name. Any guid other than the display one is recorded as "lid". Each register
// call returns the configured code, so nonzero codes exercise the failure logging.
struct Queries final : st::Sources {
    std::uint32_t setting_rc = 0;
    std::uint32_t suspend_rc = 0;
    std::optional<bool> console = true;
    std::optional<std::vector<bool>> paths = std::vector<bool>{true};
    std::vector<std::string> registered;
    std::uint32_t register_setting(const st::Guid& g) override {
        registered.push_back(g == st::kConsoleDisplayState ? "display" : "lid");
        return setting_rc;
    }
    std::uint32_t register_suspend_resume() override {
        registered.push_back("suspend");
        return suspend_rc;
    }
    std::optional<bool> in_console_session() override { return console; }
    std::optional<std::vector<bool>> active_paths_internal() override { return paths; }
};

struct StateCase {
    const char* what;
    bool sleeping;
    std::optional<bool> console;
    std::uint32_t display;
    bool lid_open;
    std::optional<std::vector<bool>> paths;  // per path: built in
    proto::Stromlage expected;
};

// Per the rows, sleeping decides first. A console lookup that is false or failed gives Pa whatever
// the display and lid. With the lid closed, SkarmSlackt{true} results unless some active path is
// not built in; a failed or empty path query counts as no outside monitor. Display off with the
// lid open gives SkarmSlackt{false}.
TEST(Stromlage, PowerStateTable) {
    using proto::stromlage::Pa, proto::stromlage::SkarmSlackt, proto::stromlage::Vila;
    const std::vector<bool> panel{true};
    const std::vector<bool> panel_and_monitor{true, false};
    const std::vector<StateCase> cases = {
        {"sleeping wins", true, false, 0, false, panel, Vila{}},
        {"not the console session", false, false, 0, false, panel, Pa{}},
        {"session lookup failed", false, std::nullopt, 0, false, panel, Pa{}},
        {"on, lid open", false, true, 1, true, panel, Pa{}},
        {"dimmed, lid closed, panel only", false, true, 2, false, panel, SkarmSlackt{true}},
        {"on, lid closed, outside monitor too", false, true, 1, false, panel_and_monitor, Pa{}},
        {"on, lid closed, query failed", false, true, 1, false, std::nullopt, SkarmSlackt{true}},
        {"on, lid closed, no paths", false, true, 1, false, std::vector<bool>{}, SkarmSlackt{true}},
        {"off, lid open", false, true, 0, true, panel, SkarmSlackt{false}},
        {"off, lid closed", false, true, 0, false, panel_and_monitor, SkarmSlackt{true}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        st::sleeping = tc.sleeping;
        st::display_state = tc.display;
        st::lid_open = tc.lid_open;
        Queries q;
        q.console = tc.console;
        q.paths = tc.paths;
        EXPECT_EQ(st::power_state_from(q), tc.expected);
    }
    reset_values();
}

// After simulate_resume the count is 1, which shows that the resume goes through the same counting
// as a real notification.
TEST(Stromlage, SuspendGivesVilaUntilTheResume) {
    reset_values();
    Queries q;
    st::simulate_suspend();
    EXPECT_EQ(st::power_state_from(q), proto::Stromlage{proto::stromlage::Vila{}});
    st::simulate_resume();
    EXPECT_EQ(screen_on_count(), 1U);
    EXPECT_EQ(st::power_state_from(q), proto::Stromlage{proto::stromlage::Pa{}});
    reset_values();
}

// Both setting registrations return 5 and the suspend registration returns 6. Each failure is
// logged separately with its "vad" and "fel" fields, and the order display, lid, suspend is
// required.
TEST(Stromlage, RegistrationOrderAndFailures) {
    rlog::Capture cap;
    Queries q;
    q.setting_rc = 5;
    q.suspend_rc = 6;
    st::register_power_notifications(q);
    EXPECT_EQ(q.registered, (std::vector<std::string>{"display", "lid", "suspend"}));
    const auto settings = cap.find("kunde inte bevaka strömläget");
    ASSERT_EQ(settings.size(), 2U);
    EXPECT_EQ(settings[0].get("vad"), "skärmen");
    EXPECT_EQ(settings[1].get("vad"), "locket");
    EXPECT_EQ(settings[0].get("fel"), "5");
    ASSERT_EQ(cap.find("kunde inte bevaka viloläget").size(), 1U);
    EXPECT_EQ(cap.find("kunde inte bevaka viloläget")[0].get("fel"), "6");
}

// ------------------------------------------------------------- lock keys

TEST(Skrivbord, CapsLockReadBackFromTheIndicators) {
    ravlon_plattform::testing::VirtualDisplay x;
    RAVLON_NEEDS_X(x);
    using ravlon_guest::skrivbord::LockKeys;
    // With no key pressed, both lock fields read off. Tapping key 66 twice turns the first field
    // on and back off.
    EXPECT_EQ(ravlon_guest::skrivbord::key_toggled_on(x.name().c_str()), (LockKeys{false, false}));
    ASSERT_TRUE(ravlon_plattform::testing::tap_key(x.name(), 66));  // Caps Lock
    EXPECT_EQ(ravlon_guest::skrivbord::key_toggled_on(x.name().c_str()), (LockKeys{true, false}));
    ASSERT_TRUE(ravlon_plattform::testing::tap_key(x.name(), 66));
    EXPECT_EQ(ravlon_guest::skrivbord::key_toggled_on(x.name().c_str()), (LockKeys{false, false}));
}

TEST(Skrivbord, NoDisplayMeansBothOff) {
    // No X server is started for this name, and the function reports both keys off rather than
    // failing.
    EXPECT_EQ(ravlon_guest::skrivbord::key_toggled_on(":4711"), (ravlon_guest::skrivbord::LockKeys{false, false}));
}

}  // namespace
