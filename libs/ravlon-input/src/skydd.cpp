/*
 * Decides whether a click or key press is stopped because its top-level window carries the
 * protection property, and writes those properties onto one process's windows. Allowed areas are
 * packed into four 16-bit fields of one 64-bit value and stored one higher, so a stored zero marks
 * an empty slot. The settings are one function-local static: its areas sit behind its mutex and
 * keys_allowed is atomic. The forms without arguments use this thread's window tree and report
 * nothing blocked when it cannot be opened.
 */
#include "ravlon_input/skydd.hpp"

#include <algorithm>

#include "trad_anslutning.hpp"

namespace ravlon_input::input {
namespace {

// Negative values become 0 and large ones become 65535, so each field fits in its 16 bits.
std::uint64_t clamp16(std::int32_t v) { return static_cast<std::uint64_t>(std::clamp(v, 0, 65535)); }

}  // namespace

std::uint64_t pack_area(const AreaRect& r) {
    // x fills bits 0–15, y bits 16–31, width bits 32–47 and height bits 48–63.
    return clamp16(r.x) | clamp16(r.y) << 16 | clamp16(r.width) << 32 | clamp16(r.height) << 48;
}

AreaRect unpack_area(std::uint64_t p) {
    const auto field = [p](int shift) { return static_cast<std::int32_t>((p >> shift) & 0xffff); };
    return {field(0), field(16), field(32), field(48)};
}

bool contains(const AreaRect& r, std::int32_t px, std::int32_t py) {
    return r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height;
}

// Counts as unset when absent, zero or all ones.
bool flag_set(std::optional<std::uint64_t> value) { return value && *value != 0 && *value != ~std::uint64_t{0}; }

ProtectionSettings& protection_settings() {
    static ProtectionSettings settings;
    return settings;
}

// With no window the result is {false, 0}. Otherwise the flag is read from the window's top-level
// root, not from the window itself.
std::pair<bool, WindowId> protected_root(WindowTree& tree, std::optional<WindowId> window) {
    if (!window) return {false, 0};
    const WindowId root = tree.top_level(*window);
    return {flag_set(tree.get_value(root, kProtectedProperty)), root};
}

bool click_blocked(WindowTree& tree) {
    const auto pointer = tree.pointer();
    if (!pointer) return false;
    const auto [is_protected, root] = protected_root(tree, tree.window_at_pointer());
    if (!is_protected) return false;
    const auto client = tree.to_window(root, *pointer);
    if (!client) return true;
    for (std::string_view name : kAreaProperties) {
        const auto value = tree.get_value(root, name);
        if (!value || *value == 0) continue;
        // Stored values are one above the packing, so one is taken off before unpacking. A point
        // inside any allowed area lets the click through.
        if (contains(unpack_area(*value - 1), client->x, client->y)) return false;
    }
    return true;
}

bool key_blocked(WindowTree& tree) {
    const auto [is_protected, root] = protected_root(tree, tree.focus());
    if (!is_protected) return false;
    return !flag_set(tree.get_value(root, kKeysAllowedProperty));
}

bool click_blocked() {
    WindowTree* tree = thread_window_tree();
    return tree != nullptr && click_blocked(*tree);
}

bool key_blocked() {
    WindowTree* tree = thread_window_tree();
    return tree != nullptr && key_blocked(*tree);
}

void mark_own_windows(WindowTree& tree, std::int32_t pid, ProtectionSettings& settings) {
    std::vector<AreaRect> areas;
    {
        std::lock_guard lock(settings.mutex);
        // Only the copy happens under the lock, so the window calls below run without holding it.
        areas = settings.areas;
    }
    const bool keys_allowed = settings.keys_allowed.load();
    for (WindowId w : tree.windows_of_process(pid)) {
        tree.set_value(w, kProtectedProperty, 1);
        if (keys_allowed)
            tree.set_value(w, kKeysAllowedProperty, 1);
        else
            tree.remove_value(w, kKeysAllowedProperty);
        // Areas fill the slots in order and leftover slots are cleared. Areas beyond the last slot
        // are not stored.
        for (std::size_t i = 0; i < kAreaProperties.size(); ++i) {
            if (i < areas.size())
                tree.set_value(w, kAreaProperties[i], pack_area(areas[i]) + 1);
            else
                tree.remove_value(w, kAreaProperties[i]);
        }
    }
}

void mark_own_windows(std::int32_t pid) {
    if (WindowTree* tree = thread_window_tree()) mark_own_windows(*tree, pid, protection_settings());
}

}  // namespace ravlon_input::input
