#include "skrivbordsmiljo/stromlage.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ravlon_capture/capture.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/monitorer.hpp"
#include "ravlon_plattform/strom.hpp"

namespace ravlon_guest::stromlage {

namespace rlog = ravlon_grund::log;
namespace proto = ravlon_proto::proto;

namespace {
constexpr std::string_view kLogTarget = "ravlon_guest::stromlage";

// The screen may be back: the capture's reserve takes this as its cue to
// try the fast path again.
void screen_on() { ravlon_capture::capture::SCREEN_ON_COUNT.fetch_add(1); }

std::uint32_t read_u32(const SettingRecord& r) {
    std::uint32_t v = 0;
    std::memcpy(&v, r.data.data(), 4);  // the system's byte order: little-endian here
    return v;
}
}  // namespace

std::atomic<bool> sleeping{false};
std::atomic<std::uint32_t> display_state{1};
std::atomic<bool> lid_open{true};

std::uint32_t power_notification_callback(void* /*context*/, std::uint32_t type, const SettingRecord* record) {
    switch (type) {
        case kPbtApmSuspend:
            LOG_INFO(kLogTarget, "datorn går i vila");
            sleeping.store(true);
            return 0;
        case kPbtApmResumeSuspend:
        case kPbtApmResumeAutomatic:
            // Both resume notifications come for one wake; only the first counts.
            if (sleeping.exchange(false)) {
                LOG_INFO(kLogTarget, "datorn vaknade");
                screen_on();
            }
            return 0;
        case kPbtPowerSettingChange: break;
        default: return 0;
    }
    if (record == nullptr || record->data_length < 4 || record->data.size() < 4) return 0;
    const std::uint32_t v = read_u32(*record);
    if (record->setting == kConsoleDisplayState) {
        const std::uint32_t old = display_state.exchange(v);
        if (v != old)
            LOG_INFO(kLogTarget, "skärmens läge ändrades (0 släckt, 1 tänd, 2 dämpad)", rlog::field("lage", v));
        // Off to dimmed counts too: the picture may be back.
        if (old == 0 && v != 0) screen_on();
    } else if (record->setting == kLidswitchStateChange) {
        const bool open = v != 0;
        if (lid_open.exchange(open) != open) {
            LOG_INFO(kLogTarget, "locket", rlog::field("oppet", open));
            if (open) screen_on();
        }
    }
    return 0;
}

void register_power_notifications(Sources& sources) {
    struct Setting {
        const Guid* guid;
        std::string_view label;
    };
    for (const Setting s : {Setting{&kConsoleDisplayState, "skärmen"}, Setting{&kLidswitchStateChange, "locket"}}) {
        if (const auto rc = sources.register_setting(*s.guid); rc != 0)
            LOG_WARN(kLogTarget, "kunde inte bevaka strömläget", rlog::field("vad", s.label), rlog::field("fel", rc));
    }
    if (const auto rc = sources.register_suspend_resume(); rc != 0)
        LOG_WARN(kLogTarget, "kunde inte bevaka viloläget", rlog::field("fel", rc));
}

Stromlage power_state_from(Sources& sources) {
    if (sleeping.load()) return proto::stromlage::Vila{};
    const auto console = sources.in_console_session();
    if (!console || !*console) return proto::stromlage::Pa{};
    if (display_state.load() != 0) {
        if (lid_open.load()) return proto::stromlage::Pa{};
        // Lid closed: the picture can still go to an outside monitor.
        const auto paths = sources.active_paths_internal();
        if (paths) {
            for (const bool internal : *paths)
                if (!internal) return proto::stromlage::Pa{};
        }
        return proto::stromlage::SkarmSlackt{true};
    }
    return proto::stromlage::SkarmSlackt{!lid_open.load()};
}

Stromlage current_power_state(Sources& sources) {
    static std::once_flag registered;
    std::call_once(registered, [&] { register_power_notifications(sources); });
    return power_state_from(sources);
}

Stromlage current_power_state() { return current_power_state(linux_sources()); }

// ---------------------------------------------------------------- this machine

namespace {

namespace strom = ravlon_plattform::strom;

void feed_setting(const Guid& setting, std::uint32_t v) {
    std::array<std::uint8_t, 4> data{};
    std::memcpy(data.data(), &v, 4);
    const SettingRecord record{setting, 4, data};
    power_notification_callback(nullptr, kPbtPowerSettingChange, &record);
}

// The system's notification in the shape of the callback.
void forward(const strom::Notification& n) {
    using Kind = strom::Notification::Kind;
    switch (n.kind) {
        case Kind::Suspend: power_notification_callback(nullptr, kPbtApmSuspend, nullptr); return;
        case Kind::ResumeAutomatic: power_notification_callback(nullptr, kPbtApmResumeAutomatic, nullptr); return;
        case Kind::ResumeSuspend: power_notification_callback(nullptr, kPbtApmResumeSuspend, nullptr); return;
        case Kind::SettingChange:
            feed_setting(
                n.setting == strom::Setting::ConsoleDisplayState ? kConsoleDisplayState : kLidswitchStateChange,
                n.value);
            return;
    }
}

// The system's error for a setting it does not know.
constexpr std::uint32_t error_invalid_parameter = 87;

class LinuxSources final : public Sources {
public:
    // Each registration once per process, however often asked: a second one
    // would deliver every notification twice.
    std::uint32_t register_setting(const Guid& setting) override {
        std::optional<strom::Setting> which;
        if (setting == kConsoleDisplayState) which = strom::Setting::ConsoleDisplayState;
        if (setting == kLidswitchStateChange) which = strom::Setting::LidSwitchStateChange;
        if (!which) return error_invalid_parameter;
        std::lock_guard lock(mutex_);
        auto& done = *which == strom::Setting::ConsoleDisplayState ? display_ : lid_;
        if (!done) done = strom::register_setting(*which, forward);
        return 0;
    }
    std::uint32_t register_suspend_resume() override {
        std::lock_guard lock(mutex_);
        if (!suspend_) suspend_ = strom::register_suspend_resume(forward);
        return 0;
    }

    // The program shows and steers the X display it was started on; that is
    // the console as far as it can know.
    std::optional<bool> in_console_session() override {
        const char* d = std::getenv("DISPLAY");
        if (d == nullptr || *d == '\0') return std::nullopt;
        return true;
    }

    std::optional<std::vector<bool>> active_paths_internal() override {
        auto layout = ravlon_plattform::monitorer::read_layout();
        if (!layout) return std::nullopt;
        std::vector<bool> internal;
        for (const auto& m : layout->monitors) internal.push_back(m.internal);
        return internal;
    }

private:
    std::mutex mutex_;
    strom::Registration display_ = 0;
    strom::Registration lid_ = 0;
    strom::Registration suspend_ = 0;
};

// The simulated system tells only those who registered; here that is always
// this process's own watch, so it registers before the first simulated event.
void watch_this_machine() { register_power_notifications(linux_sources()); }

}  // namespace

Sources& linux_sources() {
    static LinuxSources sources;
    return sources;
}

void simulate_display_state(std::uint32_t state) {
    watch_this_machine();
    strom::simulate_display_state(state);
}
void simulate_lid(bool open) {
    watch_this_machine();
    strom::simulate_lid(open);
}
void simulate_suspend() {
    watch_this_machine();
    strom::simulate_suspend();
}
void simulate_resume() {
    watch_this_machine();
    strom::simulate_resume();
}

}  // namespace ravlon_guest::stromlage
