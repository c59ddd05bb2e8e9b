/*
 * Checks skrivbordsbild::current and set, which trade a text record of how the desktop picture is
 * shown. current() returns that record, set("") hides the picture, and set(record) brings it back.
 * The first tests use the X root picture that a TestClient puts up, reached through DISPLAY. The
 * others inject a FakeTool per settings tool through Desktops, chosen by the desktop string. They
 * check which stores change, that a partial failure is undone, that the root picture and settings
 * share one record, and that malformed records change nothing.
 */
#include "ravlon_plattform/skrivbordsbild.hpp"

#include <map>
#include <memory>
#include <set>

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
    // The second flag of set_wallpaper picks whether both properties are set. The record then ends
    // in ":esetroot".
    for (const Case c : {Case{"named by _XROOTPMAP_ID", false}, Case{"named by both properties", true}}) {
        SCOPED_TRACE(c.name);
        VirtualDisplay x;
        RAVLON_NEEDS_X(x);
        // current() and set() take no display here, so DISPLAY is pointed at the virtual display
        // for the scope of each case.
        ravlon_grund::testing::EnvSetting on_display("DISPLAY", x.name());
        TestClient setter(x.name());
        ASSERT_TRUE(setter.ok());
        // The third flag keeps the picture after the setter leaves; the next test passes false to
        // see it go.
        setter.set_wallpaper(0x20C040, c.esetroot, true);
        ASSERT_EQ(setter.root_background(10, 10), 0x20C040u);

        const auto shown = bild::current();
        ASSERT_TRUE(shown) << shown.error().display();
        ASSERT_FALSE(shown->empty());
        EXPECT_EQ(shown->ends_with(":esetroot"), c.esetroot);

        ASSERT_TRUE(bild::set(""));
        EXPECT_EQ(bild::current().value(), "") << "nothing left to hide";
        // Hiding is checked on the screen itself: the root background at (10, 10) no longer has
        // the wallpaper colour.
        EXPECT_NE(setter.root_background(10, 10), 0x20C040u);

        ASSERT_TRUE(bild::set(*shown));
        EXPECT_EQ(setter.root_background(10, 10), 0x20C040u);
        // Restoring gives back the same record, so hiding and restoring can be repeated.
        EXPECT_EQ(bild::current().value(), *shown);
    }
}

TEST(Skrivbordsbild, NothingToHideAndAPictureThatIsGone) {
    VirtualDisplay x;
    RAVLON_NEEDS_X(x);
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
    // Once the setter is destroyed without keeping its picture, nothing is shown and the old
    // record can no longer be restored.
    EXPECT_EQ(bild::current().value(), "");
    EXPECT_FALSE(bild::set(name));
    EXPECT_FALSE(bild::set("/usr/share/backgrounds/a.jpg")) << "not a name this desktop gave";
}

using ravlon_grund::Result;

// A desktop's settings in memory; a key in `refused` cannot be written.
class FakeTool final : public bild::SettingsTool {
public:
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::set<std::string> refused;

    Result<std::string> get(const std::string& store, const std::string& key) override {
        auto it = values.find({store, key});
        if (it == values.end()) return ravlon_grund::fail("no such key");
        return it->second;
    }
    Result<void> set(const std::string& store, const std::string& key, const std::string& value) override {
        if (refused.count(key)) return ravlon_grund::fail("refused");
        values[{store, key}] = value;
        return {};
    }
    Result<std::vector<std::string>> keys(const std::string& store) override {
        std::vector<std::string> out;
        // Keys come in map order within a store, so kMonitorB comes before kMonitorA, because ':'
        // sorts before 'D'.
        for (const auto& [k, v] : values)
            if (k.first == store) out.push_back(k.second);
        return out;
    }
};

using Values = std::map<std::pair<std::string, std::string>, std::string>;

