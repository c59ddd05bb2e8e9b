/*
 * Checks the protection rules that decide whether injected clicks and keys may reach a window.
 * pack_area puts a rectangle into 64 bits and unpack_area takes it back out, and window properties
 * store the packed value plus one so that 0 means absent. click_blocked and key_blocked read the
 * flag and area properties of the top-level window under the pointer or holding the focus, through
 * a FakeTree that stands in for the window tree. mark_own_windows writes those same properties
 * from ProtectionSettings onto each window that windows_of_process reports.
 */
#include "ravlon_input/skydd.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace {

namespace input = ravlon_input::input;
using input::AreaRect;
using ravlon_plattform::fonstertrad::Point;
using ravlon_plattform::fonstertrad::WindowId;

// ------------------------------------------------------------------ packing

struct PackCase {
    const char* name;
    AreaRect rect;
    // Four 16-bit fields with x in the lowest bits, each clamped to 0..65535 first.
    std::uint64_t packed;
    AreaRect unpacked;
};
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

const PackCase kPacking[] = {
    {"fields in order from the low bits", {1, 2, 3, 4}, 0x0004'0003'0002'0001, {1, 2, 3, 4}},
    {"all zero is zero (stored as 1)", {0, 0, 0, 0}, 0, {0, 0, 0, 0}},
    {"a negative x is 0", {-5, 10, 20, 30}, 0x001E'0014'000A'0000, {0, 10, 20, 30}},
    {"wider than 65535 is 65535", {0, 0, 70000, 1}, 0x0001'FFFF'0000'0000, {0, 0, 65535, 1}},
    {"every field at its top", {65535, 65535, 65535, 65535}, 0xFFFF'FFFF'FFFF'FFFF, {65535, 65535, 65535, 65535}},
    {"a negative height is 0", {7, 8, 9, -1}, 0x0000'0009'0008'0007, {7, 8, 9, 0}},
};

class AreaPacking : public ::testing::TestWithParam<PackCase> {};

TEST_P(AreaPacking, PacksClampedAndUnpacks) {
    const auto& c = GetParam();
    EXPECT_EQ(input::pack_area(c.rect), c.packed);
    EXPECT_EQ(input::unpack_area(c.packed), c.unpacked);
}

INSTANTIATE_TEST_SUITE_P(Table, AreaPacking, ::testing::ValuesIn(kPacking));

TEST(AreaPacking, InsideIncludesTheLeftAndTopEdgesOnly) {
    const AreaRect r{10, 20, 30, 40};
    EXPECT_TRUE(input::contains(r, 10, 20));
    EXPECT_TRUE(input::contains(r, 39, 59));
    EXPECT_FALSE(input::contains(r, 40, 20));
    EXPECT_FALSE(input::contains(r, 10, 60));
    EXPECT_FALSE(input::contains(r, 9, 30));
    // Half-open ranges: r covers x from 10 to 39 and y from 20 to 59, so a zero-sized area
    // contains no point.
    EXPECT_FALSE(input::contains(AreaRect{0, 0, 0, 0}, 0, 0));
}

TEST(AreaPacking, AFlagCountsUnlessMissingZeroOrAllOnes) {
    EXPECT_FALSE(input::flag_set(std::nullopt));
    EXPECT_FALSE(input::flag_set(0));
    // Besides a missing value and 0, all ones also counts as unset.
    EXPECT_FALSE(input::flag_set(~std::uint64_t{0}));
    EXPECT_TRUE(input::flag_set(1));
    EXPECT_TRUE(input::flag_set(0xFFFF'FFFF));
}

// ------------------------------------------------------------------- tests

// A window tree of the test's making: the pointer over `under`, whose
// top-level window is `top` at (100, 50) on the screen.
struct FakeTree final : ravlon_plattform::fonstertrad::WindowTree {
    static constexpr WindowId kChild = 0x11;
    static constexpr WindowId kTop = 0x10;

    // to_window subtracts the top-level window's origin (100, 50), so this point becomes (30, 20)
    // inside it. The edge cases below are built around that point.
    std::optional<Point> pointer_at = Point{130, 70};  // (30, 20) in the top-level window
    std::optional<WindowId> under = kChild;
    std::optional<WindowId> focused = kChild;
    bool conversion_fails = false;
    // Property store keyed by window and name. set_value overwrites and remove_value erases, and
    // both always report success.
    std::map<std::pair<WindowId, std::string>, std::uint64_t> props;
    std::vector<WindowId> own;

    std::optional<Point> pointer() override { return pointer_at; }
    std::optional<WindowId> window_at_pointer() override { return under; }
    // Only kChild has a parent. Any other id is treated as its own top-level window.
    WindowId top_level(WindowId w) override { return w == kChild ? kTop : w; }
    std::optional<Point> to_window(WindowId, Point p) override {
        if (conversion_fails) return std::nullopt;
        return Point{p.x - 100, p.y - 50};
    }
    std::optional<WindowId> focus() override { return focused; }
    std::optional<std::uint64_t> get_value(WindowId w, std::string_view name) override {
        auto it = props.find({w, std::string(name)});
        if (it == props.end()) return std::nullopt;
        return it->second;
    }
    bool set_value(WindowId w, std::string_view name, std::uint64_t v) override {
        props[{w, std::string(name)}] = v;
        return true;
    }
    bool remove_value(WindowId w, std::string_view name) override {
        props.erase({w, std::string(name)});
        return true;
    }
    // Returns the same list whatever pid is asked for, so the marking tests do not depend on the
    // pid they pass.
    std::vector<WindowId> windows_of_process(std::int32_t) override { return own; }

    // Marks kTop, not kChild, so the cases show that the check climbs from the window under the
    // pointer to its top-level window.
    void protect(std::uint64_t value = 1) { set_value(kTop, input::kProtectedProperty, value); }
    void area(int i, AreaRect r) {
        // Stores the packed rectangle plus one, the same form mark_own_windows writes. i must be a
        // valid index into kAreaProperties, that is 0 to 3 in these cases.
        set_value(kTop, input::kAreaProperties[static_cast<std::size_t>(i)], input::pack_area(r) + 1);
    }
};

struct ClickCase {
    const char* name;
    void (*setup)(FakeTree&);
    bool blocked;
};
void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

const ClickCase kClicks[] = {
    {"no pointer",
     [](FakeTree& t) {
         t.protect();
         t.pointer_at.reset();
     },
     false},
    {"over the bare root",
     [](FakeTree& t) {
         t.protect();
         t.under.reset();
     },
     false},
    {"an unmarked window", [](FakeTree&) {}, false},
    {"marked with all ones counts as unmarked", [](FakeTree& t) { t.protect(~std::uint64_t{0}); }, false},
    {"protected, no areas", [](FakeTree& t) { t.protect(); }, true},
    {"protected, the mark on the child does not count",
     [](FakeTree& t) { t.set_value(FakeTree::kChild, input::kProtectedProperty, 1); }, false},
    {"protected, the pointer cannot be converted",
     [](FakeTree& t) {
         t.protect();
         t.area(0, {0, 0, 1000, 1000});
         // With an area covering everything, a failed conversion still blocks: without window
         // coordinates no area can allow the click.
         t.conversion_fails = true;
     },
     true},
    {"inside the first area",
     [](FakeTree& t) {
         t.protect();
         // A 1×1 area at exactly (30, 20) is enough, because the left and top edges count as
         // inside.
         t.area(0, {30, 20, 1, 1});
     },
     false},
    {"inside the last area only",
     [](FakeTree& t) {
         t.protect();
         t.area(0, {0, 0, 5, 5});
         // Area 0 misses the pointer, so this passes only if the check goes on to the fourth slot.
         t.area(3, {25, 15, 10, 10});
     },
     false},
    {"just right of an area",
     [](FakeTree& t) {
         t.protect();
         // The area spans x 0..29, and the pointer's x of 30 lies just outside it.
         t.area(1, {0, 0, 30, 100});
     },
     true},
    {"just below an area",
     [](FakeTree& t) {
         t.protect();
         t.area(1, {0, 0, 100, 20});
     },
     true},
    {"an area property of 0 is absent",
     [](FakeTree& t) {
         t.protect();
         // A raw 0 carries no area, so the protected window with no real area blocks.
         t.set_value(FakeTree::kTop, input::kAreaProperties[0], 0);
     },
     true},
};

class ClickTest : public ::testing::TestWithParam<ClickCase> {};

TEST_P(ClickTest, BlocksOnlyOutsideTheAreasOfAProtectedWindow) {
    const auto& c = GetParam();
    FakeTree tree;
    c.setup(tree);
    EXPECT_EQ(input::click_blocked(tree), c.blocked);
}

INSTANTIATE_TEST_SUITE_P(Table, ClickTest, ::testing::ValuesIn(kClicks));

struct KeyCase {
    const char* name;
    void (*setup)(FakeTree&);
    bool blocked;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

const KeyCase kKeyTests[] = {
    {"no focus",
     [](FakeTree& t) {
         // With no focused window there is nothing to protect, even though kTop is marked.
         t.protect();
         t.focused.reset();
     },
     false},
    {"focus on an unmarked window", [](FakeTree&) {}, false},
    {"focus in a protected window", [](FakeTree& t) { t.protect(); }, true},
    {"keys allowed there",
     [](FakeTree& t) {
         t.protect();
         // Written on kTop while the focus is on kChild, so key_blocked also judges the focus by
         // its top-level window.
         t.set_value(FakeTree::kTop, input::kKeysAllowedProperty, 1);
     },
     false},
    {"keys allowed of all ones does not count",
     [](FakeTree& t) {
         t.protect();
         t.set_value(FakeTree::kTop, input::kKeysAllowedProperty, ~std::uint64_t{0});
     },
     true},
};

class KeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, BlocksInAProtectedWindowWithoutKeysAllowed) {
    const auto& c = GetParam();
    FakeTree tree;
    c.setup(tree);
    EXPECT_EQ(input::key_blocked(tree), c.blocked);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyTest, ::testing::ValuesIn(kKeyTests));

// ------------------------------------------------------------------ marking

TEST(MarkOwnWindows, MarksEveryOwnWindowWithTheFirstFourAreas) {
    FakeTree tree;
    tree.own = {0x20, 0x30};
    tree.set_value(0x20, input::kKeysAllowedProperty, 1);
    input::ProtectionSettings settings;
    // Five areas are given but only four slots exist, so the fifth is dropped. The second is
    // clamped to x 0 and width 65535, and the all-zero third is stored as 1, not left absent.
    settings.areas = {{1, 2, 3, 4}, {-1, 0, 70000, 5}, {0, 0, 0, 0}, {9, 9, 9, 9}, {7, 7, 7, 7}};
    input::mark_own_windows(tree, 42, settings);
    for (WindowId w : tree.own) {
        EXPECT_EQ(tree.get_value(w, input::kProtectedProperty), 1u);
        // keys_allowed is false in these settings, so the property set on 0x20 beforehand is
        // removed.
        EXPECT_FALSE(tree.get_value(w, input::kKeysAllowedProperty));
        EXPECT_EQ(tree.get_value(w, input::kAreaProperties[0]), 0x0004'0003'0002'0001u + 1);
        EXPECT_EQ(tree.get_value(w, input::kAreaProperties[1]), 0x0005'FFFF'0000'0000u + 1);
        EXPECT_EQ(tree.get_value(w, input::kAreaProperties[2]), 1u);
        EXPECT_EQ(tree.get_value(w, input::kAreaProperties[3]), 0x0009'0009'0009'0009u + 1);
    }
}

TEST(MarkOwnWindows, RemovesWhatTheSettingsNoLongerHold) {
    FakeTree tree;
    tree.own = {0x20};
    input::ProtectionSettings settings;
    settings.keys_allowed = true;
    settings.areas = {{1, 1, 1, 1}, {2, 2, 2, 2}};
    input::mark_own_windows(tree, 42, settings);
    EXPECT_EQ(tree.get_value(0x20, input::kKeysAllowedProperty), 1u);
    EXPECT_TRUE(tree.get_value(0x20, input::kAreaProperties[1]));

    // The second call must clear what the first one wrote: the keys flag and area slot 1 go away,
    // and slot 3 was never written.
    settings.keys_allowed = false;
    settings.areas = {{1, 1, 1, 1}};
    input::mark_own_windows(tree, 42, settings);
    EXPECT_FALSE(tree.get_value(0x20, input::kKeysAllowedProperty));
    EXPECT_TRUE(tree.get_value(0x20, input::kAreaProperties[0]));
    EXPECT_FALSE(tree.get_value(0x20, input::kAreaProperties[1]));
    EXPECT_FALSE(tree.get_value(0x20, input::kAreaProperties[3]));
}

}  // namespace
