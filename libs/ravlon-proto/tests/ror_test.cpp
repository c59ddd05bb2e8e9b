// The pipe frame's bytes: the length field in both directions and the
// ceiling that the writer keeps.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "ravlon_proto/ror.hpp"

namespace proto = ravlon_proto::proto;
using proto::Bytes;

namespace {

struct LengthCase {
    std::uint32_t length;
    std::array<std::uint8_t, 4> field;  // as it goes on the pipe
};

// The four bytes are little-endian: 4096 = 0x1000 → 00 10 00 00, and 1048577 = 0x00100001 → 01 00
// 10 00.
const LengthCase kLengths[] = {
    {0, {0x00, 0x00, 0x00, 0x00}},       {1, {0x01, 0x00, 0x00, 0x00}},          {4096, {0x00, 0x10, 0x00, 0x00}},
    {1048577, {0x01, 0x00, 0x10, 0x00}}, {0x01020304, {0x04, 0x03, 0x02, 0x01}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(PipeFrame, LengthFieldIsLittleEndianBothWays) {
    for (const auto& c : kLengths) {
        EXPECT_EQ(proto::length_prefix(c.length), c.field) << c.length;
        EXPECT_EQ(proto::announced_length(c.field), c.length) << c.length;
    }
}

TEST(PipeFrame, FrameIsTheLengthThenTheBody) {
    const Bytes body{0xAA, 0xBB, 0xCC};
    // The second argument is the ceiling. A 3-byte body under a ceiling of 3 is accepted, so a
    // body exactly at the ceiling passes.
    auto frame = proto::frame_of(body, 3);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Bytes{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(proto::frame_of({}, 0).value(), (Bytes{0, 0, 0, 0}));
}

TEST(PipeFrame, BodyAboveTheCeilingIsRefused) {
    // One byte over kInputCeiling is refused, and the error's display names both the body size and
    // the ceiling.
    auto r = proto::frame_of(Bytes(4097, 1), proto::kInputCeiling);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "meddelandet är 4097 byte, rörets tak är 4096");
}

}  // namespace