const std::string kGnome = "org.gnome.desktop.background";
const std::string kXfce = "xfce4-desktop";
const std::string kMonitorA = "/backdrop/screen0/monitorDP-1/workspace0/image-style";
// A monitor name this record must carry through its separators.
const std::string kMonitorB = "/backdrop/screen0/monitor:a;b=c%/workspace0/image-style";
// A key that is no image-style; the Xfce case expects it unchanged after hiding.
const std::string kLastImage = "/backdrop/screen0/monitorDP-1/workspace0/last-image";

TEST(SkrivbordsbildDesktop, TheRunningDesktopsPictureStyleIsHiddenAndPutBack) {
    struct Case {
        const char* name;
        std::string desktop;  // XDG_CURRENT_DESKTOP
        Values gsettings, xfconf;
        Values hidden_gsettings, hidden_xfconf;  // while hidden; after the restore as before
    };
    const Values gnome_zoom = {{{kGnome, "picture-options"}, "'zoom'"}, {{kGnome, "picture-uri"}, "'file:///a.jpg'"}};
    const Values gnome_none = {{{kGnome, "picture-options"}, "'none'"}, {{kGnome, "picture-uri"}, "'file:///a.jpg'"}};
    const Values xfce_shown = {{{kXfce, kMonitorA}, "5"}, {{kXfce, kMonitorB}, "3"}, {{kXfce, kLastImage}, "/a.jpg"}};
    const Values xfce_none = {{{kXfce, kMonitorA}, "0"}, {{kXfce, kMonitorB}, "0"}, {{kXfce, kLastImage}, "/a.jpg"}};
    // hidden_* is what the stores must hold while hidden. "ubuntu:GNOME" names GNOME second in the
    // list. KDE leaves every store as it was. The already-hidden GNOME case changes nothing.
    const std::vector<Case> cases = {
        {"GNOME, named second", "ubuntu:GNOME", gnome_zoom, {}, gnome_none, {}},
        {"Cinnamon",
         "X-Cinnamon",
         {{{"org.cinnamon.desktop.background", "picture-options"}, "'spanned'"}},
         {},
         {{{"org.cinnamon.desktop.background", "picture-options"}, "'none'"}},
         {}},
        {"MATE",
         "MATE",
         {{{"org.mate.background", "picture-options"}, "'stretched'"}},
         {},
         {{{"org.mate.background", "picture-options"}, "'none'"}},
         {}},
        {"Xfce: every monitor's style, nothing else", "XFCE", {}, xfce_shown, {}, xfce_none},
        {"a desktop not running is left alone", "KDE", gnome_zoom, xfce_shown, gnome_zoom, xfce_shown},
        {"an already hidden picture", "GNOME", gnome_none, {}, gnome_none, {}},
    };
    VirtualDisplay x;
    RAVLON_NEEDS_X(x);
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", x.name());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = std::make_shared<FakeTool>();
        auto xf = std::make_shared<FakeTool>();
        g->values = c.gsettings;
        xf->values = c.xfconf;
        const bild::Desktops desktops{c.desktop, g, xf};

        const auto shown = bild::current(desktops);
        ASSERT_TRUE(shown) << shown.error().display();
        // No root picture is set in this test, so the record is empty exactly when hiding changes
        // no store.
        EXPECT_EQ(shown->empty(), c.gsettings == c.hidden_gsettings && c.xfconf == c.hidden_xfconf);
        ASSERT_TRUE(bild::set("", desktops));
        EXPECT_EQ(g->values, c.hidden_gsettings);
        EXPECT_EQ(xf->values, c.hidden_xfconf);
        EXPECT_EQ(bild::current(desktops).value(), "") << "nothing left to hide";
        // An empty record is never passed to set; the stores must match their start anyway,
        // because hiding changed nothing.
        if (!shown->empty()) {
            ASSERT_TRUE(bild::set(*shown, desktops));
        }
        EXPECT_EQ(g->values, c.gsettings);
        EXPECT_EQ(xf->values, c.xfconf);
    }
}

