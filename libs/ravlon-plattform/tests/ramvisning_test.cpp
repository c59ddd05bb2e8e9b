/*
 * Tests that a presenter puts a pixel buffer into a GLFW window unchanged. A small window with no
 * client API is opened on a virtual display. A patterned buffer is presented, then read back and
 * compared. A buffer whose length is not width times height is refused. Teardown releases the
 * presenter, then the window, then GLFW.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_plattform/ramvisning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace ravlon_plattform::ramvisning {
namespace {

TEST(Presenter, WhatIsPresentedIsWhatTheWindowShows) {
    testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", display.name());
    ASSERT_TRUE(glfwInit());
    // The window gets no OpenGL or other client-API context.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    const int w = 37, h = 21;
    GLFWwindow* window = glfwCreateWindow(w, h, "prov", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // Wait until the server has mapped it: a put into an unmapped window is lost.
    for (int i = 0; i < 200 && !glfwGetWindowAttrib(window, GLFW_VISIBLE); ++i) glfwWaitEventsTimeout(0.01);

    std::vector<std::uint32_t> pixels(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pixels[y * w + x] = static_cast<std::uint32_t>(x * 6) << 16 | (y * 11) << 8 | ((x + y) & 0xFF);
    auto presenter = open(window);
    ASSERT_TRUE(presenter.has_value()) << presenter.error().display();
    ASSERT_TRUE((*presenter)->present(pixels, w, h).has_value());
    auto shown = read_back(window, w, h);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, pixels);
    // 5 pixels where 37*21 = 777 are needed, so present must fail.
    EXPECT_FALSE((*presenter)->present(std::vector<std::uint32_t>(5), w, h).has_value());

    // The presenter is released before the window it draws into is destroyed.
    presenter->reset();
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace
}  // namespace ravlon_plattform::ramvisning
