// The capture over a virtual X server, drawn on by the test's own client.
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/skarmbild.hpp"
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

#include "ravlon_capture/capture.hpp"
#include "ravlon_capture/monitors.hpp"

namespace cap = ravlon_capture::capture;
using ravlon_plattform::testing::TestClient;
using ravlon_plattform::testing::VirtualDisplay;
using namespace std::chrono_literals;

namespace {

// Reads the 4 bytes of pixel (x, y) at y · pitch + x · 4 and packs bytes 2, 1 and 0 into one
// 24-bit value, byte 2 highest, ignoring byte 3, so it compares directly with fill colours such as
// 0xFF0000.
std::uint32_t pixel(const cap::CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.pixels.data() + y * f.pitch + x * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// True if any rectangle holds the point, with right and bottom edges excluded: {0, 0, 640, 480}
// covers (639, 479) but not (640, 0).
bool covers(const std::vector<cap::Rect>& rects, std::uint32_t x, std::uint32_t y) {
    for (const auto& r : rects)
        if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
    return false;
}

// The next frame; the X server may be slow on a busy machine, so the bound
// only ends a hang.
std::optional<cap::CapturedFrame> next_picture(cap::FrameSource& c) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        // A failed next_frame ends the wait at once; a success with no frame means nothing changed
        // in 100 ms, so it polls again until the deadline.
        auto f = c.next_frame(100ms, false);
        if (!f) return std::nullopt;
        if (*f) return **f;
    }
    return std::nullopt;
}

}  // namespace

TEST(ScreenCapture, PicturesRectanglesAndPointerOfOneMonitor) {
    VirtualDisplay x("1280x480x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    draw.fill(0, 0, 1280, 480, 0x202020);
    // Two 640-wide monitors side by side; the one marked true is the one list_monitors is expected
    // to put first.
    draw.set_monitor("VANSTER", 0, 0, 640, 480, true);
    draw.set_monitor("HOGER", 640, 0, 640, 480, false);
    // The red square at x 700 lies on the second monitor, 60 pixels from its left edge, and the
    // pointer at 900 lies 260 from it.
    draw.fill(700, 10, 20, 20, 0xFF0000);
    draw.move_pointer(900, 100);

    auto list = ravlon_capture::monitors::list_monitors(x.name().c_str());
    ASSERT_TRUE(list) << cap::capture_error_display(list.error());
    const auto right = std::find_if(list->begin(), list->end(), [](const auto& m) { return m.name == "HOGER"; });
    ASSERT_NE(right, list->end());
    EXPECT_EQ(list->front().name, "VANSTER");  // the primary first

    auto c = cap::ScreenCapture::open(right->index, x.name().c_str());
    ASSERT_TRUE(c) << cap::capture_error_display(c.error());
    // reserve() is false when the normal capture path opened, unlike the refused case further
    // down.
    EXPECT_FALSE((*c)->reserve());
    EXPECT_EQ((*c)->width(), 640u);
    // The first picture: full, the whole monitor.
    auto first = (*c)->next_frame(100ms, false);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->full);
    EXPECT_EQ((*first)->rects, (std::vector<cap::Rect>{{0, 0, 640, 480}}));
    EXPECT_EQ(pixel(**first, 60, 10), 0xFF0000u);
    // (59, 9) is one pixel up and left of the square's corner, so it keeps the background.
    EXPECT_EQ(pixel(**first, 59, 9), 0x202020u);
    // The pointer came with its shape, in the monitor's coordinates.
    auto p = (*c)->take_pointer_update();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 260);
    EXPECT_EQ(p->y, 100);
    EXPECT_TRUE(p->visible);
    ASSERT_TRUE(p->shape);
    // The shape is RGBA, four bytes a pixel, so its buffer size follows from width and height.
    EXPECT_EQ(p->shape->rgba.size(), std::size_t{p->shape->width} * p->shape->height * 4);

    // A change on this monitor: rectangles in its coordinates, and the pixels.
    draw.fill(1000, 300, 30, 30, 0x00FF00);
    auto f = next_picture(**c);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->full);
    // The green square at 1000–1029 × 300–329 becomes 360–389 × 300–329 on this monitor; both
    // corners and the centre are checked.
    EXPECT_TRUE(covers(f->rects, 360, 300));
    EXPECT_TRUE(covers(f->rects, 389, 329));
    EXPECT_EQ(pixel(*f, 375, 315), 0x00FF00u);
    // Still: no frame, unless one is wanted.
    auto still = (*c)->next_frame(50ms, false);
    // A success holding no frame means nothing changed within 50 ms.
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    // Asking for a frame gets one at once even with no change, carrying no rectangles.
    auto wanted = (*c)->next_frame(0ms, true);
    ASSERT_TRUE(wanted && *wanted);
    EXPECT_TRUE((*wanted)->rects.empty());

    // The pointer leaves this monitor: hidden.
    draw.move_pointer(100, 100);
    // Pointer updates are polled along with frames until one says hidden or a minute passes; each
    // update replaces the last.
    std::optional<cap::PointerUpdate> gone;
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         (!gone || gone->visible) && std::chrono::steady_clock::now() < end;) {
        (void)(*c)->next_frame(50ms, false);
        if (auto update = (*c)->take_pointer_update()) gone = update;
    }
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->visible);
}

