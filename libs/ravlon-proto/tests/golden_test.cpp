// Every hexadecimal example of the wire format, both ways.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "hex.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace proto = ravlon_proto::proto;
using proto::Bytes;

namespace {

using testhex::hex;
using testhex::to_hex;

// One row: a name, the value's encoder, a check that decoding gives the value
// back, and the expected bytes.
struct Golden {
    const char* name;
    std::function<Bytes()> encode;
    std::function<bool(const Bytes&)> decodes_back;
    const char* bytes;
};

// Builds a row from a typed value. Both closures capture the value by copy, so rows of different T
// can sit in one array. decodes_back returns false both when decoding fails and when it gives a
// different value.
template <typename T>
Golden row(const char* name, T value, const char* bytes) {
    return Golden{name, [value] { return proto::encode(value); },
                  [value](const Bytes& b) {
                      auto d = proto::decode<T>(b);
                      return d.has_value() && *d == value;
                  },
                  bytes};
}

// Integers are base-128 varints with the low group first. For 300 the low seven bits 0x2C plus the
// continue bit give AC, then 300 >> 7 = 2 gives 02. For 15360 = 120*128 the bytes are 80 78.
// Signed values are zigzagged: -1→1, 1→2, -2→3, 2→4, so i16 min becomes 65535 and encodes like u16
// max. Floats are four little-endian bytes, e.g. 0.5 = 0x3F000000 → 00 00 00 3F. Message rows
// start with the variant index.
const Golden kGolden[] = {
    row<std::uint32_t>("u32 0", 0, "00"),
    row<std::uint32_t>("u32 127", 127, "7F"),
    row<std::uint32_t>("u32 128", 128, "80 01"),
    row<std::uint32_t>("u32 300", 300, "AC 02"),
    row<std::uint32_t>("u32 15360", 15360, "80 78"),
    row<std::uint32_t>("u32 max", std::numeric_limits<std::uint32_t>::max(), "FF FF FF FF 0F"),
    row<std::uint16_t>("u16 max", 65535, "FF FF 03"),
    row<std::int16_t>("i16 -1", -1, "01"),
    row<std::int16_t>("i16 1", 1, "02"),
    row<std::int16_t>("i16 -2", -2, "03"),
    row<std::int16_t>("i16 2", 2, "04"),
    row<std::int16_t>("i16 min", -32768, "FF FF 03"),
    row<std::int16_t>("i16 max", 32767, "FE FF 03"),
    row<float>("f32 0.5", 0.5f, "00 00 00 3F"),
    row<float>("f32 0.25", 0.25f, "00 00 80 3E"),
    row<std::optional<std::string>>("absent string", std::nullopt, "00"),
    row<std::optional<std::string>>("string x", std::string("x"), "01 01 78"),
    // Control channel.
    row<proto::ControlMessage>("Ping", proto::control::Ping{1, 2}, "09 01 02"),
    row<proto::GuestMessage>("Pong", proto::guest::Pong{1, 2}, "07 01 02"),
    row<proto::GuestMessage>("ConsentAnswer", proto::guest::ConsentAnswer{proto::ConsentKind::Clipboard, true},
                             "00 02 01"),
    row<proto::ControlMessage>("RequestConsent", proto::control::RequestConsent{proto::ConsentKind::FileTransfer},
                               "01 03"),
    row<proto::GuestMessage>("VideoPath H264", proto::guest::VideoPath{proto::VideoCodec::H264}, "12 01 00"),
    row<proto::GuestMessage>("VideoPath none", proto::guest::VideoPath{std::nullopt}, "12 00"),
    row<proto::GuestMessage>("PowerState lid closed", proto::guest::PowerState{proto::stromlage::SkarmSlackt{true}},
                             "14 01 01"),
    row<proto::GuestMessage>("LockKeys", proto::guest::LockKeys{true, false}, "13 01 00"),
    row<proto::GuestMessage>("Greeting", proto::guest::Greeting{}, "09"),
    // Payload messages.
    row<proto::InputEvent>("MouseButton", proto::input::MouseButton{proto::PointerButton::Left, true, {0.5f, 0.25f}},
                           "01 00 01 00 00 00 3F 00 00 80 3E"),
    row<proto::InputEvent>("MouseScroll", proto::input::MouseScroll{0, -1, {0.0f, 0.0f}},
                           "02 00 01 00 00 00 00 00 00 00 00"),
    row<proto::InputEvent>("Key", proto::input::Key{{0x1C, false, false}}, "03 1C 00 00"),
    row<proto::InputEvent>("ReleaseAll", proto::input::ReleaseAll{}, "04"),
    row<proto::GuestMessage>("Cursor Hidden", proto::guest::Cursor{proto::cursor::Hidden{}}, "03 02"),
    row<proto::GuestMessage>("Clipboard abc", proto::guest::Clipboard{proto::clipboard::Text{"abc"}},
                             "05 00 03 61 62 63"),
    row<proto::FileMessage>("Ack", proto::file::Ack{{7}, 300}, "04 07 AC 02"),
};

class GoldenBytes : public ::testing::TestWithParam<Golden> {};

// Both sides are compared as hex text, so a mismatch prints two readable byte lists.
TEST_P(GoldenBytes, EncodesToTheBytes) { EXPECT_EQ(to_hex(GetParam().encode()), to_hex(hex(GetParam().bytes))); }

// Decodes the expected bytes rather than the encoder's output, so a decoder that only matches a
// wrong encoder still fails.
TEST_P(GoldenBytes, TheBytesDecodeToTheValue) { EXPECT_TRUE(GetParam().decodes_back(hex(GetParam().bytes))); }

// Test names may hold only letters, digits and underscores, so every other character becomes '_',
// e.g. "VideoPath H264" → "VideoPath_H264". Two names that differ only in such characters would
// collide.
INSTANTIATE_TEST_SUITE_P(Wire, GoldenBytes, ::testing::ValuesIn(kGolden), [](const auto& param_info) {
    std::string n;
    for (const char* p = param_info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// The cursor helper writes the outer index itself.
TEST(GoldenBytes, CursorUpdateUnderAnOuterIndex) {
    Bytes out;
    // The caller passes the outer index, 3 here, and the helper writes it before the cursor's own
    // bytes. Hidden is 02, which gives "03 02". Index 3 matches guest::Cursor in the "Cursor
    // Hidden" row, so the result decodes as a GuestMessage.
    proto::encode_cursor_update(3, proto::cursor::Hidden{}, out);
    EXPECT_EQ(to_hex(out), "03 02");
    auto back = proto::decode_guest_message(out);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::holds_alternative<proto::guest::Cursor>(*back));
}

}  // namespace
