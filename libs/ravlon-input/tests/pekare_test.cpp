/*
 * Table-driven checks that desktop_of gives the bounding box of the listed monitors, or the screen
 * when none are listed, and that to_pixel spreads a 16-bit position over that box. LandsOnThePixel
 * sends each PointCase through both calls. Every expected pixel here equals the box origin plus
 * floor(value × size / 65536).
 */
#include "ravlon_input/pekare.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace ravlon_input::pekare {
// Lets gtest print a Pixel as "(x, y)" in failure messages. It sits in Pixel's namespace so that
// argument-dependent lookup finds it.
void PrintTo(const Pixel& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace ravlon_input::pekare

namespace {

using ravlon_input::pekare::Area;
using ravlon_input::pekare::desktop_of;
using ravlon_input::pekare::Pixel;
using ravlon_input::pekare::to_pixel;

struct PointCase {
    const char* name;
    std::vector<Area> monitors;
    std::uint16_t x, y;
    Pixel expected;
};
// Prints only the case name, so a failing row and its generated test name are easy to identify.
void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

// Used only when a case lists no monitors. With monitors listed the result does not depend on it,
// as the bounding-box test shows.
const Area kScreen{0, 0, 1920, 1080};
const std::vector<Area> kOne{{0, 0, 1920, 1080}};
// Side by side, the right one taller and lower.
const std::vector<Area> kTwo{{0, 0, 1280, 720}, {1280, 0, 1920, 1080}};
// The second above the first, as a layout with an offset origin gives it.
const std::vector<Area> kStacked{{100, 600, 800, 600}, {100, 0, 800, 600}};

// The seam cases, worked through: the two-monitor box is 3200 wide, so 26215 × 3200 / 65536 ≈
// 1280.03 gives 1280, the right monitor's first column, and 26213 gives ≈ 1279.93, so 1279.
const PointCase kPoints[] = {
    {"one: the top left corner", kOne, 0, 0, {0, 0}},
    {"one: the last value is the last pixel", kOne, 65535, 65535, {1919, 1079}},
    {"one: the middle", kOne, 32768, 32768, {960, 540}},
    {"two: the left monitor's middle", kTwo, 13108, 21845, {640, 359}},
    {"two: the right monitor's first pixel", kTwo, 26215, 0, {1280, 0}},
    {"two: the right monitor's last pixel", kTwo, 65535, 65535, {3199, 1079}},
    {"two: just left of the seam", kTwo, 26213, 100, {1279, 1}},
    {"stacked: the origin is the box's corner", kStacked, 0, 0, {100, 0}},
    {"stacked: the lower monitor's middle", kStacked, 32768, 49152, {500, 900}},
    {"none listed: the screen", {}, 32768, 0, {960, 0}},
};

class PointerMapping : public ::testing::TestWithParam<PointCase> {};

TEST_P(PointerMapping, LandsOnThePixel) {
    const auto& c = GetParam();
    EXPECT_EQ(to_pixel(c.x, c.y, desktop_of(c.monitors, kScreen)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PointerMapping, ::testing::ValuesIn(kPoints));

TEST(Desktop, IsTheMonitorsBoundingBox) {
    EXPECT_EQ(desktop_of(kTwo, kScreen), (Area{0, 0, 3200, 1080}));
    EXPECT_EQ(desktop_of(kStacked, kScreen), (Area{100, 0, 800, 1200}));
    EXPECT_EQ(desktop_of({}, kScreen), kScreen);
}

}  // namespace
