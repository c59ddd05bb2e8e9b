/*
 * Simulates power events in process-wide state: the console display state, the lid switch, and
 * suspend. Callers register a handler either for one setting or, with no setting, for suspend and
 * resume, and get back an id to pass to unregister. The simulate functions change the state under
 * the mutex and copy the matching handlers. They call those handlers only after releasing the
 * lock, so a handler may register or unregister without deadlocking.
 */
#include "ravlon_plattform/strom.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace ravlon_plattform::strom {
namespace {

struct Watcher {
    Registration id;
    std::optional<Setting> setting;  // none: suspend and resume
    Handler handler;
};

// The simulated system: its state and who watches it.
struct System {
    std::mutex mutex;
    // Initial values are display state 1 and lid open; register_setting reports these until a
    // simulate call changes them.
    std::uint32_t display_state = 1;
    bool lid_open = true;
    bool suspended = false;
    // Ids start at 1, increase with each registration and are never reused.
    Registration next_id = 1;
    std::vector<Watcher> watchers;
};

System& sys() {
    static System s;
    return s;
}

std::uint32_t current_value(System& s, Setting setting) {
    // The lid is reported as 1 when it is open and 0 when it is closed.
    return setting == Setting::ConsoleDisplayState ? s.display_state : (s.lid_open ? 1U : 0U);
}

// Handlers run outside the lock, in registration order.
void deliver(const std::vector<Handler>& handlers, const std::vector<Notification>& notes) {
    // Each notification goes to every handler before the next notification starts, so on resume
    // every handler sees ResumeAutomatic before any handler sees ResumeSuspend.
    for (const auto& n : notes)
        for (const auto& h : handlers) h(n);
}

std::vector<Handler> watchers_of(System& s, std::optional<Setting> setting) {
    std::vector<Handler> out;
    // Comparing optionals means a nullopt request matches only suspend and resume watchers, and a
    // setting matches only the watchers of that same setting.
    for (const auto& w : s.watchers)
        if (w.setting == setting) out.push_back(w.handler);
    return out;
}

void change_setting(Setting setting, std::uint32_t value) {
    auto& s = sys();
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(s.mutex);
        // The display state is stored as given, while for the lid any nonzero value means open.
        if (setting == Setting::ConsoleDisplayState)
            s.display_state = value;
        else
            s.lid_open = value != 0;
        handlers = watchers_of(s, setting);
    }
    // Watchers are notified even when the value did not change.
    deliver(handlers, {Notification{Notification::Kind::SettingChange, setting, value}});
}

}  // namespace

Registration register_setting(Setting setting, Handler handler) {
    auto& s = sys();
    Notification now{Notification::Kind::SettingChange, setting, 0};
    Registration id = 0;
    {
        std::lock_guard lock(s.mutex);
        id = s.next_id++;
        s.watchers.push_back(Watcher{id, setting, handler});
        now.value = current_value(s, setting);
    }
    // The new handler gets the current value at once, outside the lock; register_suspend_resume
    // makes no such initial call.
    handler(now);
    return id;
}

Registration register_suspend_resume(Handler handler) {
    auto& s = sys();
    std::lock_guard lock(s.mutex);
    const Registration id = s.next_id++;
    s.watchers.push_back(Watcher{id, std::nullopt, std::move(handler)});
    return id;
}

void unregister(Registration registration) {
    auto& s = sys();
    std::lock_guard lock(s.mutex);
    // An unknown id is ignored. A handler already copied for a delivery in progress may still be
    // called once after this returns.
    std::erase_if(s.watchers, [&](const Watcher& w) { return w.id == registration; });
}

void simulate_display_state(std::uint32_t state) { change_setting(Setting::ConsoleDisplayState, state); }

void simulate_lid(bool open) { change_setting(Setting::LidSwitchStateChange, open ? 1U : 0U); }

void simulate_suspend() {
    auto& s = sys();
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(s.mutex);
        if (s.suspended) return;  // a sleeping machine does not go to sleep again
        s.suspended = true;
        handlers = watchers_of(s, std::nullopt);
    }
    deliver(handlers, {Notification{Notification::Kind::Suspend}});
}

void simulate_resume() {
    auto& s = sys();
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(s.mutex);
        if (!s.suspended) return;  // nothing to wake from
        s.suspended = false;
        handlers = watchers_of(s, std::nullopt);
    }
    deliver(handlers,
            {Notification{Notification::Kind::ResumeAutomatic}, Notification{Notification::Kind::ResumeSuspend}});
}

}  // namespace ravlon_plattform::strom
