/*
 * Tests `WindowTree` and `Injector` against a virtual X display. `RecordingWindow` makes real
 * windows whose properties, process ids and focus the tree must find. Values are stored as window
 * properties, and gone windows and gone servers must read as absent. Each test gets a fresh
 * display through the fixture, and the last test kills the display under open connections.
 */
#include "ravlon_plattform/fonstertrad.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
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
    // `RAVLON_NEEDS_X` runs on `display_` first; the tree is then opened on that display's name
    // and kept for the test.
    void SetUp() override {
        RAVLON_NEEDS_X(display_);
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
    // A 64-bit value fills all 64 bits, so storing it as two cardinals must keep both halves.
    ASSERT_TRUE(tree_->set_value(w.id(), "RAVLON.Prov", 0xFEDC'BA98'7654'3210));
    EXPECT_EQ(tree_->get_value(w.id(), "RAVLON.Prov"), 0xFEDC'BA98'7654'3210u);
    ASSERT_TRUE(tree_->remove_value(w.id(), "RAVLON.Prov"));
    EXPECT_FALSE(tree_->get_value(w.id(), "RAVLON.Prov"));
}

// A property with only one cardinal is not read as a value.
TEST_F(WindowTreeOnX, OneCardinalIsNoValue) {
    RecordingWindow w(display_.name(), 0, 0, 50, 50);
    ASSERT_TRUE(w.ok());
    w.set_cardinals("RAVLON.Prov", {1});
    EXPECT_FALSE(tree_->get_value(w.id(), "RAVLON.Prov"));
}

// When the window object leaves scope its connection closes and the server destroys the window.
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
    // For a window that no longer exists, `top_level` returns the id it was given.
    EXPECT_EQ(tree_->top_level(gone), gone);
}

TEST_F(WindowTreeOnX, FindsTheWindowsOfAProcessAndTheFocus) {
    RecordingWindow mine(display_.name(), 0, 0, 50, 50);
    RecordingWindow other(display_.name(), 60, 0, 50, 50);
    ASSERT_TRUE(mine.ok() && other.ok());
    mine.set_pid(static_cast<std::int32_t>(::getpid()));
    other.set_pid(1);
    // Only the window carrying this process's id is returned; the other window carries pid 1.
    EXPECT_EQ(tree_->windows_of_process(static_cast<std::int32_t>(::getpid())),
              (std::vector<fonstertrad::WindowId>{mine.id()}));
    other.focus();
    EXPECT_EQ(tree_->focus(), other.id());
    // The other window sits at x 60, so the root point (70, 5) is (10, 5) inside it.
    EXPECT_EQ(tree_->to_window(other.id(), {70, 5}), (fonstertrad::Point{10, 5}));
}

TEST_F(WindowTreeOnX, TheServerRefusingAKeyCountsWhatCameBefore) {
    auto injector = inmatning::Injector::open(display_.name().c_str());
    ASSERT_TRUE(injector);
    using Kind = inmatning::Action::Kind;
    // Keycode 7 lies below the range every X server has.
    const std::vector<inmatning::Action> actions{
        {Kind::Motion, 5, 5, 0, false}, {Kind::Key, 0, 0, 7, true}, {Kind::Motion, 6, 6, 0, false}};
    // The refused key stops the run, and the count is the one motion before it.
    EXPECT_EQ((*injector)->perform(actions), 1u);
    // A single motion with no key is performed in full.
    EXPECT_EQ((*injector)->perform(std::span(actions).first(1)), 1u);
    // The virtual display's screen is 640 by 480 at the origin.
    EXPECT_EQ((*injector)->screen(), (inmatning::Area{0, 0, 640, 480}));
}

// A server killed under open connections (a crash, an ended session) leaves
// nothing to find and nothing done, call after call, and the process goes on.
// Each call is also the first on a connection of its own: the one that meets
// the broken connection.
TEST_F(WindowTreeOnX, AServerThatGoesAwayAnswersNothing) {
    using Kind = inmatning::Action::Kind;
    const std::vector<inmatning::Action> move{{Kind::Motion, 5, 5, 0, false}};
    // After the kill, no id can be found, so any value serves.
    const fonstertrad::WindowId window = 1;  // any id: nothing is there to ask
    struct Case {
        const char* name;
        std::function<bool(fonstertrad::WindowTree&, inmatning::Injector&)> answers_nothing;
    };
    const std::vector<Case> cases{
        {"pointer", [](auto& t, auto&) { return !t.pointer(); }},
        {"window_at_pointer", [](auto& t, auto&) { return !t.window_at_pointer(); }},
        {"top_level", [&](auto& t, auto&) { return t.top_level(window) == window; }},
        {"to_window",
         [&](auto& t, auto&) {
             return !t.to_window(window, {1, 1});
         }},
        {"focus", [](auto& t, auto&) { return !t.focus(); }},
        {"get_value", [&](auto& t, auto&) { return !t.get_value(window, "RAVLON.Prov"); }},
        {"set_value", [&](auto& t, auto&) { return !t.set_value(window, "RAVLON.Prov", 1); }},
        {"remove_value", [&](auto& t, auto&) { return !t.remove_value(window, "RAVLON.Prov"); }},
        {"windows_of_process", [](auto& t, auto&) { return t.windows_of_process(1).empty(); }},
        {"monitors", [](auto&, auto& i) { return i.monitors().empty(); }},
        {"screen", [](auto&, auto& i) { return i.screen() == inmatning::Area{}; }},
        {"perform", [&](auto&, auto& i) { return i.perform(move) == 0; }},
    };
    struct Connections {
        std::unique_ptr<fonstertrad::WindowTree> tree;
        std::unique_ptr<inmatning::Injector> injector;
    };
    std::vector<Connections> connections;
    // Each case gets its own connection pair, and each pair performs one motion so that it is live
    // before the kill.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto tree = fonstertrad::WindowTree::open(display_.name().c_str());
        auto injector = inmatning::Injector::open(display_.name().c_str());
        ASSERT_TRUE(tree && injector);
        ASSERT_EQ((*injector)->perform(move), 1u);
        connections.push_back({std::move(*tree), std::move(*injector)});
    }
    // The server dies while all the connections are still open.
    display_.kill();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        Connections& c = connections[n];
        // This case is the first call on its connection, then every case is repeated on that same
        // broken connection.
        EXPECT_TRUE(cases[n].answers_nothing(*c.tree, *c.injector));
        for (const Case& again : cases) EXPECT_TRUE(again.answers_nothing(*c.tree, *c.injector)) << again.name;
    }
}

}  // namespace
