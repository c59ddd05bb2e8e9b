/*
 * Drives the power-notification simulation and checks what registered watchers are told. The free
 * simulate_* functions change one shared simulated state of sleep, display value and lid.
 * register_setting and register_suspend_resume add a handler and return an id, and unregister
 * stops delivery to it. The state outlives each case, so rest() brings it back before every case
 * and after each test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_plattform/strom.hpp"

namespace strom = ravlon_plattform::strom;
using Kind = strom::Notification::Kind;

namespace {

// Gives each notification a short text, with the setting's value for a change, so a whole sequence
// compares as one vector of strings.
std::string text_of(const strom::Notification& n) {
    switch (n.kind) {
        case Kind::Suspend: return "vila";
        case Kind::ResumeAutomatic: return "vaken-auto";
        case Kind::ResumeSuspend: return "vaken";
        case Kind::SettingChange:
            return std::string(n.setting == strom::Setting::ConsoleDisplayState ? "skarm=" : "lock=") +
                   std::to_string(n.value);
    }
    return "?";
}

// Back to the system's resting state: awake, display on, lid open.
void rest() {
    strom::simulate_resume();
    strom::simulate_display_state(1);
    strom::simulate_lid(true);
}

}  // namespace

TEST(PowerSimulation, WhatEachWatcherIsTold) {
    enum class Watch { Display, Lid, SuspendResume };
    // Each case lists the steps before registering, which watcher to register, the steps after,
    // and the texts it must be told, in order.
    const struct {
        const char* what;
        std::vector<void (*)()> before;  // before the registration
        Watch watch;
        std::vector<void (*)()> after;
        std::vector<std::string> told;
    } cases[] = {
        {"display: its current value at once", {}, Watch::Display, {}, {"skarm=1"}},
        {"display: the value set before", {[] { strom::simulate_display_state(0); }}, Watch::Display, {}, {"skarm=0"}},
        {"display: every change, and nothing of the lid",
         {},
         Watch::Display,
         {[] { strom::simulate_display_state(2); }, [] { strom::simulate_lid(false); },
          [] { strom::simulate_display_state(2); }},
         {"skarm=1", "skarm=2", "skarm=2"}},
        {"lid: closed before, opened after",
         {[] { strom::simulate_lid(false); }},
         Watch::Lid,
         {[] { strom::simulate_lid(true); }},
         {"lock=0", "lock=1"}},
        {"suspend: nothing at once, then sleep and both wakes",
         {},
         Watch::SuspendResume,
         {strom::simulate_suspend, strom::simulate_resume},
         {"vila", "vaken-auto", "vaken"}},
        {"suspend: a wake without sleep and a second sleep are not events",
         {},
         Watch::SuspendResume,
         {strom::simulate_resume, strom::simulate_suspend, strom::simulate_suspend, strom::simulate_resume,
          strom::simulate_resume},
         {"vila", "vaken-auto", "vaken"}},
        {"suspend: settings are not told",
         {},
         Watch::SuspendResume,
         {[] { strom::simulate_display_state(0); }, [] { strom::simulate_lid(false); }},
         {}},
    };
    // A setting watcher is told the current value at registration and every set after it, even a
    // repeat of the same value. A suspend watcher hears nothing at registration, one vila per
    // sleep and both wake kinds per wake; a resume while awake and a second sleep are ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // rest() runs before the handler exists, so its own changes are never heard.
        rest();
        for (auto step : c.before) step();
        std::vector<std::string> told;
        auto handler = [&](const strom::Notification& n) { told.push_back(text_of(n)); };
        const auto id = c.watch == Watch::Display
                            ? strom::register_setting(strom::Setting::ConsoleDisplayState, handler)
                        : c.watch == Watch::Lid ? strom::register_setting(strom::Setting::LidSwitchStateChange, handler)
                                                : strom::register_suspend_resume(handler);
        // A registration id is never 0.
        EXPECT_NE(id, 0u);
        for (auto step : c.after) step();
        strom::unregister(id);
        EXPECT_EQ(told, c.told);
    }
    // Leaves the shared state at rest for the tests that follow.
    rest();
}

// Both watchers are told the current 1 at registration and then the 0. After a is unregistered
// only b hears the change to 1, and after b is unregistered nothing hears the 2.
TEST(PowerSimulation, UnregisteredWatchersHearNothingMore) {
    rest();
    std::vector<std::string> first, second;
    const auto a = strom::register_setting(strom::Setting::ConsoleDisplayState,
                                           [&](const strom::Notification& n) { first.push_back(text_of(n)); });
    const auto b = strom::register_setting(strom::Setting::ConsoleDisplayState,
                                           [&](const strom::Notification& n) { second.push_back(text_of(n)); });
    EXPECT_NE(a, b);
    strom::simulate_display_state(0);
    strom::unregister(a);
    strom::simulate_display_state(1);
    strom::unregister(b);
    strom::simulate_display_state(2);
    EXPECT_EQ(first, (std::vector<std::string>{"skarm=1", "skarm=0"}));
    EXPECT_EQ(second, (std::vector<std::string>{"skarm=1", "skarm=0", "skarm=1"}));
    rest();
}
