/*
 * Checks sb::Source screen capture against a virtual X display, on both the SharedMemory and the
 * GetImage path: whole grabs, partial refreshes of rows, damage and pointer events, and the errors
 * for refusal, bad areas and a vanished server. Each test draws with a TestClient on the same
 * display, then reads back through a Source. The helpers turn the BGRX bytes into 0xRRGGBB values
 * and fold many wait() results into one Events. RandR monitor reading is checked at the end with
 * read_monitors.
 */
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_plattform/monitorer.hpp"
#include "ravlon_plattform/skarmbild.hpp"
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace sb = ravlon_plattform::skarmbild;
using ravlon_plattform::testing::TestClient;
using ravlon_plattform::testing::VirtualDisplay;
using namespace std::chrono_literals;

namespace {

// Pixels are 4 bytes in B, G, R, X order, and rows are packed at width * 4 with no padding, which
// matches grab's buffer size checked in the first test. A fill of 0xC08040 is stored as 40 80 C0
// xx and read back as 0xC08040.
std::uint32_t pixel_at(const std::vector<std::uint8_t>& bgrx, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = bgrx.data() + (std::size_t{y} * width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Damage areas accumulate, and pointer_moved stays set once any event sets it. A pointer image
// replaces the kept one only when the event carries one. The position is taken from the last event
// merged, whatever that event carries.
void merge(sb::Events& all, const sb::Events& ev) {
    all.damage.insert(all.damage.end(), ev.damage.begin(), ev.damage.end());
    if (ev.pointer_image) all.pointer_image = ev.pointer_image;
    if (ev.pointer_moved) all.pointer_moved = true;
    all.pointer_x = ev.pointer_x;
    all.pointer_y = ev.pointer_y;
}

// Everything that arrives within `limit`, merged.
sb::Events collect(sb::Source& s, std::chrono::milliseconds limit) {
    // A failed wait ends the loop early, and whatever was merged up to then is returned.
    sb::Events all;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto ev = s.wait(20ms);
        if (!ev) break;
        merge(all, *ev);
    }
    return all;
}

// Everything that arrives until what came, merged, satisfies `enough`; the
// X server may be slow on a busy machine, so the bound only ends a hang.
template <typename F>
sb::Events collect_until(sb::Source& s, F enough) {
    // The loop ends when `enough` holds, when a wait fails, or after 60s. Callers repeat the
    // checks with EXPECT, so hitting the bound still fails the test.
    sb::Events all;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!enough(all) && std::chrono::steady_clock::now() < end) {
        auto ev = s.wait(20ms);
        if (!ev) break;
        merge(all, *ev);
    }
    return all;
}

// Areas are half-open: {10, 10, 5, 5} covers x and y from 10 to 14, and 15 is outside.
bool covered(const std::vector<sb::Area>& areas, std::int32_t x, std::int32_t y) {
    for (const auto& a : areas)
        if (x >= a.left && y >= a.top && x < a.left + static_cast<std::int32_t>(a.width) &&
            y < a.top + static_cast<std::int32_t>(a.height))
            return true;
    return false;
}

}  // namespace

