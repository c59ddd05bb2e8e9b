// The shell on a real display: a close asked for by another thread, a display
// that goes away, a second window the display refuses, the pointer across a
// change of size. Each runs in a child process, since the shell leaves
// process-wide state behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "ravlon_fonster/skal.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_fonster {
namespace {

namespace tema = ravlon_tema::tema;

// Runs the shell on `display` with an app that asks for frames all the time
// and calls `each_frame` in every one; the result of the run.
ravlon_grund::Result<void> run_on(const std::string& display, const std::function<void(skal::Frame&, int)>& each_frame,
                                  skal::RunOptions options = {}) {
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", display);
    ImGuiContext* ctx = ImGui::CreateContext();
    tema::apply_theme(ctx);
    int frames = 0;
    auto creator = [&](ImGuiContext*) -> skal::App {
        return [&](skal::Frame& f) {
            each_frame(f, ++frames);
            tema::request_repaint(0.02);
        };
    };
    skal::WindowAttributes attributes;
    attributes.title = "skal";
    return skal::run(attributes, skal::Drawing::Cpu, ctx, creator, options);
}

ravlon_grund::Result<void> run_on(const std::string& display, const std::function<void(int)>& each_frame,
                                  skal::RunOptions options = {}) {
    return run_on(
        display, [&](skal::Frame&, int frame) { each_frame(frame); }, std::move(options));
}

TEST(Shell, ACloseFromAnotherThreadEndsTheRunAsTheWindowsOwnClose) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    EXPECT_EXIT(
        {
            std::thread closer;
            auto r = run_on(display.name(), [&](int frame) {
                if (frame == 3) closer = std::thread([] { skal::request_close_from_any_thread(); });
            });
            closer.join();
            // Asked before the next window opens: that one closes at once.
            auto again = run_on(display.name(), [](int) {});
            std::_Exit(r && again ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

// Another thread's wake-ups (the session's repaints) go on while windows
// open and end, library start and end included: none reaches a library
// that is being ended.
TEST(Shell, WakeUpsFromAnotherThreadWhileWindowsOpenAndEnd) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    EXPECT_EXIT(
        {
            std::atomic<bool> stop{false};
            std::thread waker([&] {
                while (!stop) {
                    skal::request_repaint_from_any_thread();
                    std::this_thread::yield();
                }
            });
            bool all = true;
            for (int i = 0; i < 30; ++i)
                all = run_on(display.name(),
                             [](int frame) {
                                 if (frame == 2) skal::request_close_from_any_thread();
                             })
                          .has_value() &&
                      all;
            stop = true;
            waker.join();
            std::_Exit(all ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(Shell, ALostDisplayIsHandedToTheCallerInsteadOfEndingTheProcess) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    EXPECT_EXIT(
        {
            skal::RunOptions options;
            options.display_lost = [] { std::_Exit(7); };
            (void)run_on(
                display.name(),
                [&](int frame) {
                    if (frame == 3) display.kill();
                },
                options);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(7), "");
}

// Opens a second window whose wanted title changes once the first one is on
// the display; 7 when the display then shows the new title.
int second_title_follows(const std::string& display) {
    // The name it shows may arrive after the window opened.
    const std::string before = "Du ser teknikerns skärm";
    const std::string after = "Du ser Annas skärm";
    std::string title = before;
    skal::SecondWindow second;
    second.wanted = [&title] {
        skal::WindowAttributes a;
        a.title = title;
        a.width = 200;
        a.height = 100;
        return std::optional{a};
    };
    second.make_context = [] {
        ImGuiContext* c = ImGui::CreateContext();
        tema::apply_theme(c);
        return c;
    };
    second.creator = [](ImGuiContext*) -> skal::App { return [](skal::Frame&) {}; };
    skal::RunOptions options;
    options.second = second;
    ravlon_plattform::testing::TestClient x(display);
    bool renamed = false;
    (void)run_on(
        display,
        [&](int frame) {
            const auto names = x.window_names();
            auto shown = [&names](const std::string& t) {
                return std::find(names.begin(), names.end(), t) != names.end();
            };
            if (title == before && shown(before)) title = after;
            if (title == after && shown(after)) renamed = true;
            // About a minute of frames on a loaded machine, then give up.
            if (renamed || frame > 3000) skal::request_close_from_any_thread();
        },
        options);
    return renamed ? 7 : 1;
}

TEST(Shell, TheSecondWindowsTitleFollowsWhatItIsToShow) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    EXPECT_EXIT(std::_Exit(second_title_follows(display.name())), ::testing::ExitedWithCode(7), "");
}

// A second window, wanted while `wanted` says so, that the display refuses:
// it asks for no size.
skal::SecondWindow refused_second(const bool& wanted) {
    skal::SecondWindow second;
    second.wanted = [&wanted]() -> std::optional<skal::WindowAttributes> {
        if (!wanted) return std::nullopt;
        skal::WindowAttributes a;
        a.title = "Du ser teknikerns skärm";
        a.width = 0;
        a.height = 0;
        return a;
    };
    second.make_context = [] { return ImGui::CreateContext(); };
    second.creator = [](ImGuiContext*) -> skal::App { return [](skal::Frame&) {}; };
    return second;
}

// A second window the display refuses (no size) is tried once while it is
// wanted, and once more after it stopped being wanted and is wanted again; 7
// when exactly those two refusals were logged over many turns.
int refused_second_is_not_retried_every_turn(const std::string& display) {
    ravlon_grund::log::Capture logs;
    bool wanted = true;
    skal::SecondWindow second = refused_second(wanted);
    skal::RunOptions options;
    options.second = second;
    (void)run_on(
        display,
        [&](int frame) {
            if (frame == 20) wanted = false;
            if (frame == 21) wanted = true;
            if (frame == 40) skal::request_close_from_any_thread();
        },
        options);
    return logs.find("det andra fönstret gick inte att öppna").size() == 2 ? 7 : 1;
}

TEST(Shell, ASecondWindowTheDisplayRefusesIsNotAskedForOnEveryTurn) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    EXPECT_EXIT(std::_Exit(refused_second_is_not_retried_every_turn(display.name())), ::testing::ExitedWithCode(7), "");
}

// A second window the display refuses has its content drawn inside the main
// window, after the main window's own, while it is wanted, and no longer once
// it is not; 7 when every frame saw that.
int refused_second_is_drawn_inside(const std::string& display) {
    bool wanted = true;
    int made = 0, inside_frames = 0, wrong = 0;
    bool main_drawn = false;
    skal::SecondWindow second = refused_second(wanted);
    second.inside = [&](ImGuiContext* ctx) -> skal::App {
        ++made;
        if (ctx != ImGui::GetCurrentContext()) ++wrong;
        return [&](skal::Frame& f) {
            ++inside_frames;
            // In the main window's frame, after its own content.
            if (!f.second_inside || !main_drawn) ++wrong;
            main_drawn = false;
        };
    };
    skal::RunOptions options;
    options.second = second;
    int before_unwanted = 0, while_unwanted = 0;
    (void)run_on(
        display,
        [&](int frame) {
            main_drawn = true;
            if (frame == 20) wanted = false;
            // The frame that stopped wanting it still drew it; none after.
            if (frame == 21) before_unwanted = inside_frames;
            if (frame == 29) while_unwanted = inside_frames - before_unwanted;
            if (frame == 30) wanted = true;
            if (frame == 50) skal::request_close_from_any_thread();
        },
        options);
    // Refused once each time it was wanted; drawn inside in the frames between.
    const bool right = made == 2 && wrong == 0 && while_unwanted == 0;
    return right && before_unwanted >= 18 && inside_frames - before_unwanted >= 18 ? 7 : 1;
}

TEST(Shell, ASecondWindowTheDisplayRefusesIsDrawnInsideTheMainWindow) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    EXPECT_EXIT(std::_Exit(refused_second_is_drawn_inside(display.name())), ::testing::ExitedWithCode(7), "");
}

// The pointer stays still while the window shrinks away from under it and
// grows back: the window knows where the pointer is again without a move, so
// a click there lands (a question shown after the strip). 7 when it did.
int pointer_is_known_after_the_window_grows_back(const std::string& display) {
    ravlon_plattform::testing::TestClient pointer(display);
    if (!pointer.ok()) return 2;
    enum class Step { Enter, Shrunk, Grown } step = Step::Enter;
    const ImVec2 at(100, 150);
    bool known_again = false;
    (void)run_on(display, [&](skal::Frame& f, int frame) {
        const ImVec2 pos = ImGui::GetIO().MousePos;
        const bool there = ImGui::IsMousePosValid() && pos.x == at.x && pos.y == at.y;
        if (frame == 1) pointer.move_pointer(static_cast<int>(at.x), static_cast<int>(at.y));
        if (step == Step::Enter && there) {
            f.native.set_inner_size(300, 50);
            step = Step::Shrunk;
        } else if (step == Step::Shrunk && !ImGui::IsMousePosValid()) {
            f.native.set_inner_size(300, 300);
            step = Step::Grown;
        } else if (step == Step::Grown && there) {
            known_again = true;
        }
        // About a minute of frames on a loaded machine, then give up.
        if (known_again || frame > 3000) skal::request_close_from_any_thread();
    });
    return known_again ? 7 : step == Step::Grown ? 1 : 3;
}

TEST(Shell, ThePointerIsKnownWhereItStandsWhenTheWindowGrowsBackUnderIt) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    EXPECT_EXIT(std::_Exit(pointer_is_known_after_the_window_grows_back(display.name())), ::testing::ExitedWithCode(7),
                "");
}

}  // namespace
}  // namespace ravlon_fonster
