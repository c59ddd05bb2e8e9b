#include <cstdlib>

#include <gtest/gtest.h>

#include "ravlon_plattform/opengl.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace ravlon_plattform::opengl {
namespace {

// Restores DISPLAY when the test is done.
class DisplayVariable {
public:
    DisplayVariable() {
        if (const char* v = std::getenv("DISPLAY")) saved_ = v, had_ = true;
    }
    ~DisplayVariable() {
        if (had_) setenv("DISPLAY", saved_.c_str(), 1);
        else unsetenv("DISPLAY");
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(OpenGlProbe, FindsOpenGlOnAVirtualDisplay) {
    testing::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb";
    DisplayVariable keep;
    setenv("DISPLAY", display.name().c_str(), 1);
    auto strings = probe_driver();
    ASSERT_TRUE(strings.has_value());
    EXPECT_FALSE(strings->version.empty());
    EXPECT_FALSE(strings->renderer.empty());
    // A second probe works as well: the first released what it made.
    EXPECT_TRUE(probe_driver().has_value());
}

TEST(OpenGlProbe, NoDisplayMeansNoOpenGl) {
    DisplayVariable keep;
    unsetenv("DISPLAY");
    EXPECT_FALSE(probe_driver().has_value());
}

}  // namespace
}  // namespace ravlon_plattform::opengl