TEST(ScreenCapture, AnAreaPaintedOverPassesOnOnlyWhatChanged) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    draw.fill(0, 0, 320, 240, 0x202020);
    draw.fill(100, 100, 120, 60, 0x304050);
    auto c = cap::ScreenCapture::open(0, x.name().c_str());
    ASSERT_TRUE(c) << cap::capture_error_display(c.error());
    auto first = (*c)->next_frame(100ms, false);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->full);

    // The same pixels again: damaged, but nothing new.
    draw.fill(100, 100, 120, 60, 0x304050);
    // Refilling with the same colour damages the area but leaves its pixels equal, so no frame
    // comes within 300 ms.
    auto same = (*c)->next_frame(300ms, false);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    // Painted over whole with one small change: only that change.
    draw.fill(100, 100, 120, 60, 0x304050);
    draw.fill(150, 120, 3, 2, 0xFF0000);
    auto f = next_picture(**c);
    ASSERT_TRUE(f);
    // Of the 120 × 60 area damaged, only the 3 × 2 red block differs from the kept picture, so it
    // alone is passed on.
    EXPECT_EQ(f->rects, (std::vector<cap::Rect>{{150, 120, 3, 2}}));
    EXPECT_EQ(pixel(*f, 151, 121), 0xFF0000u);
}

TEST(ScreenCapture, ALargeChangePassesOnTheWholeRowsItRead) {
    // Rows beyond the size kept aside for comparing are not compared: all of
    // them go on, since a change beside the damage was read with them.
    VirtualDisplay x("1920x1080x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    draw.fill(0, 0, 1920, 1080, 0x202020);
    auto c = cap::ScreenCapture::open(0, x.name().c_str());
    ASSERT_TRUE(c) << cap::capture_error_display(c.error());
    auto first = (*c)->next_frame(100ms, false);
    ASSERT_TRUE(first && *first);
    draw.fill(100, 100, 50, 600, 0x304050);
    auto f = next_picture(**c);
    ASSERT_TRUE(f);
    // The 50 × 600 column damages rows 100–699, so those 600 rows go out at the full 1920 width.
    EXPECT_EQ(f->rects, (std::vector<cap::Rect>{{0, 100, 1920, 600}}));
}

TEST(ScreenCapture, UnknownMonitor) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    // The display has a single screen, so index 7 fails with an error naming it.
    auto c = cap::ScreenCapture::open(7, x.name().c_str());
    ASSERT_FALSE(c);
    EXPECT_EQ(cap::capture_error_display(c.error()), "skärm MonitorId(7) finns inte");
}

