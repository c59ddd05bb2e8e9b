// The encoder's steady state allocates nothing: this binary counts every
// operator new, so a buffer that is rebuilt per picture shows here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_video/mf.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace mf = ravlon_video::mf;

TEST(EncoderAllocations, NonePerPictureOnceTheFrameBufferHasGrown) {
    constexpr std::uint32_t w = 320, h = 240;
    constexpr std::size_t pitch = w * 4 + 12;
    auto enc = mf::new_h264_encoder(w, h, {30, 2000, 0, 70, mf::RateControlMode::Cbr, true});
    ASSERT_TRUE(enc) << enc.error().display();
    // Pictures made beforehand: a moving bright block on grey.
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int n = 0; n < 12; ++n) {
        std::vector<std::uint8_t> px(pitch * h, 100);
        for (std::uint32_t y = 40; y < 80; ++y)
            for (std::uint32_t x = 10u + 20u * static_cast<std::uint32_t>(n);
                 x < 50u + 20u * static_cast<std::uint32_t>(n); ++x)
                px[y * pitch + x * 4 + 1] = 240;
        pictures.push_back(std::move(px));
    }
    mf::EncodedFrame frame;
    frame.data.reserve(1 << 20);
    auto encode = [&](int n, bool force) {
        auto r =
            mf::encode_frame_into(*enc, {std::chrono::milliseconds(33 * n), pictures[n], pitch, w, h}, force, frame);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(*r) << "frame " << n;
        EXPECT_EQ(frame.keyframe, n == 0 || force) << "frame " << n;
    };
    encode(0, false);
    const long before = g_allocations.load();
    for (int n = 1; n < 12; ++n) encode(n, n == 6);  // a forced IDR in between, header included
    EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
