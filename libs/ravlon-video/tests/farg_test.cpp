#include "ravlon_video/farg.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace farg = ravlon_video::farg;

namespace {

// One pool per processor count, kept for the whole run as a stream keeps its
// own. Every picture goes through the workers, however small.
farg::BandPool& pool(unsigned cpus) {
    static std::map<unsigned, std::unique_ptr<farg::BandPool>> pools;
    auto& p = pools[cpus];
    if (!p) p = std::make_unique<farg::BandPool>(cpus, 0);
    return *p;
}

struct Bgr {
    std::uint8_t b, g, r;
};

// A 2×2 picture of one colour, converted to NV12: returns Y, U, V.
std::array<int, 3> yuv_of(Bgr c) {
    std::vector<std::uint8_t> bgra;
    for (int i = 0; i < 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0x5a});
    std::vector<std::uint8_t> nv12(6, 0xee);
    EXPECT_TRUE(farg::bgra_to_nv12_parallel(bgra, 8, 2, 2, nv12, pool(4)));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(nv12[i], nv12[0]);
    return {nv12[0], nv12[4], nv12[5]};
}

TEST(BgraToNv12, PixelTable) {
    struct Row {
        const char* name;
        Bgr in;
        std::array<int, 3> yuv;
    };
    const Row rows[] = {
        {"black", {0, 0, 0}, {16, 128, 128}},       {"white", {255, 255, 255}, {235, 128, 128}},
        {"red", {0, 0, 255}, {82, 90, 240}},        {"green", {0, 255, 0}, {144, 54, 34}},
        {"blue", {255, 0, 0}, {41, 240, 110}},      {"yellow", {0, 255, 255}, {210, 16, 146}},
        {"grey", {128, 128, 128}, {126, 128, 128}}, {"cyan", {255, 255, 0}, {169, 166, 16}},
    };
    for (const Row& row : rows) EXPECT_EQ(yuv_of(row.in), row.yuv) << row.name;
}

TEST(BgraToNv12, ChromaIsTheFlooredMeanOfTheBlock) {
    // Red, green, blue, white in one block: means (B,G,R) = (128,128,128) rounded
    // from 510/4, and each luma is its own pixel's.
    const std::vector<std::uint8_t> bgra = {0,   0, 255, 0, 0,   255, 0,   0,   // row 0: red, green
                                            255, 0, 0,   0, 255, 255, 255, 0};  // row 1: blue, white
    std::vector<std::uint8_t> nv12(6);
    ASSERT_TRUE(farg::bgra_to_nv12_parallel(bgra, 8, 2, 2, nv12, pool(1)));
    EXPECT_EQ(std::vector<int>(nv12.begin(), nv12.end()), (std::vector<int>{82, 144, 41, 235, 128, 128}));
}

TEST(BgraToNv12, WidePitchOddWidthAndShortBuffers) {
    // 3×2 with a pitch of 20: the odd last column is left alone; the padding bytes are never read.
    std::vector<std::uint8_t> bgra(20 + 12, 0xff);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            std::uint8_t* p = &bgra[r * 20 + c * 4];
            p[0] = p[1] = p[2] = 0;
        }
    std::vector<std::uint8_t> nv12(9, 0xee);
    ASSERT_TRUE(farg::bgra_to_nv12_parallel(bgra, 20, 3, 2, nv12, pool(2)));
    EXPECT_EQ(std::vector<int>(nv12.begin(), nv12.end()),
              (std::vector<int>{16, 16, 0xee, 16, 16, 0xee, 128, 128, 0xee}));

    // One byte short of (h − 1) × pitch + w × 4.
    std::vector<std::uint8_t> short_src(20 + 11);
    EXPECT_FALSE(farg::bgra_to_nv12_parallel(short_src, 20, 3, 2, nv12, pool(2)));
    std::vector<std::uint8_t> short_dst(8);
    EXPECT_FALSE(farg::bgra_to_nv12_parallel(bgra, 20, 3, 2, short_dst, pool(2)));
    EXPECT_FALSE(farg::bgra_to_nv12_parallel(bgra, 11, 3, 2, nv12, pool(2)));
    EXPECT_FALSE(farg::bgra_to_nv12_parallel(bgra, 20, 2, 3, nv12, pool(2)));
    std::vector<std::uint8_t> huge_pitch(16);
    EXPECT_FALSE(farg::bgra_to_nv12_parallel(huge_pitch, SIZE_MAX / 2, 2, 4, nv12, pool(2)));
}

TEST(Nv12ToRgba, PixelTable) {
    struct Row {
        std::array<std::uint8_t, 3> yuv;
        std::array<int, 4> rgba;
    };
    const Row rows[] = {
        {{16, 128, 128}, {0, 0, 0, 255}},        {{235, 128, 128}, {255, 255, 255, 255}},
        {{82, 90, 240}, {255, 1, 0, 255}},       {{41, 240, 110}, {0, 0, 255, 255}},
        {{144, 54, 34}, {0, 254, 0, 255}},       {{0, 0, 0}, {0, 135, 0, 255}},
        {{255, 255, 255}, {255, 125, 255, 255}},
    };
    for (const Row& row : rows) {
        const std::vector<std::uint8_t> nv12 = {row.yuv[0], row.yuv[0], row.yuv[0], row.yuv[0], row.yuv[1], row.yuv[2]};
        std::vector<std::uint8_t> rgba = {9, 9};
        ASSERT_TRUE(farg::nv12_to_rgba_parallel(nv12, 2, 4, 2, 2, rgba, pool(4)));
        ASSERT_EQ(rgba.size(), 16u);
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ((std::array<int, 4>{rgba[p * 4], rgba[p * 4 + 1], rgba[p * 4 + 2], rgba[p * 4 + 3]}), row.rgba)
                << int(row.yuv[0]) << "/" << int(row.yuv[1]) << "/" << int(row.yuv[2]);
    }
}

