// A dropped encoder's memory goes back to the system: the stream rebuilds its
// encoder for bitrates and swaps in the sharpening one, and each 1080p encoder
// holds tens of megabytes that the heap would otherwise keep for good.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_video/mf.hpp"
#include "ravlon_grund/testing/minne.hpp"

namespace {

namespace mf = ravlon_video::mf;

// Builds a 1080p encoder, encodes one picture and drops it; a small block
// allocated while it lived outlives it, as the stream's own allocations do.
std::unique_ptr<char[]> encoder_lifetime(const std::vector<std::uint8_t>& picture) {
    auto enc = mf::new_h264_encoder(1920, 1080, {30, 2500, 0, 70, mf::RateControlMode::Cbr, true});
    EXPECT_TRUE(enc) << enc.error().display();
    if (!enc) return nullptr;
    auto out = mf::encode_frame(*enc, {std::chrono::milliseconds(0), picture, 1920 * 4, 1920, 1080}, false);
    EXPECT_TRUE(out && *out);
    return std::make_unique<char[]>(64);
}

TEST(EncoderMemory, ADroppedEncoderGivesItsMemoryBack) {
    // On a thread of its own, as the start-up probe and the capture thread are:
    // a thread's heap does not shrink by itself the way the main one may.
    double before = 0, after = 0;
    std::thread([&] {
        const std::vector<std::uint8_t> picture(std::size_t{1920} * 4 * 1080, 0x80);
        // The first encoder's blocks are mapped one by one and unmapped when
        // freed; freeing them teaches the allocator to keep blocks of that size
        // in the heap, as in the program after its start-up probe.
        auto first = encoder_lifetime(picture);
        before = ravlon_grund::testing::resident_mib();
        auto second = encoder_lifetime(picture);
        after = ravlon_grund::testing::resident_mib();
    }).join();
    ASSERT_GT(before, 0);
    // One encoder of this size holds more than 40 MB; a kept one shows whole.
    EXPECT_LT(after - before, 16.0) << "before " << before << " MB, after " << after << " MB";
}

}  // namespace
