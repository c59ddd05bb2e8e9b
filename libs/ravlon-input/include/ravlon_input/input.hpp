#pragma once
// Namespace ravlon_input::input: the technician's input events as desktop
// input. Each event becomes a list of input records of the Windows form the
// program was designed around (so the record rules stay one table); sending
// turns the records into XTest events. A filter on the way swallows clicks
// and keys aimed at the program's own protected windows and remembers what
// it pressed, so that everything can be released.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "ravlon_plattform/fonstertrad.hpp"
#include "ravlon_plattform/inmatning.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_input::input {

using ravlon_proto::proto::InputEvent;
using ravlon_proto::proto::PointerButton;

// Record flags, with their Windows values.
inline constexpr std::uint32_t kMove = 0x0001;
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;
inline constexpr std::uint32_t kXDown = 0x0080;
inline constexpr std::uint32_t kXUp = 0x0100;
inline constexpr std::uint32_t kWheel = 0x0800;
inline constexpr std::uint32_t kHWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000;
inline constexpr std::uint32_t kAbsolute = 0x8000;
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyScancode = 0x0008;
// One wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;

struct MouseRecord {
    std::int32_t x = 0;  // 0..65535 over the whole desktop
    std::int32_t y = 0;
    std::uint32_t data = 0;  // wheel amount (two's complement), or 1 back / 2 forward
    std::uint32_t flags = 0;
    bool operator==(const MouseRecord&) const = default;
};

struct KeyRecord {
    std::uint16_t scancode = 0;
    std::uint32_t flags = 0;
    bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

// Injecting one event failed: the desktop took `sent` of `expected` records.
struct InputError {
    std::uint32_t sent = 0;
    std::uint32_t expected = 0;
    std::string display() const;
    bool operator==(const InputError&) const = default;
};

using InjectResult = tl::expected<void, InputError>;

// A key as the filter tracks it: scancode and extended flag.
using KeyId = std::pair<std::uint16_t, bool>;

// One per injecting thread or task.
struct InputFilter {
    std::set<KeyId> pressed_keys;
    std::set<PointerButton> pressed_buttons;
    std::set<PointerButton> blocked_buttons;
    std::set<KeyId> blocked_keys;
    // Whether a click or key now would reach a protected window.
    std::function<bool()> click_test;
    std::function<bool()> key_test;
    // Where the records go.
    std::function<InjectResult(std::span<const InputRecord>)> send;
};

// No-op: X has no per-monitor scaling of input coordinates to opt out of.
void set_dpi_awareness();

// An empty filter whose tests and sending use this thread's connection to
// DISPLAY (opened on first use).
InputFilter new_input_filter();
// The same over given connections, which must outlive the filter.
InputFilter new_input_filter(ravlon_plattform::inmatning::Injector& injector,
                             ravlon_plattform::fonstertrad::WindowTree& tree);

// The records for one event; updates the pressed sets.
std::vector<InputRecord> inject_event(InputFilter& filter, const InputEvent& event);

// The filter's rules, then the records of what passes.
InjectResult filter_and_inject(InputFilter& filter, const InputEvent& event);

// Sends records over this thread's connection to DISPLAY, or over `injector`.
InjectResult send_input(std::span<const InputRecord> records);
InjectResult send_input(ravlon_plattform::inmatning::Injector& injector, std::span<const InputRecord> records);

// The XTest events for one record on `desktop`; none when the record cannot
// be sent (a key without an X keycode).
std::optional<std::vector<ravlon_plattform::inmatning::Action>> actions_of(
    const InputRecord& record, const ravlon_plattform::inmatning::Area& desktop);

// Owns a filter and releases every key and button it holds when dropped, so
// that an input task that is aborted (control withdrawn, the session over)
// leaves nothing pressed on the customer's desktop.
class ReleasingFilter {
public:
    // `target` is the log target of the release's warning.
    explicit ReleasingFilter(InputFilter filter, std::string_view target);
    ~ReleasingFilter();
    ReleasingFilter(const ReleasingFilter&) = delete;
    ReleasingFilter& operator=(const ReleasingFilter&) = delete;

    InputFilter& filter() { return filter_; }
    InjectResult inject(const InputEvent& event) { return filter_and_inject(filter_, event); }
    // Releases everything now, with the warning on failure.
    void release_all();

private:
    InputFilter filter_;
    std::string target_;
};

}  // namespace ravlon_input::input

template <>
struct fmt::formatter<ravlon_input::input::InputError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_input::input::InputError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