TEST(Nv12ToRgba, OddWidthLeavesLastColumnZeroAndStrideIsHonoured) {
    // 3×3, stride 4, chroma at 12: two chroma rows of 4 bytes, one U/V pair read per row.
    std::vector<std::uint8_t> nv12 = {235, 235, 235, 77,  16, 16, 16,  77,  235, 235,
                                      235, 77,  128, 128, 99, 99, 128, 128, 99,  99};
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(farg::nv12_to_rgba_parallel(nv12, 4, 12, 3, 3, rgba, pool(1)));
    ASSERT_EQ(rgba.size(), 36u);
    const std::vector<std::uint8_t> white = {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0};
    const std::vector<std::uint8_t> black = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 12), white);
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + 12, rgba.begin() + 24), black);
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + 24, rgba.end()), white);

    nv12.pop_back();
    nv12.pop_back();
    nv12.pop_back();  // the last chroma row's U/V pair no longer fits
    EXPECT_FALSE(farg::nv12_to_rgba_parallel(nv12, 4, 12, 3, 3, rgba, pool(1)));
    EXPECT_FALSE(farg::nv12_to_rgba_parallel(nv12, 2, 12, 3, 3, rgba, pool(1)));
}

TEST(BandPlan, Table) {
    struct Row {
        std::uint32_t height;
        unsigned cpus;
        std::uint32_t bands, rows;
    };
    const Row rows[] = {
        {1080, 8, 8, 136},  {1080, 16, 8, 136}, {1080, 4, 4, 270}, {1080, 3, 3, 360},
        {100, 8, 1, 100},   {127, 8, 1, 128},   {128, 8, 2, 64},   {1080, 0, 1, 1080},
        {1081, 1, 1, 1082}, {2, 8, 1, 2},       {0, 8, 0, 0},      {390, 8, 6, 66},
    };
    for (const Row& row : rows) {
        const farg::BandPlan plan = farg::plan_bands(row.height, row.cpus);
        EXPECT_EQ(plan.bands, row.bands) << row.height << "/" << row.cpus;
        EXPECT_EQ(plan.rows, row.rows) << row.height << "/" << row.cpus;
    }
    // 1920×1080 on 8 processors: the last of the 8 bands holds 128 rows.
    EXPECT_EQ(1080 - 7 * 136, 128);
}

// The banded conversion equals one band on the caller for random pictures: this
// is where a wrong chunk offset (the chroma plane's rows / 2 × width) would show.
TEST(Bands, ParallelEqualsSingleBand) {
    std::mt19937 rng(1234);
    struct Size {
        std::uint32_t w, h;
        std::size_t extra;
    };
    const Size sizes[] = {{64, 1080, 0}, {98, 390, 12}, {31, 257, 4}, {2, 130, 0}, {640, 100, 40}, {17, 129, 3}};
    for (const Size& s : sizes) {
        const std::uint32_t h_even = s.h & ~1u;
        const std::size_t pitch = s.w * 4 + s.extra;
        std::vector<std::uint8_t> bgra(pitch * s.h);
        for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());

        std::vector<std::uint8_t> par(s.w * h_even * 3 / 2, 0), ref(par.size(), 0);
        ASSERT_TRUE(farg::bgra_to_nv12_parallel(bgra, pitch, s.w, h_even, par, pool(8)));
        const std::size_t luma = std::size_t{s.w} * h_even;
        farg::bgra_to_nv12({bgra, pitch, std::span(ref).subspan(0, luma), std::span(ref).subspan(luma), s.w, 0});
        EXPECT_EQ(par, ref) << s.w << "×" << s.h;

        // NV12 → RGBA with an odd height and a stride wider than the width.
        const std::size_t stride = s.w + s.extra;
        const std::size_t uv_offset = stride * s.h + 5;
        std::vector<std::uint8_t> nv12(uv_offset + stride * ((s.h + 1) / 2));
        for (auto& b : nv12) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> rpar, rref(std::size_t{s.w} * s.h * 4, 0);
        ASSERT_TRUE(farg::nv12_to_rgba_parallel(nv12, stride, uv_offset, s.w, s.h, rpar, pool(8)));
        farg::nv12_to_rgba({nv12, stride, uv_offset, rref, s.w, 0});
        EXPECT_EQ(rpar, rref) << s.w << "×" << s.h;
    }
}

}  // namespace

namespace {

// Every task of every run is called exactly once, across many short runs back to
// back: a worker that wakes late must not take a task of the next run.
TEST(BandPool, EachTaskOnceAcrossManyRuns) {
    for (unsigned cpus : {1u, 2u, 8u, 16u}) {
        farg::BandPool pool(cpus, 0);
        for (std::uint32_t run = 0; run < 2000; ++run) {
            const std::uint32_t count = run % 41;
            std::vector<std::atomic<int>> calls(count);
            pool.run(count, [&](std::uint32_t k) { calls[k].fetch_add(1, std::memory_order_relaxed); });
            for (std::uint32_t k = 0; k < count; ++k)
                ASSERT_EQ(calls[k].load(), 1) << cpus << " run " << run << " task " << k;
        }
    }
}

}  // namespace
