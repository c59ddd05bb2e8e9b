// Injection on a real X server: a window of the test's own records what
// reaches it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "ravlon_input/input.hpp"
#include "ravlon_input/skydd.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_plattform/testing/xklient.hpp"

namespace {

namespace input = ravlon_input::input;
namespace in = ravlon_proto::proto::input;
using ravlon_plattform::testing::RecordingWindow;
using ravlon_proto::proto::NormalizedPoint;
using ravlon_proto::proto::PointerButton;
using Button = RecordingWindow::Button;

class OnXServer : public ::testing::Test {
protected:
    void SetUp() override {
        RAVLON_NEEDS_X(display_);
        // The injector and the window tree are opened on the same display by name, so injected
        // events and window queries reach the same server.
        auto injector = ravlon_plattform::inmatning::Injector::open(display_.name().c_str());
        ASSERT_TRUE(injector) << injector.error().display();
        injector_ = std::move(*injector);
        auto tree = ravlon_plattform::fonstertrad::WindowTree::open(display_.name().c_str());
        ASSERT_TRUE(tree) << tree.error().display();
        tree_ = std::move(*tree);
        filter_ = input::new_input_filter(*injector_, *tree_);
    }

    void inject(const std::vector<input::InputEvent>& events) {
        for (const auto& e : events) {
            auto r = input::filter_and_inject(filter_, e);
            // An ASSERT inside a void helper returns only from the helper. The calling test keeps
            // running and later expectations may fail as a result.
            ASSERT_TRUE(r) << r.error().display();
        }
    }

    // Each scancode becomes a press and then a release. Modifiers have to be sent by hand, as
    // KeysTypeTheirText does with Shift.
    static std::vector<input::InputEvent> type(const std::vector<std::uint16_t>& scancodes) {
        std::vector<input::InputEvent> out;
        for (auto sc : scancodes) {
            out.push_back(in::Key{{sc, false, true}});
            out.push_back(in::Key{{sc, false, false}});
        }
        return out;
    }

    // The screen is 640x480: a quarter is 160 across and 120 down.
    static constexpr NormalizedPoint kQuarter{0.25f, 0.25f};

