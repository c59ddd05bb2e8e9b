/*
 * Tests output-name classification and reading the monitor layout of an X display. The cases show
 * that eDP, LVDS and DSI names count as built-in panels. Lowercase variants, other connectors and
 * names that only contain eDP further in do not. read_layout is run against virtual X servers of
 * two sizes and against a display with no server.
 */
#include <string>

#include <gtest/gtest.h>

#include "ravlon_plattform/monitorer.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace monitorer = ravlon_plattform::monitorer;

TEST(Monitors, BuiltInPanelsByOutputName) {
    const struct {
        const char* name;
        bool internal;
    } cases[] = {
        {"eDP-1", true}, {"eDP1", true},      {"LVDS-1", true}, {"DSI-1", true},   {"HDMI-1", false},
        {"DP-1", false}, {"DP-1-eDP", false}, {"edp-1", false}, {"screen", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(monitorer::is_internal_output_name(c.name), c.internal) << c.name;
}

TEST(Monitors, LayoutOfAVirtualScreen) {
    const struct {
        const char* screen;
        std::uint32_t width, height;
    } cases[] = {{"640x480x24", 640, 480}, {"1280x1024x24", 1280, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        ravlon_plattform::testing::VirtualDisplay x(c.screen);
        RAVLON_NEEDS_X(x);
        auto layout = monitorer::read_layout(x.name().c_str());
        ASSERT_TRUE(layout) << layout.error().display();
        EXPECT_EQ(layout->screen_width, c.width);
        EXPECT_EQ(layout->screen_height, c.height);
        // The virtual server's one output covers its screen, as its only monitor.
        ASSERT_EQ(layout->monitors.size(), 1u);
        const auto& m = layout->monitors[0];
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.left, 0);
        EXPECT_EQ(m.top, 0);
        EXPECT_FALSE(m.name.empty());
        EXPECT_FALSE(m.internal);
    }
}

TEST(Monitors, NoDisplayIsAnError) {
    // No server is expected on this display, so read_layout must fail with this exact message.
    auto layout = monitorer::read_layout(":4711");
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().display(), "ingen X-skärm att läsa av");
}