TEST(ScreenCapture, RefusedCaptureFallsBackToTheReserve) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    draw.fill(0, 0, 320, 240, 0x123456);
    ravlon_grund::log::Capture logs;
    // Refusal is simulated only around open, so this capture takes the reserve while later calls
    // run normally.
    ravlon_plattform::skarmbild::simulate_access_denied(true);
    auto c = cap::ScreenCapture::open(0, x.name().c_str());
    ravlon_plattform::skarmbild::simulate_access_denied(false);
    ASSERT_TRUE(c) << cap::capture_error_display(c.error());
    EXPECT_TRUE((*c)->reserve());
    EXPECT_EQ(logs.find("DXGI nekade skärmfångst -- faller tillbaka på GDI-reserven").size(), 1u);
    EXPECT_EQ(logs.find("GDI-reserv startar (DXGI nekade -- säkra skrivbordet eller släckt skärm)").size(), 1u);

    // The reserve gives no damage rectangles: its first frame is full with none, an equal picture
    // gives no frame unless wanted, and any change reports the whole screen.
    const struct {
        const char* name;
        std::function<void()> before;
        bool want;
        bool frame, full;
        std::vector<cap::Rect> rects;
    } steps[] = {
        {"first: full, no rectangles", [] {}, false, true, true, {}},
        {"equal: none", [] {}, false, false, false, {}},
        {"equal, wanted: empty", [] {}, true, true, false, {}},
        {"changed: the whole screen", [&] { draw.fill(5, 5, 2, 2, 0xFFFFFF); }, false, true, false, {{0, 0, 320, 240}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.before();
        auto f = (*c)->next_frame(0ms, s.want);
        ASSERT_TRUE(f) << cap::capture_error_display(f.error());
        ASSERT_EQ(f->has_value(), s.frame);
        if (!s.frame) continue;
        EXPECT_EQ((*f)->full, s.full);
        EXPECT_EQ((*f)->rects, s.rects);
        // The 2 × 2 change at (5, 5) leaves (100, 100) at the first colour in every step.
        EXPECT_EQ(pixel(**f, 100, 100), 0x123456u);
    }
}

TEST(ScreenCapture, ReserveEndsOnADesktopSwitchOrTheScreenComingOn) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    const struct {
        const char* name;
        std::function<void()> change;
        const char* text;
    } cases[] = {
        {"desktop", [] { ravlon_plattform::skarmbild::simulate_input_desktop("Winlogon"); },
         "skärmfångsten avbröts och måste startas om: aktivt skrivbord byttes från Default till Winlogon"},
        {"same name in other case", [] { ravlon_plattform::skarmbild::simulate_input_desktop("DEFAULT"); }, nullptr},
        {"screen on", [] { ++cap::SCREEN_ON_COUNT; },
         "skärmfångsten avbröts och måste startas om: skärmen tändes, provar DXGI igen"},
    };
    // Each case opens a fresh reserve capture, makes its change and reads one frame; a null text
    // means that frame must succeed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravlon_plattform::skarmbild::simulate_access_denied(true);
        auto cp = cap::ScreenCapture::open(0, x.name().c_str());
        ravlon_plattform::skarmbild::simulate_access_denied(false);
        ASSERT_TRUE(cp);
        c.change();
        auto f = (*cp)->next_frame(0ms, false);
        // The desktop name goes back to Default after each read so the next case starts from it;
        // the DEFAULT case shows that a name differing only in letter case is not a switch.
        ravlon_plattform::skarmbild::simulate_input_desktop("Default");
        if (c.text == nullptr) {
            EXPECT_TRUE(f);
        } else {
            ASSERT_FALSE(f);
            // A desktop switch or the screen coming on fails the frame as Lost, with the reason in
            // its text.
            EXPECT_EQ(f.error().kind(), cap::CaptureError::Kind::Lost);
            EXPECT_EQ(cap::capture_error_display(f.error()), c.text);
        }
    }
}

// The capture keeps one picture and reads only the rows of what changed: after
// many small changes the picture is still exactly what the screen shows.
TEST(ScreenCapture, SmallChangesKeepThePictureExact) {
    VirtualDisplay x("640x480x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    draw.fill(0, 0, 640, 480, 0x305080);
    auto c = cap::ScreenCapture::open(0, x.name().c_str());
    ASSERT_TRUE(c);
    auto first = (*c)->next_frame(100ms, false);
    ASSERT_TRUE(first && *first);
    // 24 fills at scattered places and sizes, e.g. i = 1 paints 8 × 4 at (97, 53) in 0x204060;
    // only every third waits for a picture, so some changes are read together.
    for (std::uint32_t i = 0; i < 24; ++i) {
        draw.fill(static_cast<int>((i * 97) % 600), static_cast<int>((i * 53) % 460), 7 + i, 3 + i % 5,
                  0x102030u * (i + 1));
        if (i % 3 == 2) {
            ASSERT_TRUE(next_picture(**c)) << "change " << i;
        }
    }
    // Whatever is left to come in, then the whole screen read afresh beside it.
    for (int i = 0; i < 20; ++i) {
        // Frames are read until 50 ms pass with none, at most 20 times, so every change has
        // reached the kept picture.
        auto more = (*c)->next_frame(50ms, false);
        ASSERT_TRUE(more);
        if (!*more) break;
    }
    // A wanted frame hands back the kept picture as it stands.
    auto wanted = (*c)->next_frame(0ms, true);
    ASSERT_TRUE(wanted && *wanted);
    // A separate GetImage source reads the whole screen afresh to compare against.
    auto whole = ravlon_plattform::skarmbild::Source::open(
        {0, 0, 640, 480}, ravlon_plattform::skarmbild::Path::GetImage, x.name().c_str());
    ASSERT_TRUE(whole);
    std::vector<std::uint8_t> expect;
    ASSERT_TRUE((*whole)->grab(expect));
    // The grabbed picture is packed at 640 · 4 bytes a row while the capture's rows are pitch
    // apart, so rows are compared one at a time.
    for (std::uint32_t row = 0; row < 480; ++row)
        ASSERT_EQ(
            std::memcmp(expect.data() + row * 640 * 4, (*wanted)->pixels.data() + row * (*wanted)->pitch, 640 * 4), 0)
            << "row " << row;
}
