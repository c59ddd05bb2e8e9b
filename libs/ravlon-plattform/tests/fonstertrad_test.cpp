#include "ravlon_plattform/fonstertrad.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "ravlon_plattform/inmatning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_plattform/testing/xklient.hpp"

namespace {

namespace fonstertrad = ravlon_plattform::fonstertrad;
namespace inmatning = ravlon_plattform::inmatning;
using ravlon_plattform::testing::RecordingWindow;

class WindowTreeOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (display_.name().empty()) GTEST_SKIP() << "no Xvfb";
        auto tree = fonstertrad::WindowTree::open(display_.name().c_str());
        ASSERT_TRUE(tree) << tree.error().display();
        tree_ = std::move(*tree);
    }
    ravlon_plattform::testing::VirtualDisplay display_;
    std::unique_ptr<fonstertrad::WindowTree> tree_;
};

TEST_F(WindowTreeOnX, AValueRoundTripsAsTwoCardinals) {
    RecordingWindow w(display_.name(), 0, 0, 50, 50);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(tree_->get_value(w.id(), "RAVLON.Prov"));
    ASSERT_TRUE(tree_->set_value(w.id(), "RAVLON.Prov", 0xFEDC'BA98'7654'3210));
    EXPECT_EQ(tree_->get_value(w.id(), "RAVLON.Prov"), 0xFEDC'BA98'7654'3210u);
    ASSERT_TRUE(tree_->remove_value(w.id(), "RAVLON.Prov"));
    EXPECT_FALSE(tree_->get_value(w.id(), "RAVLON.Prov"));
}

TEST_F(WindowTreeOnX, OneCardinalIsNoValue) {
    RecordingWindow w(display_.name(), 0, 0, 50, 50);
    ASSERT_TRUE(w.ok());
    w.set_cardinals("RAVLON.Prov", {1});
    EXPECT_FALSE(tree_->get_value(w.id(), "RAVLON.Prov"));
}

TEST_F(WindowTreeOnX, AWindowThatIsGoneReadsAsAbsent) {
    std::uint64_t gone = 0;
    {
        RecordingWindow w(display_.name(), 0, 0, 50, 50);
        ASSERT_TRUE(w.ok());
        gone = w.id();
    }
    EXPECT_FALSE(tree_->get_value(gone, "RAVLON.Prov"));
    EXPECT_FALSE(tree_->set_value(gone, "RAVLON.Prov", 1));
    EXPECT_FALSE(tree_->to_window(gone, {1, 1}));
    EXPECT_EQ(tree_->top_level(gone), gone);
}

TEST_F(WindowTreeOnX, FindsTheWindowsOfAProcessAndTheFocus) {
    RecordingWindow mine(display_.name(), 0, 0, 50, 50);
    RecordingWindow other(display_.name(), 60, 0, 50, 50);
    ASSERT_TRUE(mine.ok() && other.ok());
    mine.set_pid(static_cast<std::int32_t>(::getpid()));
    other.set_pid(1);
    EXPECT_EQ(tree_->windows_of_process(static_cast<std::int32_t>(::getpid())),
              (std::vector<fonstertrad::WindowId>{mine.id()}));
    other.focus();
    EXPECT_EQ(tree_->focus(), other.id());
    EXPECT_EQ(tree_->to_window(other.id(), {70, 5}), (fonstertrad::Point{10, 5}));
}

TEST_F(WindowTreeOnX, TheServerRefusingAKeyCountsWhatCameBefore) {
    auto injector = inmatning::Injector::open(display_.name().c_str());
    ASSERT_TRUE(injector);
    using Kind = inmatning::Action::Kind;
    // Keycode 7 lies below the range every X server has.
    const std::vector<inmatning::Action> actions{
        {Kind::Motion, 5, 5, 0, false}, {Kind::Key, 0, 0, 7, true}, {Kind::Motion, 6, 6, 0, false}};
    EXPECT_EQ((*injector)->perform(actions), 1u);
    EXPECT_EQ((*injector)->perform(std::span(actions).first(1)), 1u);
    EXPECT_EQ((*injector)->screen(), (inmatning::Area{0, 0, 640, 480}));
}

}  // namespace
