/*
 * Tests probe_driver, which reports the OpenGL version and renderer for the display that DISPLAY
 * names. It succeeds on a virtual X display and fails when DISPLAY is unset. EnvSetting sets or
 * removes the variable for each case.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_plattform/opengl.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace ravlon_plattform::opengl {
namespace {

TEST(OpenGlProbe, FindsOpenGlOnAVirtualDisplay) {
    testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", display.name());
    auto strings = probe_driver();
    ASSERT_TRUE(strings.has_value());
    EXPECT_FALSE(strings->version.empty());
    EXPECT_FALSE(strings->renderer.empty());
    // A second probe works as well: the first released what it made.
    EXPECT_TRUE(probe_driver().has_value());
}

TEST(OpenGlProbe, NoDisplayMeansNoOpenGl) {
    // nullopt removes DISPLAY, so there is no display to open.
    ravlon_grund::testing::EnvSetting no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(probe_driver().has_value());
}

}  // namespace
}  // namespace ravlon_plattform::opengl