    ravlon_plattform::testing::VirtualDisplay display_;
    std::unique_ptr<ravlon_plattform::inmatning::Injector> injector_;
    std::unique_ptr<ravlon_plattform::fonstertrad::WindowTree> tree_;
    // Declared after injector_ and tree_, so it is destroyed before them and they outlive it.
    input::InputFilter filter_;
};

TEST_F(OnXServer, KeysTypeTheirText) {
    RecordingWindow w(display_.name(), 0, 0, 640, 480);
    ASSERT_TRUE(w.ok());
    // Key events go to the focused window, so without this the typed text would not reach w.
    w.focus();
    // Holding scancode 0x2A (left Shift) around 0x23 produces the capital letter that starts the
    // expected "Hej 10.".
    inject({in::Key{{0x2A, false, true}}, in::Key{{0x23, false, true}}, in::Key{{0x23, false, false}},
            in::Key{{0x2A, false, false}}});
    inject(type({0x12, 0x24, 0x39, 0x02, 0x0B, 0x34}));  // "ej 10."
    w.collect();
    EXPECT_EQ(w.text(), "Hej 10.");
}

TEST_F(OnXServer, PointerMovesAndClicksLandOnTheirPixels) {
    RecordingWindow w(display_.name(), 100, 50, 200, 100);
    ASSERT_TRUE(w.ok());
    inject({in::MouseMove{kQuarter}});
    // kQuarter is 0.25 × 640 = 160 across and 0.25 × 480 = 120 down.
    EXPECT_EQ(tree_->pointer(), (ravlon_plattform::fonstertrad::Point{160, 120}));
    inject({in::MouseButton{PointerButton::Left, true, kQuarter}, in::MouseButton{PointerButton::Left, false, kQuarter},
            in::MouseButton{PointerButton::Right, true, kQuarter},
            in::MouseButton{PointerButton::Right, false, kQuarter}, in::MouseScroll{0, -1, kQuarter}});
    w.collect();
    ASSERT_FALSE(w.motions().empty());
    EXPECT_EQ(w.motions().back(), (RecordingWindow::Motion{160, 120}));
    // The window starts at (100, 50), so screen (160, 120) is (60, 70) inside it. The right button
    // arrives as X button 3, and a vertical scroll of −1 arrives as a press and release of button
    // 5.
    EXPECT_EQ(w.buttons(), (std::vector<Button>{{1, true, 60, 70},
                                                {1, false, 60, 70},
                                                {3, true, 60, 70},
                                                {3, false, 60, 70},
                                                {5, true, 60, 70},
                                                {5, false, 60, 70}}));
}

TEST_F(OnXServer, NothingReachesAProtectedWindowOutsideItsArea) {
    RecordingWindow w(display_.name(), 100, 50, 200, 100);
    ASSERT_TRUE(w.ok());
    // mark_own_windows finds windows by process id, so the window must carry this process's pid to
    // be marked.
    w.set_pid(static_cast<std::int32_t>(::getpid()));
    w.focus();
    input::ProtectionSettings settings;
    // The allowed area is in window coordinates. The click at window (60, 70) falls outside it,
    // and because keys_allowed is still false the typed key is dropped too.
    settings.areas = {{0, 0, 20, 20}};
    input::mark_own_windows(*tree_, static_cast<std::int32_t>(::getpid()), settings);
    EXPECT_TRUE(input::flag_set(tree_->get_value(w.id(), input::kProtectedProperty)));

    inject(
        {in::MouseButton{PointerButton::Left, true, kQuarter}, in::MouseButton{PointerButton::Left, false, kQuarter}});
    inject(type({0x1E}));
    w.collect();
    EXPECT_TRUE(w.buttons().empty());
    EXPECT_EQ(w.text(), "");

    // Inside the allowed area (10, 10 in the window) the click goes through.
    const NormalizedPoint in_area{110.0f / 640, 60.0f / 480};
    inject({in::MouseButton{PointerButton::Left, true, in_area}, in::MouseButton{PointerButton::Left, false, in_area}});
    w.collect();
    EXPECT_EQ(w.buttons(), (std::vector<Button>{{1, true, 10, 10}, {1, false, 10, 10}}));

    // Keys, once allowed.
    settings.keys_allowed = true;
    // Marking again writes the keys-allowed property onto the same window, so the next key goes
    // through.
    input::mark_own_windows(*tree_, static_cast<std::int32_t>(::getpid()), settings);
    inject(type({0x1E}));
    w.collect();
    EXPECT_EQ(w.text(), "a");
}

TEST_F(OnXServer, AnUnprotectedWindowBesideAProtectedOneGetsItsClicks) {
    RecordingWindow guarded(display_.name(), 0, 0, 100, 100);
    // The window named open has no pid set, so marking leaves it alone. The click at (160, 120)
    // lies inside open and outside guarded's 0..99 span.
    RecordingWindow open(display_.name(), 100, 50, 200, 100);
    ASSERT_TRUE(guarded.ok() && open.ok());
    guarded.set_pid(static_cast<std::int32_t>(::getpid()));
    input::ProtectionSettings settings;
    input::mark_own_windows(*tree_, static_cast<std::int32_t>(::getpid()), settings);
    inject(
        {in::MouseButton{PointerButton::Left, true, kQuarter}, in::MouseButton{PointerButton::Left, false, kQuarter}});
    open.collect();
    EXPECT_EQ(open.buttons(), (std::vector<Button>{{1, true, 60, 70}, {1, false, 60, 70}}));
    // Shows that marking reaches only the windows of this process.
    EXPECT_FALSE(tree_->get_value(open.id(), input::kProtectedProperty));
}

}  // namespace

namespace {

TEST(OnTwoMonitors, APositionLandsOnTheMonitorItFallsOn) {
    // The screen is larger than the two monitors side by side: positions
    // span the monitors, not the screen.
    ravlon_plattform::testing::VirtualDisplay display("1400x600x24");
    RAVLON_NEEDS_X(display);
    ASSERT_TRUE(ravlon_plattform::testing::set_monitors(display.name(), {{0, 0, 640, 480}, {640, 0, 640, 480}}));
    auto injector = ravlon_plattform::inmatning::Injector::open(display.name().c_str());
    ASSERT_TRUE(injector);
    auto tree = ravlon_plattform::fonstertrad::WindowTree::open(display.name().c_str());
    ASSERT_TRUE(tree);
    // Confirms that the injector picked up the monitors set above. Otherwise the mapping below
    // would use the whole screen.
    EXPECT_EQ((*injector)->monitors().size(), 2u);
    auto filter = input::new_input_filter(**injector, **tree);

    RecordingWindow right(display.name(), 640, 0, 640, 480);
    ASSERT_TRUE(right.ok());
    // The middle of the right monitor.
    const NormalizedPoint middle{0.75f, 0.5f};
    for (const input::InputEvent& e : std::vector<input::InputEvent>{
             in::MouseButton{PointerButton::Left, true, middle}, in::MouseButton{PointerButton::Left, false, middle}})
        ASSERT_TRUE(input::filter_and_inject(filter, e));
    EXPECT_EQ((*tree)->pointer(), (ravlon_plattform::fonstertrad::Point{960, 240}));
    right.collect();
    // The right window starts at x 640, so screen (960, 240) is (320, 240) inside it.
    EXPECT_EQ(right.buttons(), (std::vector<Button>{{1, true, 320, 240}, {1, false, 320, 240}}));
}

}  // namespace