// The mark at (100, 50) is 40x30, so it covers x 100..139 and y 50..79. (139, 79) is its last
// pixel and (140, 80) the first pixel of background. With the area at (90, 40), area point (10,
// 10) is screen (100, 50), inside the mark, and (9, 9) is screen (99, 49), outside it.
TEST(ScreenSource, BothPathsReadTheDrawnPixels) {
    VirtualDisplay x("640x480x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    ASSERT_TRUE(draw.ok());
    draw.fill(0, 0, 640, 480, 0x101010);
    draw.fill(100, 50, 40, 30, 0xC08040);
    const struct {
        sb::Path path;
        sb::Area area;
        std::uint32_t x, y, expect;
    } cases[] = {
        {sb::Path::SharedMemory, {0, 0, 640, 480}, 100, 50, 0xC08040},
        {sb::Path::SharedMemory, {0, 0, 640, 480}, 139, 79, 0xC08040},
        {sb::Path::SharedMemory, {0, 0, 640, 480}, 140, 80, 0x101010},
        {sb::Path::GetImage, {0, 0, 640, 480}, 100, 50, 0xC08040},
        // An area away from the corner: its own coordinates.
        {sb::Path::SharedMemory, {90, 40, 100, 100}, 10, 10, 0xC08040},
        {sb::Path::GetImage, {90, 40, 100, 100}, 9, 9, 0x101010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "path " << int(c.path) << " at " << c.x << "," << c.y);
        auto s = sb::Source::open(c.area, c.path, x.name().c_str());
        ASSERT_TRUE(s) << s.error().text;
        EXPECT_EQ((*s)->path(), c.path);
        std::vector<std::uint8_t> pic;
        ASSERT_TRUE((*s)->grab(pic));
        // grab returns a packed buffer of exactly width * height * 4 bytes for the area.
        ASSERT_EQ(pic.size(), std::size_t{c.area.width} * c.area.height * 4);
        EXPECT_EQ(pixel_at(pic, c.area.width, c.x, c.y), c.expect);
    }
}

TEST(ScreenSource, ReservePathGivesTheSameBytesAsSharedMemory) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    // Sixteen 20x15 squares run down the diagonal, each in its own colour: i = 1 gives 0x010203 *
    // 14 = 0x0E1C2A.
    for (int i = 0; i < 16; ++i) draw.fill(i * 20, i * 15, 20, 15, 0x010203u * static_cast<std::uint32_t>(i * 13 + 1));
    const sb::Area area{0, 0, 320, 240};
    auto shm = sb::Source::open(area, sb::Path::SharedMemory, x.name().c_str());
    auto reserve = sb::Source::open(area, sb::Path::GetImage, x.name().c_str());
    ASSERT_TRUE(shm && reserve);
    std::vector<std::uint8_t> a, b;
    ASSERT_TRUE((*shm)->grab(a));
    ASSERT_TRUE((*reserve)->grab(b));
    // Byte-for-byte equality shows that both paths give the same pixel layout and colour order.
    EXPECT_EQ(a, b);
}

// The source keeps its picture: a refresh reads only the rows asked for, and
// the rows left alone keep what they showed, on both paths.
TEST(ScreenSource, RefreshReadsOnlyTheRowsAskedFor) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    draw.fill(0, 0, 320, 240, 0x101010);
    for (sb::Path path : {sb::Path::SharedMemory, sb::Path::GetImage}) {
        SCOPED_TRACE(testing::Message() << "path " << int(path));
        draw.fill(0, 0, 320, 240, 0x101010);
        // The area starts at (10, 20), so area coordinates are screen coordinates minus that
        // offset.
        auto s = sb::Source::open({10, 20, 300, 200}, path, x.name().c_str());
        ASSERT_TRUE(s) << s.error().text;
        const sb::Rows all[] = {{0, 200}};
        // Reading all 200 rows first fills the kept picture before the marks are drawn, so later
        // partial refreshes have a known starting picture.
        ASSERT_TRUE((*s)->refresh(all));
        // Two marks; only the first one's rows are read again.
        draw.fill(40, 50, 8, 4, 0xC08040);
        // The marks at screen y 50 and 150 fall on area rows 30 and 130, at area x 30.
        draw.fill(40, 150, 8, 4, 0x40C080);
        // Rows are {first, count} in area rows, so {30, 4} covers 30..33 and holds only the first
        // mark. {500, 10} starts past the 200-row area.
        const sb::Rows first[] = {{30, 4}, {500, 10}};  // rows past the area are ignored
        auto pic = (*s)->refresh(first);
        ASSERT_TRUE(pic) << pic.error().text;
        // The pitch may be larger than width * 4, so the lambda below indexes rows by pitch
        // instead of using pixel_at.
        ASSERT_GE(pic->pitch, std::size_t{300} * 4);
        ASSERT_GE(pic->pixels.size(), pic->pitch * 200);
        auto at = [&](const sb::Picture& p, std::uint32_t px, std::uint32_t py) {
            const std::uint8_t* b = p.pixels.data() + py * p.pitch + px * 4;
            return (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
        };
        EXPECT_EQ(at(*pic, 30, 30), 0xC08040u);
        EXPECT_EQ(at(*pic, 30, 130), 0x101010u) << "not asked for: as before";
        // {128, 6} covers rows 128..133 and so takes in the second mark at row 130.
        const sb::Rows second[] = {{128, 6}};
        pic = (*s)->refresh(second);
        ASSERT_TRUE(pic);
        EXPECT_EQ(at(*pic, 30, 130), 0x40C080u);
        // The kept picture is what a whole copy, by another connection, gives.
        auto other = sb::Source::open({10, 20, 300, 200}, sb::Path::GetImage, x.name().c_str());
        ASSERT_TRUE(other);
        std::vector<std::uint8_t> whole;
        ASSERT_TRUE((*other)->grab(whole));
        for (std::uint32_t row = 0; row < 200; ++row)
            ASSERT_EQ(std::memcmp(whole.data() + row * 300 * 4, pic->pixels.data() + row * pic->pitch, 300 * 4), 0)
                << "row " << row;
    }
}

