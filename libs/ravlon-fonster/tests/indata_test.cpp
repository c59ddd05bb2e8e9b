#include <deque>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "ravlon_fonster/indata.hpp"
#include "ravlon_fonster/schema.hpp"
#include "ravlon_fonster/skal.hpp"

namespace ravlon_fonster {
namespace {

using namespace indata;

class Context {
public:
    Context() : previous_(ImGui::GetCurrentContext()), ctx_(ImGui::CreateContext()) { map_keys(ImGui::GetIO()); }
    ~Context() {
        ImGui::DestroyContext(ctx_);
        ImGui::SetCurrentContext(previous_);
    }

private:
    ImGuiContext* previous_;
    ImGuiContext* ctx_;
};

TEST(Input, FramesTakeEventsUpToTheFirstRepeatedChange) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::size_t left;
    } cases[] = {
        {"press and release wait for two frames", {Button{0, true}, Button{0, false}}, 1},
        {"two buttons in one frame", {Button{0, true}, Button{1, true}}, 0},
        {"key down and up", {Key{KeyCode::Enter, true}, Character{'a'}, Key{KeyCode::Enter, false}}, 1},
        {"moves and characters all go", {PointerMoved{1, 2}, Character{'1'}, Character{'2'}, PointerMoved{3, 4}}, 0},
        {"an unknown button is dropped", {Button{9, true}, Button{9, false}}, 0},
    };
    for (const Case& c : cases) {
        Context ctx;
        std::deque<Event> events(c.events.begin(), c.events.end());
        FrameInput frame;
        EXPECT_EQ(take_frame_events(events, ImGui::GetIO(), frame), c.left > 0) << c.name;
        EXPECT_EQ(events.size(), c.left) << c.name;
    }
}

TEST(Input, StateAfterAFrame) {
    Context ctx;
    std::deque<Event> events{PointerMoved{10, 20},
                             Button{0, true},
                             Scroll{0, -1},
                             Key{KeyCode::V, true, true, false, false, false},
                             FilesDropped{{"/tmp/a b.txt"}},
                             CloseRequested{}};
    FrameInput frame;
    ImGuiIO& io = ImGui::GetIO();
    EXPECT_FALSE(take_frame_events(events, io, frame));
    EXPECT_EQ(io.MousePos.x, 10);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(io.MouseWheel, -1);
    EXPECT_TRUE(io.KeysDown[GLFW_KEY_V]);
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_EQ(io.KeyMap[ImGuiKey_V], GLFW_KEY_V);
    EXPECT_EQ(frame.dropped_files, std::vector<std::string>{"/tmp/a b.txt"});
    EXPECT_TRUE(frame.close_requested);
}

TEST(RepaintSchedule, Table) {
    using namespace std::chrono_literals;
    using S = mjukvara::RepaintSchedule;
    const S::Instant t0{};
    S s(16ms);
    EXPECT_FALSE(s.wake_at());
    EXPECT_FALSE(s.owed(t0));
    s.earliest_repaint(t0, 300ms);
    s.earliest_repaint(t0, 500ms);  // a later ask keeps the earlier deadline
    EXPECT_EQ(s.wake_at(), t0 + 300ms);
    EXPECT_FALSE(s.owed(t0 + 299ms));  // asking at once would bring it forward
    EXPECT_TRUE(s.owed(t0 + 300ms));
    s.earliest_repaint(t0, S::Duration::max());  // endless: no change
    EXPECT_EQ(s.wake_at(), t0 + 300ms);
    s.frame_ran(t0 + 300ms);
    EXPECT_FALSE(s.wake_at());
    // At once, but not sooner than 16 ms after the last frame.
    s.earliest_repaint(t0 + 301ms, 0ms);
    EXPECT_EQ(s.wake_at(), t0 + 316ms);
    EXPECT_TRUE(s.owed(t0 + 301ms));  // held back by the interval alone
    EXPECT_FALSE(s.due(t0 + 315ms));
    EXPECT_TRUE(s.due(t0 + 316ms));
}

// Pictures that come faster than the window draws them: the window draws the
// next one only after resting as long as its share of the time allows.
TEST(RepaintSchedule, DrawingKeepsToItsShareOfTheTime) {
    using namespace std::chrono_literals;
    using S = mjukvara::RepaintSchedule;
    struct Row {
        const char* name;
        double share;
        S::Duration took;
        S::Duration next;  // after the frame's end, with a repaint asked at once
    };
    const Row rows[] = {
        {"a cheap frame: the minimum interval", 0.5, 3ms, 16ms},
        {"a dear frame at half the time: rests as long as it took", 0.5, 170ms, 170ms},
        {"a quarter of the time: rests three times as long", 0.25, 40ms, 120ms},
        {"the whole time: the minimum interval", 1.0, 170ms, 16ms},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const S::Instant end = S::Instant{} + 1s;
        S s(16ms, r.share);
        s.earliest_repaint(end - r.took, 0ms);
        s.frame_ran(end, r.took);
        s.earliest_repaint(end, 0ms);
        EXPECT_EQ(s.wake_at(), end + r.next);
        // A later, cheap frame is not held back by the dear one.
        s.frame_ran(end + r.next, 1ms);
        s.earliest_repaint(end + r.next, 0ms);
        EXPECT_EQ(s.wake_at(), end + r.next + 16ms);
    }
}

}  // namespace
}  // namespace ravlon_fonster

namespace ravlon_fonster::skal {
namespace {

TEST(WindowIcon, DecodesAPngAndRejectsOtherBytes) {
    // A 1 × 1 opaque red PNG.
    const std::uint8_t png[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
        0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
        0x56, 0xC7, 0x2F, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82,
    };
    auto image = decode_png(png);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->width, 1);
    EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{0xFF, 0x00, 0x00, 0xFF}));
    const std::uint8_t junk[] = {1, 2, 3};
    EXPECT_FALSE(decode_png(junk).has_value());
}

TEST(WindowIcon, TheEmbeddedIconIsA64By64PictureWithATransparentCorner) {
    auto icon = window_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 64);
    EXPECT_EQ(icon->height, 64);
    ASSERT_EQ(icon->rgba.size(), 64u * 64u * 4u);
    // The rounded corner lets the panel show through; the middle of the badge does not.
    EXPECT_EQ(icon->rgba[3], 0);
    EXPECT_EQ(icon->rgba[(32 * 64 + 4) * 4 + 3], 255);
}

}  // namespace
}  // namespace ravlon_fonster::skal