TEST(SkrivbordsbildDesktop, TheRootPictureAndTheDesktopsSettingShareOneRecord) {
    VirtualDisplay x;
    RAVLON_NEEDS_X(x);
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", x.name());
    TestClient setter(x.name());
    ASSERT_TRUE(setter.ok());
    setter.set_wallpaper(0x20C040, true, true);
    auto g = std::make_shared<FakeTool>();
    g->values = {{{kGnome, "picture-options"}, "'zoom'"}};
    // The xfconf tool is null; a GNOME desktop needs only the gsettings one.
    const bild::Desktops desktops{"GNOME", g, nullptr};

    const auto shown = bild::current(desktops).value();
    // One record carries both parts: the root picture part first, then the gsettings part after
    // ';'.
    EXPECT_TRUE(shown.starts_with("x11-rotbild:0x")) << shown;
    EXPECT_NE(shown.find(";skrivbord:gsettings:"), std::string::npos) << shown;
    ASSERT_TRUE(bild::set("", desktops));
    EXPECT_NE(setter.root_background(10, 10), 0x20C040u);
    EXPECT_EQ(g->values.at({kGnome, "picture-options"}), "'none'");

    // A record that names a tool this machine lacks still brings back the rest.
    EXPECT_FALSE(bild::set(shown, bild::Desktops{"GNOME", nullptr, nullptr}));
    EXPECT_EQ(setter.root_background(10, 10), 0x20C040u);
    ASSERT_TRUE(bild::set(shown, desktops));
    EXPECT_EQ(g->values.at({kGnome, "picture-options"}), "'zoom'");
}

TEST(SkrivbordsbildDesktop, AHidingThatFailsHalfWayPutsBackWhatItHid) {
    struct Case {
        const char* name;
        std::string refused;
    };
    for (const Case& c : {Case{"the first monitor refuses", kMonitorA}, Case{"the second refuses", kMonitorB}}) {
        SCOPED_TRACE(c.name);
        VirtualDisplay x;
        RAVLON_NEEDS_X(x);
        ravlon_grund::testing::EnvSetting on_display("DISPLAY", x.name());
        TestClient setter(x.name());
        setter.set_wallpaper(0x102030, false, true);
        auto xf = std::make_shared<FakeTool>();
        // Both monitors start with a non-zero style; whichever key is refused, the other may
        // already have been changed and has to be put back.
        xf->values = {{{kXfce, kMonitorA}, "5"}, {{kXfce, kMonitorB}, "3"}};
        const auto before = xf->values;
        xf->refused = {c.refused};
        const bild::Desktops desktops{"XFCE", nullptr, xf};
        const auto shown = bild::current(desktops).value();
        // The failed hiding leaves the store as before, keeps the root picture shown and keeps the
        // same record.
        EXPECT_FALSE(bild::set("", desktops));
        EXPECT_EQ(xf->values, before);
        EXPECT_EQ(setter.root_background(10, 10), 0x102030u) << "the root picture stays";
        EXPECT_EQ(bild::current(desktops).value(), shown);
    }
}

TEST(SkrivbordsbildDesktop, ARecordThisProgramDidNotMakeChangesNothing) {
    auto g = std::make_shared<FakeTool>();
    g->values = {{{kGnome, "picture-options"}, "'none'"}};
    const bild::Desktops desktops{"GNOME", g, nullptr};
    // Each record is malformed: one lacks "=value", one names a tool other than gsettings, one has
    // a bad percent escape, one has a space in the value, and one has a trailing part of no known
    // kind. Each must be refused with the stored 'none' untouched.
    for (const std::string bad :
         {"skrivbord:gsettings:org.gnome.desktop.background:picture-options", "skrivbord:dconf:a:b=c",
          "skrivbord:gsettings:a:b=%Z1", "skrivbord:gsettings:a:b=c d", "skrivbord:gsettings:a:b='zoom';/tmp/x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(bild::set(bad, desktops));
        EXPECT_EQ(g->values.at({kGnome, "picture-options"}), "'none'");
    }
}

}  // namespace
