#pragma once
// Namespace ravlon_input::input: the protection of the program's own windows.
// The customer window marks its top-level windows with properties (protected,
// keys allowed, up to four areas where clicks are allowed); before a click or
// key the injecting side reads the marks of the window it would reach. The
// two sides share nothing in memory, only the X server's properties.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ravlon_plattform/fonstertrad.hpp"

namespace ravlon_input::input {

using ravlon_plattform::fonstertrad::WindowId;
using ravlon_plattform::fonstertrad::WindowTree;

inline constexpr std::string_view kProtectedProperty = "RAVLON.SkyddatFonster";
inline constexpr std::string_view kKeysAllowedProperty = "RAVLON.TangenterTillatna";
inline constexpr std::array<std::string_view, 4> kAreaProperties = {"RAVLON.TillatenYta0", "RAVLON.TillatenYta1",
                                                                    "RAVLON.TillatenYta2", "RAVLON.TillatenYta3"};

// A rectangle of client-area pixels as the window keeps it.
struct AreaRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const AreaRect&) const = default;
};

// x in bits 0-15, y 16-31, width 32-47, height 48-63, each clamped to 0..65535.
std::uint64_t pack_area(const AreaRect& r);
AreaRect unpack_area(std::uint64_t packed);
// Whether the client point (px, py) lies in `r` (left and top edges inside).
bool contains(const AreaRect& r, std::int32_t px, std::int32_t py);
// A flag property counts when present and neither 0 nor all ones.
bool flag_set(std::optional<std::uint64_t> value);

// What the customer window wants marked: written by its thread, read by the
// marking.
struct ProtectionSettings {
    std::atomic<bool> keys_allowed{false};
    std::mutex mutex;
    std::vector<AreaRect> areas;  // only the first four count
};
ProtectionSettings& protection_settings();

// Whether `window`'s top-level window is protected, and that window.
std::pair<bool, WindowId> protected_root(WindowTree& tree, std::optional<WindowId> window);

// The click and key tests, over `tree` or this thread's connection to DISPLAY.
bool click_blocked(WindowTree& tree);
bool key_blocked(WindowTree& tree);
bool click_blocked();
bool key_blocked();

// Marks every top-level window of process `pid` as `settings` say; failures
// to set a property are ignored.
void mark_own_windows(WindowTree& tree, std::int32_t pid, ProtectionSettings& settings);
// Over this thread's connection to DISPLAY with the process-wide settings.
void mark_own_windows(std::int32_t pid);

}  // namespace ravlon_input::input