TEST(ScreenSource, DamageCoversWhatChanged) {
    VirtualDisplay x("640x480x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    auto s = sb::Source::open({0, 0, 640, 480}, sb::Path::SharedMemory, x.name().c_str());
    ASSERT_TRUE(s);
    // Damage from drawing done before this point is drained so that it cannot satisfy the checks
    // below.
    collect(**s, 100ms);  // whatever came before
    const struct {
        int x, y;
        unsigned w, h;
    } rects[] = {{10, 10, 5, 5}, {300, 200, 128, 64}, {600, 440, 40, 40}};
    for (const auto& r : rects) {
        draw.fill(r.x, r.y, r.w, r.h, 0x00FF00);
        // These are the inclusive far corners, e.g. {300, 200, 128, 64} gives (427, 263). The last
        // rectangle reaches (639, 479), the screen's bottom-right pixel.
        const int right = r.x + static_cast<int>(r.w) - 1;
        const int bottom = r.y + static_cast<int>(r.h) - 1;
        const auto ev = collect_until(
            **s, [&](const sb::Events& e) { return covered(e.damage, r.x, r.y) && covered(e.damage, right, bottom); });
        EXPECT_TRUE(covered(ev.damage, r.x, r.y));
        EXPECT_TRUE(covered(ev.damage, right, bottom));
    }
    // A still screen reports nothing.
    EXPECT_TRUE(collect(**s, 100ms).damage.empty());
}

TEST(ScreenSource, PointerPositionAndImage) {
    VirtualDisplay x("640x480x24");
    RAVLON_NEEDS_X(x);
    TestClient draw(x.name());
    auto s = sb::Source::open({0, 0, 640, 480}, sb::Path::SharedMemory, x.name().c_str());
    ASSERT_TRUE(s);
    // Earlier events are drained so that the first wait sees only the move.
    collect(**s, 50ms);
    for (auto [px, py] : {std::pair{100, 120}, std::pair{5, 470}}) {
        draw.move_pointer(px, py);
        // The wait ends only on an event at exactly the moved-to position, not on any earlier
        // motion.
        const auto ev = collect_until(
            **s, [&](const sb::Events& e) { return e.pointer_moved && e.pointer_x == px && e.pointer_y == py; });
        EXPECT_TRUE(ev.pointer_moved);
        EXPECT_EQ(ev.pointer_x, px);
        EXPECT_EQ(ev.pointer_y, py);
    }
    // The current image's serial is kept so that a change of cursor can be told apart from the
    // same image reported again.
    auto before = (*s)->pointer_image();
    ASSERT_TRUE(before);
    draw.set_root_cursor(34);  // XC_crosshair
    const auto ev = collect_until(
        **s, [&](const sb::Events& e) { return e.pointer_image && e.pointer_image->serial != before->serial; });
    ASSERT_TRUE(ev.pointer_image.has_value());
    EXPECT_GT(ev.pointer_image->width, 0u);
    // The cursor image is packed BGRA, width * height * 4 bytes.
    EXPECT_EQ(ev.pointer_image->bgra.size(), std::size_t{ev.pointer_image->width} * ev.pointer_image->height * 4);
    EXPECT_NE(ev.pointer_image->serial, before->serial);
}

TEST(ScreenSource, RefusalIsSimulatedOnTheFastPathOnly) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    // The switch acts globally. It is turned off again before any ASSERT can leave the test, so
    // later tests open normally.
    sb::simulate_access_denied(true);
    auto shm = sb::Source::open({0, 0, 320, 240}, sb::Path::SharedMemory, x.name().c_str());
    auto reserve = sb::Source::open({0, 0, 320, 240}, sb::Path::GetImage, x.name().c_str());
    sb::simulate_access_denied(false);
    ASSERT_FALSE(shm);
    EXPECT_EQ(shm.error().kind, sb::SourceError::Kind::AccessDenied);
    // Only the SharedMemory open is refused; GetImage opens while the simulated refusal is on.
    EXPECT_TRUE(reserve);
}

