// The shrink against its definition: each target sample the rounded mean of
// the source pixels its box covers, chroma over the same pixels as its luma.

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_view/krympning.hpp"

namespace {

namespace kr = ravlon_view::krympning;
using Bytes = std::vector<std::uint8_t>;

struct Planes {
    std::uint32_t width, height;
    Bytes y, u, v;
    std::uint32_t cw() const { return (width + 1) / 2; }
    std::uint32_t ch() const { return (height + 1) / 2; }
    kr::Source source() const { return {{y.data(), width}, {u.data(), cw()}, {v.data(), cw()}, width, height}; }
};

Planes random_planes(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 random(seed);
    Planes p{w, h, Bytes(std::size_t{w} * h), {}, {}};
    p.u.resize(std::size_t{p.cw()} * p.ch());
    p.v.resize(p.u.size());
    for (auto* plane : {&p.y, &p.u, &p.v})
        for (auto& b : *plane) b = static_cast<std::uint8_t>(random());
    return p;
}

std::uint32_t box_start(std::uint32_t i, std::uint32_t from, std::uint32_t to) {
    return static_cast<std::uint32_t>(std::uint64_t{i} * from / to);
}

std::uint8_t rounded_mean(std::uint64_t sum, std::uint64_t n) {
    return static_cast<std::uint8_t>((2 * sum + n) / (2 * n));
}

// The target as the invariants define it, written out the slow way.
Bytes expected_nv12(const Planes& p, std::uint32_t dw, std::uint32_t dh, std::size_t stride) {
    Bytes out(stride * (dh + (dh + 1) / 2), 0);
    auto mean = [&](const Bytes& plane, bool chroma, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                    std::uint32_t y1) {
        std::uint64_t sum = 0;
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x)
                sum += chroma ? plane[std::size_t{y / 2} * p.cw() + x / 2] : plane[std::size_t{y} * p.width + x];
        return rounded_mean(sum, std::uint64_t{x1 - x0} * (y1 - y0));
    };
    for (std::uint32_t y = 0; y < dh; ++y)
        for (std::uint32_t x = 0; x < dw; ++x)
            out[y * stride + x] = mean(p.y, false, box_start(x, p.width, dw), box_start(x + 1, p.width, dw),
                                       box_start(y, p.height, dh), box_start(y + 1, p.height, dh));
    for (std::uint32_t cy = 0; cy < (dh + 1) / 2; ++cy)
        for (std::uint32_t cx = 0; cx < (dw + 1) / 2; ++cx) {
            const std::uint32_t x0 = box_start(2 * cx, p.width, dw);
            const std::uint32_t x1 = box_start(std::min(2 * cx + 2, dw), p.width, dw);
            const std::uint32_t y0 = box_start(2 * cy, p.height, dh);
            const std::uint32_t y1 = box_start(std::min(2 * cy + 2, dh), p.height, dh);
            std::uint8_t* pair = &out[stride * dh + cy * stride + 2 * cx];
            pair[0] = mean(p.u, true, x0, x1, y0, y1);
            pair[1] = mean(p.v, true, x0, x1, y0, y1);
        }
    return out;
}

