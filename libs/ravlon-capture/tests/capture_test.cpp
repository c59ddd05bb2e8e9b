/*
 * Tests the capture library's pure helpers, each from a table of cases run in a loop, so that a
 * failing case names itself through SCOPED_TRACE or a streamed label. The tests cover clamping and
 * row-band geometry, the byte comparison that finds changed areas, pointer-shape decoding, the
 * first-picture black check with its process-wide flag, the error texts, and ordering of the
 * monitor list. Tests that check log output open a ravlon_grund::log::Capture first and count
 * exact messages through find. BlackFirstPicture resets the global flag itself, so it does not
 * depend on the order the tests run in.
 */
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"

#include "ravlon_capture/capture.hpp"
#include "ravlon_capture/monitors.hpp"

namespace cap = ravlon_capture::capture;
namespace mon = ravlon_capture::monitors;

// clamp_rect takes left, top, right and bottom edges and a 100 × 100 picture, and returns x, y,
// width, height. The far edges are cut to the picture: {90, 90, 200, 200} gives width 100 − 90 =
// 10. A start past the edge gives x 100 and width 0, and inverted edges such as {30, 30, 20, 20}
// give a zero size rather than a negative one.
TEST(ClampRect, LimitsToThePicture) {
    const struct {
        std::int32_t l, t, r, b;
        cap::Rect out;
    } cases[] = {
        {10, 20, 30, 60, {10, 20, 20, 40}},   {-10, 0, 30, 10, {0, 0, 40, 10}},  // the left overhang stays in the width
        {90, 90, 200, 200, {90, 90, 10, 10}}, {120, 0, 130, 10, {100, 0, 0, 10}}, {30, 30, 20, 20, {30, 30, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(cap::clamp_rect(c.l, c.t, c.r, c.b, 100, 100), c.out) << c.l << "," << c.t;
}

// Changed rectangles become the row bands to read again: sorted, clipped to
// the picture, and joined where they overlap or lie within the gap.
TEST(RowsToRead, JoinsNearBandsAndClips) {
    using B = cap::RowBand;
    // Rects are {x, y, width, height} and bands are {top, count}. Only the y extent matters, so
    // {5, 10, 20, 4} becomes the band {10, 4}.
    const struct {
        const char* name;
        std::vector<cap::Rect> rects;
        std::vector<B> bands;
    } cases[] = {
        {"none", {}, {}},
        {"one", {{5, 10, 20, 4}}, {{10, 4}}},
        {"out of order, far apart", {{0, 200, 5, 5}, {0, 10, 5, 5}}, {{10, 5}, {200, 5}}},
        {"overlapping", {{0, 10, 5, 10}, {50, 15, 5, 10}}, {{10, 15}}},
        {"within the gap", {{0, 10, 5, 5}, {0, 31, 5, 2}}, {{10, 23}}},
        {"just past the gap", {{0, 10, 5, 5}, {0, 32, 5, 2}}, {{10, 5}, {32, 2}}},
        {"inside another", {{0, 10, 5, 50}, {0, 20, 5, 5}}, {{10, 50}}},
        {"clipped at the bottom", {{0, 470, 5, 50}}, {{470, 10}}},
        {"below the picture or empty", {{0, 480, 5, 5}, {0, 5, 0, 5}, {0, 5, 5, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The picture is 480 rows high and the gap is 16. In "within the gap" the first band ends
        // at row 15 and the next starts at 31 = 15 + 16, so they join into 10..33, a count of 23.
        // Starting at 32 keeps them apart, and a rect running past row 480 is cut to 480 − 470 =
        // 10 rows.
        EXPECT_EQ(cap::rows_to_read(c.rects, 480, 16), c.bands);
    }
}

TEST(ChangedAreas, OnlyThePixelsThatDiffer) {
    // A 64 × 120 picture, rows 10..110 read again in two bands; the cases
    // change pixels (x, y) of the picture after reading.
    using P = std::pair<std::uint32_t, std::uint32_t>;
    const std::vector<cap::RowBand> bands = {{10, 40}, {60, 50}};
    const struct {
        const char* name;
        std::vector<P> changed;
        std::vector<cap::Rect> areas;
    } cases[] = {
        {"painted over with the same pixels", {}, {}},
        {"one pixel", {{5, 12}}, {{5, 12, 1, 1}}},
        {"the first and the last pixel of a row", {{0, 60}, {63, 60}}, {{0, 60, 64, 1}}},
        {"a dot: the box around it", {{30, 20}, {28, 22}, {33, 23}}, {{28, 20, 6, 4}}},
        {"runs within the gap joined", {{4, 11}, {9, 27}}, {{4, 11, 6, 17}}},
        {"runs past the gap apart", {{4, 11}, {9, 28}}, {{4, 11, 1, 1}, {9, 28, 1, 1}}},
        {"one area a band", {{1, 49}, {2, 60}}, {{1, 49, 1, 1}, {2, 60, 1, 1}}},
    };
    const std::uint32_t w = 64, h = 120;
    // Each row carries 16 bytes of padding past its w × 4 pixel bytes. This checks that
    // changed_areas steps rows by pitch and never compares the padding.
    const std::size_t pitch = w * 4 + 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> picture(pitch * h);
        // A byte pattern of i × 7 makes neighbouring pixels and rows differ, so an off-by-one row
        // or column would show as a false change.
        for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
        std::vector<std::uint8_t> before;
        // before holds only the banded rows, packed at w × 4 bytes each with no padding, in band
        // order: 40 + 50 rows.
        for (const auto& b : bands)
            for (std::uint32_t y = b.top; y < b.top + b.count; ++y)
                before.insert(before.end(), picture.begin() + static_cast<std::ptrdiff_t>(y * pitch),
                              picture.begin() + static_cast<std::ptrdiff_t>(y * pitch + w * 4));
        // Flipping the top bit of byte 1 of the pixel always changes it, whatever the pattern put
        // there.
        for (const auto& [x, y] : c.changed) picture[y * pitch + x * 4 + 1] ^= 0x80;
        // With gap 16, rows 11 and 27 (16 apart) join into one box 6 wide and 17 high, while rows
        // 11 and 28 stay separate. Rows 49 and 60 are only 11 apart, but they lie in different
        // bands, so each gets its own area.
        EXPECT_EQ(cap::changed_areas(before, picture, pitch, w, bands, 16), c.areas);
    }
}

TEST(PointerShape, DecodesEachKind) {
    using K = cap::PointerKind;
    // Monochrome 2 × 1 (AND row, then XOR row; pitch 1): pixels AND/XOR = 0/1 and 1/0.
    const std::vector<std::uint8_t> mono = {0b0100'0000, 0b1000'0000};
    // Masked colour: opaque black becomes transparent, anything else opaque.
    const std::vector<std::uint8_t> masked = {0, 0, 0, 255, 1, 0, 0, 255};
    // Colour input is four bytes a pixel with the first and third swapped on output, so {10, 20,
    // 30, 128} comes out as {30, 20, 10, 128} with its alpha untouched.
    const std::vector<std::uint8_t> colour = {10, 20, 30, 128, 0, 0, 0, 0};
    const struct {
        const char* name;
        cap::PointerShapeInfo info;
        std::vector<std::uint8_t> data;
        // PointerShapeInfo lists kind, width, height, pitch, then the two hotspot coordinates. For
        // monochrome the height counts both masks, so height 2 decodes to a 1-row shape, and
        // height 1 leaves no room for the two masks.
        std::optional<cap::PointerShape> out;
    } cases[] = {
        {"mono",
         {static_cast<std::uint32_t>(K::Monochrome), 2, 2, 1, 1, 0},
         mono,
         cap::PointerShape{{255, 255, 255, 255, 0, 0, 0, 0}, 2, 1, 1, 0}},
        {"mono of height 1", {static_cast<std::uint32_t>(K::Monochrome), 2, 1, 1, 0, 0}, mono, std::nullopt},
        {"mono short data", {static_cast<std::uint32_t>(K::Monochrome), 2, 4, 1, 0, 0}, mono, std::nullopt},
        {"masked",
         {static_cast<std::uint32_t>(K::MaskedColor), 2, 1, 8, 0, 0},
         masked,
         cap::PointerShape{{0, 0, 0, 0, 0, 0, 1, 255}, 2, 1, 0, 0}},
        {"colour keeps alpha",
         {static_cast<std::uint32_t>(K::Color), 2, 1, 8, -3, 5},
         colour,
         cap::PointerShape{{30, 20, 10, 128, 0, 0, 0, 0}, 2, 1, 0, 5}},
        {"colour 513 wide",
         {static_cast<std::uint32_t>(K::Color), 513, 1, 2052, 0, 0},
         std::vector<std::uint8_t>(2052),
         std::nullopt},
        {"zero pitch", {static_cast<std::uint32_t>(K::Color), 2, 1, 0, 0, 0}, colour, std::nullopt},
        {"unknown kind", {3, 2, 1, 8, 0, 0}, colour, std::nullopt},
    };
    // The rejections are: data shorter than height × pitch, a width of 513 even with full data, a
    // zero pitch, and a kind value outside the enum. In the colour case a negative hotspot x comes
    // out as 0, while y 5 is kept even though the shape is 1 row high.
    for (const auto& c : cases) EXPECT_EQ(cap::decode_pointer_shape(c.info, c.data), c.out) << c.name;
}

TEST(BlackFirstPicture, SamplesEvery400Bytes) {
    ravlon_grund::log::Capture logs;
    // The flag is global and remembers whether any non-black first picture was seen; it is reset
    // here so the first log message applies.
    cap::NONBLACK_FIRST_FRAME_SEEN = false;
    std::vector<std::uint8_t> pic(4000, 0);
    pic[399] = 9;  // between samples
    EXPECT_FALSE(cap::first_picture_not_black(pic));
    EXPECT_EQ(logs.find("första bildrutan är helt svart -- X-servern visar bara svart (skärmsläckaren är igång, "
                        "eller skrivbordet saknar både bakgrundsbild och fönster)")
                  .size(),
              1u);
    pic[802] = 9;  // the red byte of the third sample
    // Once a non-black picture sets the flag, a later all-black first picture logs the second,
    // different message instead of the first.
    EXPECT_TRUE(cap::first_picture_not_black(pic));
    EXPECT_TRUE(cap::NONBLACK_FIRST_FRAME_SEEN);
    std::vector<std::uint8_t> black(4000, 0);
    EXPECT_FALSE(cap::first_picture_not_black(black));
    EXPECT_EQ(logs.find("första bildrutan efter omstarten är svart, troligen skrivbordsbytet").size(), 1u);
}

TEST(CaptureError, DisplayTexts) {
    const struct {
        cap::CaptureError e;
        const char* text;
    } cases[] = {
        {cap::CaptureError::enumeration("x"), "kunde inte räkna upp skärmarna: x"},
        {cap::CaptureError::no_monitors(), "ingen skärm hittades"},
        {cap::CaptureError::unknown_monitor(3), "skärm MonitorId(3) finns inte"},
        {cap::CaptureError::init("y"), "kunde inte starta skärmfångst: y"},
        {cap::CaptureError::lost("sessionen förlorades"),
         "skärmfångsten avbröts och måste startas om: sessionen förlorades"},
        {cap::CaptureError::access_denied(),
         "Windows nekar skärmfångst just nu (troligen en UAC-ruta eller låst skärm)"},
        {cap::CaptureError::direct3d("z"), "Direct3D-fel: z"},
    };
    for (const auto& c : cases) EXPECT_EQ(cap::capture_error_display(c.e), c.text);
}

TEST(MonitorList, NumbersNamesAndSorts) {
    ravlon_grund::log::Capture logs;
    using R = mon::RawMonitor;
    // RawMonitor holds name, left, top, right, bottom, an optional scale and primary. Width and
    // height come from the edge differences, such as 1224 − 200 = 1024 for B.
    const std::vector<std::optional<R>> raw = {
        R{"DP-1", 0, 0, 1920, 1080, 125, false},
        std::nullopt,  // could not be read: no record, no number
        R{"", 1920, 0, 3840, 1080, std::nullopt, true},
        R{"B", -1280, 200, 0, 1224, 0, false},
        R{"A", -1280, 100, -1280, 90, 150, false},  // equal left: the smaller top first; no negative size
    };
    // Unreadable entries are skipped and do not use up an index, so the entries after DP-1 get 1,
    // 2 and 3. An empty name becomes "Skärm " plus index + 1, and a missing or zero scale becomes
    // 100.
    const auto list = mon::build_list(raw);
    ASSERT_EQ(list.size(), 4u);
    const struct {
        std::uint32_t index;
        const char* name;
        std::int32_t left, top;
        std::uint32_t width, height, scale;
        bool primary;
    } want[] = {
        {1, "Skärm 2", 1920, 0, 1920, 1080, 100, true},
        {3, "A", -1280, 100, 0, 0, 150, false},
        {2, "B", -1280, 200, 1280, 1024, 100, false},
        {0, "DP-1", 0, 0, 1920, 1080, 125, false},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].index, want[i].index);
        EXPECT_EQ(list[i].name, want[i].name);
        EXPECT_EQ(list[i].left, want[i].left);
        EXPECT_EQ(list[i].top, want[i].top);
        EXPECT_EQ(list[i].width, want[i].width);
        EXPECT_EQ(list[i].height, want[i].height);
        EXPECT_EQ(list[i].scale, want[i].scale);
        EXPECT_EQ(list[i].primary, want[i].primary);
    }
    EXPECT_EQ(logs.find("kunde inte läsa av en skärm, hoppar över den").size(), 1u);
}
