// The vector conversions against the scalar reference, on every instruction set
// this processor runs: random pictures of odd sizes and strides, the extreme
// byte values, and every (Y, U, V) triple for the way back to RGBA.

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_grund/testing/simd.hpp"
#include "ravlon_video/farg.hpp"

namespace farg = ravlon_video::farg;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs `body` once per instruction set, with the code under test dispatched to it.
template <typename F>
void for_each_target(F body) {
    ravlon_grund::testing::for_each_simd_target(farg::simd_target, body);
}

struct Picture {
    std::uint32_t w, h;
    std::size_t extra;  // bytes past each row
};

// Sizes around the vector widths (8 to 32 pairs per vector), odd ones and tiny ones.
std::vector<Picture> sizes(std::mt19937& rng) {
    std::vector<Picture> out = {{1, 2, 0},   {2, 2, 0},    {3, 4, 1},   {15, 2, 3},   {16, 6, 0}, {17, 2, 5},
                                {31, 4, 2},  {32, 2, 0},   {33, 8, 7},  {63, 6, 1},   {64, 4, 0}, {65, 2, 9},
                                {127, 2, 0}, {129, 10, 3}, {258, 4, 0}, {1921, 4, 13}};
    for (int k = 0; k < 40; ++k)
        out.push_back({1 + static_cast<std::uint32_t>(rng() % 300), 2 + 2 * static_cast<std::uint32_t>(rng() % 20),
                       static_cast<std::size_t>(rng() % 17)});
    return out;
}

// Random bytes, or bytes from {0, 1, 254, 255} where the sums are at their limits.
void fill(Bytes& b, std::mt19937& rng, bool extremes) {
    static constexpr std::uint8_t kEdges[] = {0, 1, 254, 255};
    for (auto& x : b) x = extremes ? kEdges[rng() % 4] : static_cast<std::uint8_t>(rng());
}

Bytes nv12_reference(const Bytes& bgra, std::size_t pitch, std::uint32_t w, std::uint32_t h) {
    Bytes out(std::size_t{w} * h * 3 / 2, 0xEE);
    const std::size_t luma = std::size_t{w} * h;
    farg::bgra_to_nv12({bgra, pitch, std::span(out).subspan(0, luma), std::span(out).subspan(luma), w, 0});
    return out;
}

TEST(Simd, BgraToNv12EqualsTheReference) {
    farg::BandPool pool(3, 0);  // several bands on every picture
    for_each_target([&] {
        std::mt19937 rng(99);
        for (const Picture& p : sizes(rng))
            for (bool extremes : {false, true}) {
                const std::size_t pitch = std::size_t{p.w} * 4 + p.extra;
                Bytes bgra(pitch * p.h);
                fill(bgra, rng, extremes);
                Bytes got(std::size_t{p.w} * p.h * 3 / 2, 0xEE);
                ASSERT_TRUE(farg::bgra_to_nv12_parallel(bgra, pitch, p.w, p.h, got, pool));
                ASSERT_EQ(got, nv12_reference(bgra, pitch, p.w, p.h)) << p.w << "×" << p.h << " +" << p.extra;
            }
    });
}

TEST(Simd, BgraToI420IsTheReferenceSplit) {
    for_each_target([] {
        std::mt19937 rng(7);
        for (const Picture& p : sizes(rng))
            for (bool extremes : {false, true}) {
                const std::uint32_t w = p.w & ~1u;
                if (w == 0) continue;
                const std::size_t pitch = std::size_t{p.w} * 4 + p.extra;
                Bytes bgra(pitch * p.h);
                fill(bgra, rng, extremes);
                const std::size_t luma = std::size_t{w} * p.h, quarter = luma / 4;
                Bytes y(luma, 0xEE), u(quarter, 0xEE), v(quarter, 0xEE);
                ASSERT_TRUE(farg::bgra_to_i420(bgra, pitch, w, p.h, y, u, v));
                const Bytes ref = nv12_reference(bgra, pitch, w, p.h);
                Bytes ref_u(quarter), ref_v(quarter);
                for (std::size_t i = 0; i < quarter; ++i) {
                    ref_u[i] = ref[luma + 2 * i];
                    ref_v[i] = ref[luma + 2 * i + 1];
                }
                ASSERT_EQ(y, Bytes(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(luma))) << w << "×" << p.h;
                ASSERT_EQ(u, ref_u) << w << "×" << p.h;
                ASSERT_EQ(v, ref_v) << w << "×" << p.h;
            }
    });
}

TEST(Simd, Nv12ToRgbaEqualsTheReference) {
    farg::BandPool pool(3, 0);
    for_each_target([&] {
        std::mt19937 rng(5);
        for (const Picture& p : sizes(rng))
            for (std::uint32_t h : {p.h, p.h + 1}) {  // odd heights too
                const std::size_t stride = p.w + p.extra;
                const std::size_t uv_offset = stride * h + p.extra;
                Bytes nv12(uv_offset + stride * ((h + 1) / 2));
                fill(nv12, rng, false);
                Bytes got = {1, 2, 3};  // stale bytes must not survive
                ASSERT_TRUE(farg::nv12_to_rgba_parallel(nv12, stride, uv_offset, p.w, h, got, pool));
                Bytes ref(std::size_t{p.w} * h * 4, 0);
                farg::nv12_to_rgba({nv12, stride, uv_offset, ref, p.w, 0});
                ASSERT_EQ(got, ref) << p.w << "×" << h << " +" << p.extra;
            }
    });
}

// Every U and V with every Y: per U one picture whose chroma row c holds V = c and
// whose luma rows run through 0..255.
TEST(Simd, Nv12ToRgbaEveryYuvTriple) {
    constexpr std::uint32_t w = 256, h = 512;
    Bytes nv12(w * h + w * h / 2);
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t x = 0; x < w; ++x) nv12[r * w + x] = static_cast<std::uint8_t>(x);
    farg::BandPool pool(1);
    for_each_target([&] {
        Bytes got, ref(std::size_t{w} * h * 4);
        for (int u = 0; u < 256; ++u) {
            for (std::uint32_t c = 0; c < h / 2; ++c)
                for (std::uint32_t i = 0; i < w / 2; ++i) {
                    nv12[w * h + c * w + 2 * i] = static_cast<std::uint8_t>(u);
                    nv12[w * h + c * w + 2 * i + 1] = static_cast<std::uint8_t>(c);
                }
            ASSERT_TRUE(farg::nv12_to_rgba_parallel(nv12, w, w * h, w, h, got, pool));
            farg::nv12_to_rgba({nv12, w, w * h, ref, w, 0});
            ASSERT_EQ(got, ref) << "U " << u;
        }
    });
}

}  // namespace