TEST(Krympning, EverySampleIsTheMeanOfTheSourcePixelsItCovers) {
    struct Row {
        std::uint32_t w, h, dw, dh;
    };
    const Row rows[] = {
        // One to three columns under a view that is lower.
        {1, 1088, 1, 600},
        {2, 1088, 2, 600},
        {3, 1088, 2, 600},
        {3, 1088, 3, 600},
        {3, 1088, 1, 1},
        // One to three rows under a view that is narrower.
        {1920, 1, 800, 1},
        {1920, 2, 800, 1},
        {1920, 3, 800, 2},
        {1920, 3, 799, 3},
        // The least and odd sizes either way.
        {1, 1, 1, 1},
        {2, 2, 1, 1},
        {5, 7, 3, 4},
        {17, 13, 6, 5},
        {33, 9, 33, 8},
        {1001, 999, 999, 333},
        // Screens into windows.
        {1920, 1080, 1280, 720},
        {1920, 1088, 1366, 774},
        {64, 48, 44, 33},
    };
    kr::Shrinker shrinker;
    ravlon_video::farg::BandPool pool(4, 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " to " << r.dw << "x" << r.dh);
        const Planes p = random_planes(r.w, r.h, r.w * 31 + r.h);
        const std::size_t stride = (r.dw + 1) & ~1U;
        Bytes nv12(stride * (r.dh + (r.dh + 1) / 2), 0);
        ASSERT_TRUE(shrinker.shrink(p.source(), {nv12.data(), stride, stride * r.dh, r.dw, r.dh}, pool));
        const Bytes want = expected_nv12(p, r.dw, r.dh, stride);
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(int(nv12[i]), int(want[i])) << (i < stride * r.dh ? "luma" : "chroma") << " byte " << i;
    }
}

// A red band over a green one: a row of the target whose pixels are all green
// takes no red from the chroma of rows it does not cover.
TEST(Krympning, AColourStaysInTheBoxesItIsIn) {
    constexpr std::uint32_t kW = 64, kH = 48, kRedRows = 32, kDw = 44, kDh = 33;
    Planes p{kW, kH, Bytes(kW * kH), Bytes(kW / 2 * kH / 2), Bytes(kW / 2 * kH / 2)};
    // BT.601 limited range: red (81, 90, 240), green (145, 54, 34).
    for (std::uint32_t y = 0; y < kH; ++y) {
        const bool red = y < kRedRows;
        for (std::uint32_t x = 0; x < kW; ++x) p.y[y * kW + x] = red ? 81 : 145;
        if (y % 2 == 0)
            for (std::uint32_t x = 0; x < kW / 2; ++x) {
                p.u[y / 2 * (kW / 2) + x] = red ? 90 : 54;
                p.v[y / 2 * (kW / 2) + x] = red ? 240 : 34;
            }
    }
    kr::Shrinker shrinker;
    ravlon_video::farg::BandPool pool(1, 0);
    Bytes nv12(kDw * (kDh + (kDh + 1) / 2));
    ASSERT_TRUE(shrinker.shrink(p.source(), {nv12.data(), kDw, kDw * kDh, kDw, kDh}, pool));
    for (std::uint32_t cy = 0; cy < (kDh + 1) / 2; ++cy) {
        const bool all_green = box_start(2 * cy, kH, kDh) >= kRedRows;
        const bool all_red = box_start(std::min(2 * cy + 2, kDh), kH, kDh) <= kRedRows;
        const std::uint8_t v = nv12[kDw * kDh + cy * kDw + 1];
        if (all_green) {
            EXPECT_EQ(v, 34) << "chroma row " << cy;
        }
        if (all_red) {
            EXPECT_EQ(v, 240) << "chroma row " << cy;
        }
    }
}

TEST(Krympning, RefusesWhatItCannotMakeAndWritesNothing) {
    struct Row {
        std::uint32_t w, h, dw, dh;
        std::size_t stride;
    };
    const Row rows[] = {
        {4, 4, 0, 2, 2}, {4, 4, 2, 0, 2}, {4, 4, 5, 4, 6}, {4, 4, 4, 5, 4}, {0, 4, 1, 1, 2}, {4, 4, 3, 3, 3},
    };
    kr::Shrinker shrinker;
    ravlon_video::farg::BandPool pool(1, 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " to " << r.dw << "x" << r.dh << " at " << r.stride);
        const Planes p = random_planes(std::max(r.w, 1U), std::max(r.h, 1U), 1);
        kr::Source source = p.source();
        source.width = r.w;
        Bytes nv12(64, 0xAB);
        EXPECT_FALSE(shrinker.shrink(source, {nv12.data(), r.stride, r.stride * r.dh, r.dw, r.dh}, pool));
        EXPECT_EQ(nv12, Bytes(64, 0xAB));
    }
}

}  // namespace
