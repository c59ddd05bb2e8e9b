#include "ravlon_plattform/skrivbordsbild.hpp"

#include <gtest/gtest.h>

#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace {

namespace bild = ravlon_plattform::skrivbordsbild;
using ravlon_plattform::testing::TestClient;
using ravlon_plattform::testing::VirtualDisplay;

TEST(Skrivbordsbild, ARootPictureIsHiddenAndBroughtBackByItsName) {
    struct Case {
        const char* name;
        bool esetroot;
    };
    for (const Case c : {Case{"named by _XROOTPMAP_ID", false}, Case{"named by both properties", true}}) {
        SCOPED_TRACE(c.name);
        VirtualDisplay x;
        if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
        ravlon_grund::testing::EnvSetting on_display("DISPLAY", x.name());
        TestClient setter(x.name());
        ASSERT_TRUE(setter.ok());
        setter.set_wallpaper(0x20C040, c.esetroot, true);
        ASSERT_EQ(setter.root_background(10, 10), 0x20C040u);

        const auto shown = bild::current();
        ASSERT_TRUE(shown) << shown.error().display();
        ASSERT_FALSE(shown->empty());
        EXPECT_EQ(shown->ends_with(":esetroot"), c.esetroot);

        ASSERT_TRUE(bild::set(""));
        EXPECT_EQ(bild::current().value(), "") << "nothing left to hide";
        EXPECT_NE(setter.root_background(10, 10), 0x20C040u);

        ASSERT_TRUE(bild::set(*shown));
        EXPECT_EQ(setter.root_background(10, 10), 0x20C040u);
        EXPECT_EQ(bild::current().value(), *shown);
    }
}

TEST(Skrivbordsbild, NothingToHideAndAPictureThatIsGone) {
    VirtualDisplay x;
    if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", x.name());
    EXPECT_EQ(bild::current().value(), "") << "a bare root window has no wallpaper";
    std::string name;
    {
        // A setter that leaves without keeping its picture takes it along.
        TestClient setter(x.name());
        setter.set_wallpaper(0x102030, false, false);
        name = bild::current().value();
        ASSERT_FALSE(name.empty());
    }
    EXPECT_EQ(bild::current().value(), "");
    EXPECT_FALSE(bild::set(name));
    EXPECT_FALSE(bild::set("/usr/share/backgrounds/a.jpg")) << "not a name this desktop gave";
}

}  // namespace
