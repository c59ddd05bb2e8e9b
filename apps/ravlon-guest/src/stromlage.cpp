#include "stromlage.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "ravlon_grund/log.hpp"

namespace ravlon_guest::stromlage {

namespace log = ravlon_grund::log;
namespace proto = ravlon_proto::proto;

namespace {
constexpr std::string_view kLogTarget = "ravlon_guest::stromlage";

std::uint32_t read_u32(const SettingRecord& r) {
    std::uint32_t v = 0;
    std::memcpy(&v, r.data.data(), 4);  // the system's byte order: little-endian here
    return v;
}
}  // namespace

std::atomic<bool> sleeping{false};
std::atomic<std::uint32_t> display_state{1};
std::atomic<bool> lid_open{true};
std::atomic<std::uint64_t> wake_counter{0};
std::atomic<bool> shutting_down{false};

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
                wake_counter.fetch_add(1);
            }
            return 0;
        case kPbtPowerSettingChange:
            break;
        default:
            return 0;
    }
    if (record == nullptr || record->data_length < 4 || record->data.size() < 4) return 0;
    const std::uint32_t v = read_u32(*record);
    if (record->setting == kConsoleDisplayState) {
        const std::uint32_t old = display_state.exchange(v);
        if (v != old) LOG_INFO(kLogTarget, "skärmens läge ändrades (0 släckt, 1 tänd, 2 dämpad)", log::field("lage", v));
        // Off to dimmed counts too: the picture may be back.
        if (old == 0 && v != 0) wake_counter.fetch_add(1);
    } else if (record->setting == kLidswitchStateChange) {
        const bool open = v != 0;
        if (lid_open.exchange(open) != open) {
            LOG_INFO(kLogTarget, "locket", log::field("oppet", open));
            if (open) wake_counter.fetch_add(1);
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
            LOG_WARN(kLogTarget, "kunde inte bevaka strömläget", log::field("vad", s.label), log::field("fel", rc));
    }
    if (const auto rc = sources.register_suspend_resume(); rc != 0)
        LOG_WARN(kLogTarget, "kunde inte bevaka viloläget", log::field("fel", rc));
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

bool internal_output_name(std::string_view name) {
    for (std::string_view p : {"eDP", "LVDS", "DSI"})
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

class LinuxSources final : public Sources {
public:
    // The simulated sources are always there.
    std::uint32_t register_setting(const Guid&) override { return 0; }
    std::uint32_t register_suspend_resume() override { return 0; }

    // The program shows and steers the X display it was started on; that is
    // the console as far as it can know.
    std::optional<bool> in_console_session() override {
        const char* d = std::getenv("DISPLAY");
        if (d == nullptr || *d == '\0') return std::nullopt;
        return true;
    }

    std::optional<std::vector<bool>> active_paths_internal() override {
        Display* dpy = XOpenDisplay(nullptr);
        if (dpy == nullptr) return std::nullopt;
        std::optional<std::vector<bool>> result;
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))) {
            result.emplace();
            for (int i = 0; i < res->noutput; ++i) {
                XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
                if (info == nullptr) continue;
                if (info->connection == RR_Connected && info->crtc != 0)
                    result->push_back(internal_output_name(std::string_view(info->name, info->nameLen)));
                XRRFreeOutputInfo(info);
            }
            XRRFreeScreenResources(res);
        }
        XCloseDisplay(dpy);
        return result;
    }
};

void feed_setting(const Guid& setting, std::uint32_t v) {
    std::array<std::uint8_t, 4> data{};
    std::memcpy(data.data(), &v, 4);
    const SettingRecord record{setting, 4, data};
    power_notification_callback(nullptr, kPbtPowerSettingChange, &record);
}

}  // namespace

Sources& linux_sources() {
    static LinuxSources sources;
    return sources;
}

void simulate_display_state(std::uint32_t state) { feed_setting(kConsoleDisplayState, state); }
void simulate_lid(bool open) { feed_setting(kLidswitchStateChange, open ? 1U : 0U); }
void simulate_suspend() { power_notification_callback(nullptr, kPbtApmSuspend, nullptr); }
void simulate_resume() { power_notification_callback(nullptr, kPbtApmResumeSuspend, nullptr); }

}  // namespace ravlon_guest::stromlage
