#include <chrono>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_capture/fangsttrad.hpp"
#include "ravlon_capture/kakel.hpp"
#include "ravlon_grund/testing/simd.hpp"

namespace st = ravlon_capture::stream;
using ravlon_capture::capture::Rect;
using namespace std::chrono_literals;

TEST(TileGrid, ListsEachTouchedCellOnceInRowOrder) {
    const struct {
        const char* name;
        std::vector<Rect> changed;
        std::uint32_t w, h;
        std::vector<Rect> tiles;
    } cases[] = {
        {"four cells",
         {{100, 100, 60, 60}},
         1920,
         1080,
         {{0, 0, 128, 128}, {128, 0, 128, 128}, {0, 128, 128, 128}, {128, 128, 128, 128}}},
        {"narrow last column", {{1300, 0, 66, 10}}, 1366, 768, {{1280, 0, 86, 128}}},
        {"short last row", {{0, 760, 1, 8}}, 1366, 768, {{0, 640, 128, 128}}},
        {"same cell twice", {{0, 0, 10, 10}, {100, 100, 10, 10}}, 640, 480, {{0, 0, 128, 128}}},
        {"overlap keeps first order",
         {{200, 0, 10, 10}, {0, 0, 256, 10}},
         640,
         480,
         {{128, 0, 128, 128}, {0, 0, 128, 128}}},
        {"clipped to the picture", {{600, 470, 500, 500}}, 640, 480, {{512, 384, 128, 96}}},
        {"outside or empty", {{640, 0, 10, 10}, {0, 0, 0, 10}}, 640, 480, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(st::list_tiles(c.changed, c.w, c.h), c.tiles) << c.name;
}

TEST(TileHash, FixedValuesOfTheFnvVariant) {
    // A 4 × 3 picture whose bytes count up from 0; values from an independent implementation.
    std::vector<std::uint8_t> pic(48);
    for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i);
    const struct {
        Rect tile;
        std::uint64_t hash;
    } cases[] = {
        {{0, 0, 1, 1}, 0x4475327f98e05411ULL},  // width 1: no whole word, bytes only
        {{0, 0, 2, 1}, 0x63c39d868586e8f3ULL},  // one word
        {{0, 0, 3, 2}, 0xdeb542b8198870fbULL},  // odd width: a word and 4 bytes a row, rows chained
        {{1, 1, 3, 2}, 0xc9d137032dfcb0ceULL}, {{0, 0, 4, 3}, 0xec33946a9df4a9daULL},
        {{2, 2, 2, 2}, 0xffffffffffffffffULL},  // its second row lies outside the buffer
    };
    for (const auto& c : cases) EXPECT_EQ(st::tile_hash(pic, 16, c.tile), c.hash) << c.tile.x << "," << c.tile.y;
}

TEST(TileHash, SeesAChangeInTheLastPixelOfAnOddRow) {
    std::vector<std::uint8_t> pic(3 * 4 * 2, 7);
    const auto before = st::tile_hash(pic, 12, {0, 0, 3, 2});
    pic[3 * 4 + 8] = 8;  // the second row's third pixel, outside the whole words
    EXPECT_NE(st::tile_hash(pic, 12, {0, 0, 3, 2}), before);
}

TEST(Budget, DefersFromTheFirstResultThatPassesIt) {
    const struct {
        std::uint64_t throughput;
        std::vector<std::size_t> lengths;
        std::size_t first_deferred;
    } cases[] = {
        {100000, {9000, 9000, 3000}, 2},
        {100000, {30000}, 1},  // the first is never deferred
        {100000, {30000, 10}, 1},
        {0, {90000, 90000, 90000}, 3},  // no figure: nothing deferred
        {1000, {16000, 384, 1}, 2},     // at least 16384
        {100000, {20000}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(st::first_deferred(c.lengths, st::byte_budget(c.throughput)), c.first_deferred) << c.throughput;
    EXPECT_EQ(st::byte_budget(100000), std::optional<std::size_t>(20000));
    EXPECT_EQ(st::byte_budget(1), std::optional<std::size_t>(16384));
    EXPECT_EQ(st::byte_budget(0), std::nullopt);
}

TEST(Packing, GroupsStayWithinTheLimit) {
    const struct {
        std::vector<std::size_t> lengths;
        std::vector<std::size_t> groups;
    } cases[] = {
        {{7000, 7000, 1000}, {3}},
        {{8000, 8000}, {1, 1}},
        {{20000, 10}, {1, 1}},  // a larger single tile stands alone
        {{15072}, {1}},
        {{15040, 1}, {1, 1}},
        {{100, 100, 100}, {3}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(st::pack_groups(c.lengths), c.groups);
}

TEST(BackPressure, SkipsWhileTheQueueDrains) {
    const struct {
        std::uint64_t throughput, queued;
        std::uint32_t skips;
        bool skip;
    } cases[] = {
        {100000, 20001, 0, true},                           // 200.01 ms
        {100000, 20000, 0, false},                          // exactly 200 ms
        {10000, 7000, 0, true},                             // measured below 32768 B/s counts as 32768: 213 ms
        {10000, 6000, 0, false},     {0, 524289, 0, true},  // no figure: the 512 KiB rule
        {0, 524288, 0, false},       {100000, 900000, 29, true},
        {100000, 900000, 30, false},  // after 30 skips one capture is made
    };
    for (const auto& c : cases) {
        ravlon_stream::stream::StreamShared shared;
        shared.throughput = c.throughput;
        shared.queued_bytes = c.queued;
        EXPECT_EQ(st::skip_slot(st::queue_delay(shared), shared.queued_bytes, c.skips), c.skip)
            << c.throughput << " " << c.queued << " " << c.skips;
    }
}

TEST(H264Rebuild, FollowsTheTargetWithItsSpacing) {
    const struct {
        std::uint32_t e, t;
        std::uint64_t outflow;
        std::chrono::milliseconds since_built;
        std::optional<std::chrono::milliseconds> since_down;
        bool rebuild;
    } cases[] = {
        {4000, 2900, 3000, 1000ms, {}, true},  // 0.725: the outflow passes the target
        {4000, 2900, 2900, 5000ms, {}, false},  {4000, 2900, 3000, 999ms, {}, false},
        {1900, 2800, 0, 5000ms, {}, false},  // 1.47 below 2000
        {1900, 2850, 0, 3000ms, {}, true},   // 1.5
        {1900, 2850, 0, 2999ms, {}, false},     {1900, 2850, 0, 5000ms, 14999ms, false},
        {1900, 2850, 0, 5000ms, 15000ms, true}, {2000, 2700, 0, 3000ms, {}, true},   // 1.35
        {2000, 2600, 0, 3000ms, {}, true},                                           // 1.3 in single precision
        {2000, 2590, 0, 3000ms, {}, false},     {9000, 10000, 0, 3000ms, {}, true},  // the ceiling
        {10000, 10000, 0, 3000ms, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(st::rebuild_wanted(c.e, c.t, c.outflow, c.since_built, c.since_down), c.rebuild) << c.e << "→" << c.t;
}

// Runs `body` once per instruction set, with the code under test dispatched to it.
template <typename F>
void for_each_target(F body) {
    ravlon_grund::testing::for_each_simd_target(st::tile_hash_target, body);
}

TEST(TileHash, SideBySideGivesTheSameValues) {
    // Picture widths giving full tiles, narrow last columns (odd, one pixel,
    // two, and widths that leave words after the last whole vector), a short
    // last row, extra bytes past each row, and buffers cut short.
    const struct {
        std::uint32_t w, h, extra;
    } pictures[] = {{301, 200, 0}, {1366, 300, 12}, {129, 140, 4}, {130, 129, 0}, {1024 + 37, 131, 0}, {2, 3, 0}};
    for_each_target([&] {
        for (const auto& p : pictures) {
            const std::size_t pitch = std::size_t{p.w} * 4 + p.extra;
            std::vector<std::uint8_t> pic(pitch * p.h);
            for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i * 2654435761U >> 13);
            auto tiles = st::list_tiles(std::vector<Rect>{{0, 0, p.w, p.h}}, p.w, p.h);
            // Runs of 19 tiles off the grid (every remainder of the vector
            // widths), as wide as the picture allows: whole vectors and words
            // after them, with and without an odd last pixel.
            for (std::uint32_t width : {64u, 45u, 6u, 3u}) {
                for (std::uint32_t k = 0; k < 19; ++k)
                    tiles.push_back({k % 2, k % 3, std::min(p.w - 1, width), std::min(p.h - 2, 2u)});
            }
            tiles.push_back({0, 0, 128, 128});
            tiles.push_back({128, 0, 128, 128});
            tiles.push_back({0, 150, 128, 128});  // rows past the end
            tiles.push_back({128, 72, 128, 128});
            for (std::size_t cut : {pic.size(), pic.size() - 5}) {
                const std::span<const std::uint8_t> buf(pic.data(), cut);
                std::vector<std::uint64_t> out(tiles.size());
                st::tile_hashes(buf, pitch, tiles, out);
                for (std::size_t i = 0; i < tiles.size(); ++i)
                    EXPECT_EQ(out[i], st::tile_hash(buf, pitch, tiles[i]))
                        << p.w << "x" << p.h << " tile " << i << " cut " << cut;
            }
        }
    });
}