TEST(ScreenSource, AreaOutsideTheScreenCannotOpen) {
    VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    // The area spans x 300..399 on a screen only 320 wide, so opening fails with Init.
    auto s = sb::Source::open({300, 0, 100, 100}, sb::Path::SharedMemory, x.name().c_str());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, sb::SourceError::Kind::Init);
}

// A server killed under an open source (a crash, an ended session) is a lost
// screen on each call, on both paths; the process goes on, and the source can
// still be dropped.
TEST(ScreenSource, AServerThatGoesAwayIsALostScreen) {
    for (sb::Path path : {sb::Path::SharedMemory, sb::Path::GetImage}) {
        // A fresh display is started for each path, because the previous one was killed.
        VirtualDisplay x("320x240x24");
        RAVLON_NEEDS_X(x);
        auto s = sb::Source::open({0, 0, 320, 240}, path, x.name().c_str());
        ASSERT_TRUE(s) << s.error().text;
        std::vector<std::uint8_t> px;
        ASSERT_TRUE((*s)->grab(px));
        x.kill();
        auto again = sb::Source::open({0, 0, 320, 240}, path, x.name().c_str());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, sb::SourceError::Kind::Init);
        // Once the server is gone, a new open fails with Init and reading monitors fails too. The
        // source already open reports Lost from wait, grab and pointer_image instead.
        EXPECT_FALSE(ravlon_plattform::monitorer::read_monitors(x.name().c_str()));
        auto ev = (*s)->wait(50ms);
        ASSERT_FALSE(ev);
        EXPECT_EQ(ev.error().kind, sb::SourceError::Kind::Lost);
        EXPECT_EQ(ev.error().text, "X-servern försvann");
        auto g = (*s)->grab(px);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().kind, sb::SourceError::Kind::Lost);
        auto p = (*s)->pointer_image();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind, sb::SourceError::Kind::Lost);
        (*s)->request_redraw();
        // The source is destroyed after its server has gone, which must not bring the process
        // down.
        s->reset();
    }
}

TEST(RandrMonitors, VirtualMonitorsAppearWithTheirGeometry) {
    VirtualDisplay x("1280x480x24");
    RAVLON_NEEDS_X(x);
    TestClient c(x.name());
    auto before = ravlon_plattform::monitorer::read_monitors(x.name().c_str());
    ASSERT_TRUE(before) << before.error().display();
    // Before any monitors are set, a plain 1280x480 screen reports a single monitor.
    ASSERT_EQ(before->size(), 1u);
    c.set_monitor("VANSTER", 0, 0, 640, 480, false);
    c.set_monitor("HOGER", 640, 0, 640, 480, true);
    auto after = ravlon_plattform::monitorer::read_monitors(x.name().c_str());
    ASSERT_TRUE(after);
    // The pointer returned points into *after and is valid only while `after` lives.
    auto find = [&](const char* name) -> const ravlon_plattform::monitorer::RandrMonitor* {
        for (const auto& m : *after)
            if (m.name == name) return &m;
        return nullptr;
    };
    const auto* left = find("VANSTER");
    const auto* right = find("HOGER");
    ASSERT_TRUE(left && right);
    // Comparing tuples checks all five fields in one expectation.
    EXPECT_EQ((std::tuple{left->left, left->top, left->width, left->height, left->primary}),
              (std::tuple{0, 0, 640, 480, false}));
    EXPECT_EQ((std::tuple{right->left, right->top, right->width, right->height, right->primary}),
              (std::tuple{640, 0, 640, 480, true}));
}
