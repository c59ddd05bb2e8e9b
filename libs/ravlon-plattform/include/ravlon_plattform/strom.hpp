#pragma once
// Power notifications: the display's power state, the lid, and sleep and
// wake, delivered as the system delivers them to a registered window.
//
// An X server has no counterpart (a virtual one has no display power
// management at all), so this is a simulation: the simulate_* functions stand
// for the system, and whoever watches power in this process registers here.
// As on the system, registering for a setting delivers its current value at
// once, and a wake brings "resumed automatically" followed by "resumed by the
// user".

#include <cstdint>
#include <functional>

namespace ravlon_plattform::strom {

enum class Setting { ConsoleDisplayState, LidSwitchStateChange };

struct Notification {
    enum class Kind { Suspend, ResumeAutomatic, ResumeSuspend, SettingChange };
    Kind kind = Kind::SettingChange;
    Setting setting = Setting::ConsoleDisplayState;  // SettingChange only
    std::uint32_t value = 0;  // SettingChange only: display 0 off, 1 on, 2 dimmed; lid 0 closed, 1 open
};

using Handler = std::function<void(const Notification&)>;

// A registration's handle; 0 is never one.
using Registration = std::uint64_t;

// Handlers run on the thread that caused the notification; they must not
// register or unregister from inside.
Registration register_setting(Setting setting, Handler handler);
Registration register_suspend_resume(Handler handler);
void unregister(Registration registration);

// The simulated system. A setting notifies its watchers on every call, changed
// or not, as the system may.
void simulate_display_state(std::uint32_t state);
void simulate_lid(bool open);
void simulate_suspend();
void simulate_resume();

}  // namespace ravlon_plattform::strom
