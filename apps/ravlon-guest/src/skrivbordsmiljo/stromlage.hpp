#pragma once
// The customer's power state as the technician is told it, kept from power
// notifications, which also raise the screen capture's screen-on counter
// (ravlon_capture::capture::SCREEN_ON_COUNT).
//
// The notification callback keeps the shape of the system's own (a type and a
// setting record) so that every source, real or simulated, feeds it the same
// way.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_guest::stromlage {

using ravlon_proto::proto::Stromlage;

// Process-wide; one atomic each, no lock.
extern std::atomic<bool> sleeping;                // announced sleep, no resume since
extern std::atomic<std::uint32_t> display_state;  // 0 off, 1 on, 2 dimmed
extern std::atomic<bool> lid_open;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

inline constexpr Guid kConsoleDisplayState{
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};
inline constexpr Guid kLidswitchStateChange{
    0xBA3E0F4D, 0xB817, 0x4094, {0xA2, 0xD1, 0xD5, 0x63, 0x79, 0xE6, 0xA0, 0xF3}};

inline constexpr std::uint32_t kPbtApmSuspend = 4;
inline constexpr std::uint32_t kPbtApmResumeSuspend = 7;
inline constexpr std::uint32_t kPbtApmResumeAutomatic = 18;
inline constexpr std::uint32_t kPbtPowerSettingChange = 0x8013;

// A power-setting record: the setting, the stated data length, then the data.
// Only the first min(data_length, data.size()) bytes are read.
struct SettingRecord {
    Guid setting;
    std::uint32_t data_length = 0;
    std::span<const std::uint8_t> data;
};

// The callback every notification source feeds; returns 0.
std::uint32_t power_notification_callback(void* context, std::uint32_t type, const SettingRecord* record);

// Where notifications and the session and display facts come from.
class Sources {
public:
    virtual ~Sources() = default;
    // 0 on success, else an error code, like the registrations they stand for.
    virtual std::uint32_t register_setting(const Guid& setting) = 0;
    virtual std::uint32_t register_suspend_resume() = 0;
    // Whether this process runs in the session that owns the console; none
    // when that cannot be looked up.
    virtual std::optional<bool> in_console_session() = 0;
    // One entry per active display path: whether it is a built-in panel. None
    // when the configuration cannot be read.
    virtual std::optional<std::vector<bool>> active_paths_internal() = 0;
};

// Registers display, lid, then suspend/resume; failures are logged.
void register_power_notifications(Sources& sources);

// The verdict from the values and the two queries (no registration).
Stromlage power_state_from(Sources& sources);

// Registers once per process (on the first call), then judges.
Stromlage current_power_state(Sources& sources);
// The same with this machine's sources.
Stromlage current_power_state();

// This machine's sources: the session from the X display, display paths from
// XRandR, and simulated display power, lid and sleep (a virtual X server has
// no display power management), fed through the functions below.
Sources& linux_sources();

void simulate_display_state(std::uint32_t state);
void simulate_lid(bool open);
void simulate_suspend();
void simulate_resume();

}  // namespace ravlon_guest::stromlage
