// What the decoder refuses, what it still accepts, and the data-channel ceiling.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hex.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace proto = ravlon_proto::proto;
using proto::Bytes;
using proto::CodecReason;
using testhex::hex;

namespace {

// Decodes `bytes` as one of the message types; returns the failure, if any.
using Decoder = std::function<std::optional<proto::CodecError>(const Bytes&)>;

// Wraps decode<T> so rows of different message types share one Decoder type; only the error is
// kept and the decoded value is dropped.
template <typename T>
Decoder as() {
    return [](const Bytes& b) -> std::optional<proto::CodecError> {
        auto d = proto::decode<T>(b);
        if (d) return std::nullopt;
        return d.error();
    };
}

// One rejected input: a test name, a decoder, the input as hex text and the reason the decode must
// give.
struct Reject {
    const char* name;
    Decoder decode;
    const char* bytes;
    CodecReason reason;
};

// Varint widths in the rows that follow: u16 has 7 + 7 bits in two bytes, so its third byte may
// hold only 0 to 3; u32 has 28 bits in four bytes, so a fifth byte must be at most 15 (0x10
// fails); u64 has 63 bits in nine bytes, so a tenth byte may only be 0 or 1. "FF FF FF FF 1F"
// fails the same way, so a variant index is read as a 32-bit varint. By the table's own note, 0x12
// (18) and 0x15 (21) are the alternative counts of ControlMessage and GuestMessage. "80 80" ends
// mid-varint, which gives UnexpectedEnd rather than BadVarint. Ten bytes FF...FF 01 encode
// UINT64_MAX, so those length rows fail on the missing bytes. The offer row has 31 hash bytes (00
// to 1E), one short of 32.
const Reject kRejects[] = {
    // Varints at each width limit: too many bytes, or a last byte above its top bits.
    {"u16_four_bytes", as<std::uint16_t>(), "80 80 80 00", CodecReason::BadVarint},
    {"u16_third_byte_4", as<std::uint16_t>(), "FF FF 04", CodecReason::BadVarint},
    {"u32_six_bytes", as<std::uint32_t>(), "80 80 80 80 80 00", CodecReason::BadVarint},
    {"u32_fifth_byte_16", as<std::uint32_t>(), "80 80 80 80 10", CodecReason::BadVarint},
    {"u64_eleven_bytes", as<std::uint64_t>(), "80 80 80 80 80 80 80 80 80 80 00", CodecReason::BadVarint},
    {"u64_tenth_byte_2", as<std::uint64_t>(), "80 80 80 80 80 80 80 80 80 02", CodecReason::BadVarint},
    {"i16_third_byte_4", as<std::int16_t>(), "FF FF 04", CodecReason::BadVarint},
    {"i32_six_bytes", as<std::int32_t>(), "80 80 80 80 80 00", CodecReason::BadVarint},
    {"length_tenth_byte_2", as<std::string>(), "80 80 80 80 80 80 80 80 80 02", CodecReason::BadVarint},
    {"variant_index_beyond_32_bits", as<proto::ControlMessage>(), "FF FF FF FF 1F", CodecReason::BadVarint},
    {"varint_cut_short", as<std::uint32_t>(), "80 80", CodecReason::UnexpectedEnd},
    // Tags.
    {"bool_02", as<proto::ControlMessage>(), "0A 02", CodecReason::BadBool},
    {"bool_FF", as<proto::GuestMessage>(), "13 01 FF", CodecReason::BadBool},
    {"option_tag_02", as<proto::ControlMessage>(), "00 00 00 02", CodecReason::BadOption},
    {"video_path_tag_02", as<proto::GuestMessage>(), "12 02 00", CodecReason::BadOption},
    // Variant indices at or above the count.
    {"control_index_18", as<proto::ControlMessage>(), "12", CodecReason::Rejected},
    {"guest_index_21", as<proto::GuestMessage>(), "15", CodecReason::Rejected},
    {"input_index_5", as<proto::InputEvent>(), "05", CodecReason::Rejected},
    {"pointer_button_5", as<proto::InputEvent>(), "01 05 01 00 00 00 3F 00 00 80 3E", CodecReason::Rejected},
    {"cursor_index_3", as<proto::CursorUpdate>(), "03", CodecReason::Rejected},
    {"clipboard_index_3", as<proto::GuestMessage>(), "05 03", CodecReason::Rejected},
    {"file_index_8", as<proto::FileMessage>(), "08 07", CodecReason::Rejected},
    {"quality_3", as<proto::ControlMessage>(), "03 03", CodecReason::Rejected},
    {"consent_kind_6", as<proto::ControlMessage>(), "01 06", CodecReason::Rejected},
    {"end_reason_7", as<proto::GuestMessage>(), "06 07", CodecReason::Rejected},
    {"stromlage_3", as<proto::GuestMessage>(), "14 03", CodecReason::Rejected},
    {"video_codec_1", as<proto::GuestMessage>(), "12 01 01", CodecReason::Rejected},
    {"reject_reason_3", as<proto::FileMessage>(), "02 07 03", CodecReason::Rejected},
    {"abort_reason_4", as<proto::FileMessage>(), "07 07 04", CodecReason::Rejected},
    {"tile_encoding_4", as<proto::TileFrame>(), "00 01 00 00 00 00 01 00 00 00 00 04 00", CodecReason::Rejected},
    // Text.
    {"utf8_broken_pair", as<proto::GuestMessage>(), "0C 02 C3 28", CodecReason::BadUtf8},
    {"utf8_overlong_nul", as<proto::GuestMessage>(), "0C 02 C0 80", CodecReason::BadUtf8},
    {"utf8_surrogate", as<proto::GuestMessage>(), "0C 03 ED A0 80", CodecReason::BadUtf8},
    {"utf8_above_10FFFF", as<proto::GuestMessage>(), "0C 04 F4 90 80 80", CodecReason::BadUtf8},
    {"utf8_cut_sequence", as<proto::GuestMessage>(), "0C 02 61 E2", CodecReason::BadUtf8},
    // Lengths and counts from outside.
    {"string_longer_than_rest", as<proto::GuestMessage>(), "0C 05 61 62", CodecReason::UnexpectedEnd},
    {"string_length_u64_max", as<proto::GuestMessage>(), "0C FF FF FF FF FF FF FF FF FF 01 61",
     CodecReason::UnexpectedEnd},
    {"bytes_length_u64_max", as<proto::FileMessage>(), "03 07 00 FF FF FF FF FF FF FF FF FF 01",
     CodecReason::UnexpectedEnd},
    // 4,000,000,000 monitors declared in a ten-byte message.
    {"monitors_4e9", as<proto::GuestMessage>(), "02 80 D0 AC F3 0E 00 00 00 00", CodecReason::UnexpectedEnd},
    {"tiles_u64_max", as<proto::TileFrame>(), "00 01 00 00 00 00 FF FF FF FF FF FF FF FF FF 01",
     CodecReason::UnexpectedEnd},
    {"offer_31_hash_bytes", as<proto::FileMessage>(),
     "00 07 01 61 05 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E",
     CodecReason::UnexpectedEnd},
    {"empty_input", as<proto::InputEvent>(), "", CodecReason::UnexpectedEnd},
    {"float_three_bytes", as<proto::InputEvent>(), "00 00 00 00", CodecReason::UnexpectedEnd},
};

// Value-parameterized fixture whose rows come from kRejects.
class Rejects : public ::testing::TestWithParam<Reject> {};

// Each rejection must be a Decode error. Comparing codec_reason_name strings makes a failing row
// print readable reason names.
TEST_P(Rejects, FailWithTheReason) {
    const auto& c = GetParam();
    auto err = c.decode(hex(c.bytes));
    ASSERT_TRUE(err.has_value()) << "decoded: " << c.bytes;
    EXPECT_EQ(err->kind, proto::CodecError::Kind::Decode);
    EXPECT_EQ(proto::codec_reason_name(err->reason), proto::codec_reason_name(c.reason));
}

// gtest requires the row names to be unique and made only of letters, digits and underscores,
// since they become test names.
INSTANTIATE_TEST_SUITE_P(Table, Rejects, ::testing::ValuesIn(kRejects),
                         [](const auto& p) { return std::string(p.param.name); });

// One input that must decode without error; the decoded value itself is not checked.
struct Accept {
    const char* name;
    Decoder decode;
    const char* bytes;
};

// Longer forms within the byte limit, the largest values, and what the codec
// leaves to the receivers.
const Accept kAccepted[] = {
    {"u32_zero_in_two_bytes", as<std::uint32_t>(), "80 00"},
    {"u32_zero_in_five_bytes", as<std::uint32_t>(), "80 80 80 80 00"},
    {"u16_zero_in_three_bytes", as<std::uint16_t>(), "80 80 00"},
    {"u64_max", as<std::uint64_t>(), "FF FF FF FF FF FF FF FF FF 01"},
    {"control_index_in_two_bytes", as<proto::ControlMessage>(), "84 00"},
    {"shape_with_short_rgba", as<proto::CursorUpdate>(), "01 02 02 00 00 01 FF"},
    {"tile_encoding_vp9", as<proto::TileFrame>(), "00 01 00 00 00 00 01 00 00 00 00 03 00"},
    {"clipboard_del_empty_text", as<proto::GuestMessage>(), "05 02 01 00 01 00"},
    {"four_byte_utf8", as<proto::GuestMessage>(), "0C 04 F0 9F 98 80"},
    {"trailing_bytes_after_input", as<proto::InputEvent>(), "04 FF FF 80"},
};

// Value-parameterized fixture whose rows come from kAccepted.
class Accepted : public ::testing::TestWithParam<Accept> {};

TEST_P(Accepted, Decode) {
    auto err = GetParam().decode(hex(GetParam().bytes));
    // gtest evaluates the streamed message only on failure, so *err is dereferenced only when an
    // error exists.
    EXPECT_FALSE(err.has_value()) << proto::debug_form(*err);
}

INSTANTIATE_TEST_SUITE_P(Table, Accepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Decode, NonCanonicalFormsGiveTheSameValue) {
    // AC 82 80 80 00 is 0x2C + (0x02 << 7) = 44 + 256 = 300, written in five bytes instead of two.
    EXPECT_EQ(proto::decode<std::uint32_t>(hex("AC 82 80 80 00")).value(), 300u);
    EXPECT_EQ(proto::decode<std::uint64_t>(hex("FF FF FF FF FF FF FF FF FF 01")).value(), UINT64_MAX);
    // "84 00" is variant index 4 in two bytes, so RequestKeyframe must be alternative 4 of
    // ControlMessage.
    EXPECT_TRUE(std::holds_alternative<proto::control::RequestKeyframe>(
        proto::decode<proto::ControlMessage>(hex("84 00")).value()));
}

// Every strict prefix of a valid message is cut short, at whichever byte it stops.
TEST(Decode, TruncationAtEveryPositionIsUnexpectedEnd) {
    // A full 32-byte hash; the one nonzero last byte means a cut inside the hash is not all zeros.
    std::array<std::uint8_t, 32> hash{};
    hash[31] = 9;
    const Bytes samples[] = {
        proto::encode(proto::ControlMessage{proto::control::Introduce{"Åsa", "Quarvell", "Ä-1"}}),
        proto::encode(proto::ControlMessage{proto::control::VideoLoss{300, 65535}}),
        proto::encode(proto::GuestMessage{
            proto::guest::Monitors{{proto::MonitorInfo{0, "Skärm 1", 1920, 1080, -1920, -5, 125, true}}, 0}}),
        proto::encode(proto::FileMessage{proto::file::Offer{{1ull << 40}, "rapport.pdf", 1u << 30, hash}}),
        proto::encode(proto::TileFrame{
            2, 1, 99, true, 8192, 8192, {proto::Tile{128, 256, 128, 128, proto::TileEncoding::WebpLossy, {1, 2, 3}}}}),
        proto::encode(proto::InputEvent{proto::input::MouseScroll{-32768, 32767, {1.0f, 0.5f}}}),
    };
    // A guard that every sample decodes as at least one of the types, so a failing cut below comes
    // from the cut itself and not from a bad sample.
    for (const Bytes& full : samples) {
        ASSERT_TRUE(proto::decode<proto::GuestMessage>(full) || proto::decode<proto::ControlMessage>(full) ||
                    proto::decode<proto::FileMessage>(full) || proto::decode<proto::TileFrame>(full) ||
                    proto::decode<proto::InputEvent>(full));
    }
    // Tries every prefix length from 0 to size - 1, including the empty input, and requires
    // UnexpectedEnd for each.
    auto check = [](const Bytes& full, auto decode) {
        for (std::size_t n = 0; n < full.size(); ++n) {
            Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            auto err = decode(cut);
            ASSERT_TRUE(err.has_value()) << "prefix " << n;
            EXPECT_EQ(err->reason, CodecReason::UnexpectedEnd) << "prefix " << n;
        }
    };
    // Each sample is cut with the decoder of the type it was encoded as, in the order of samples.
    check(samples[0], as<proto::ControlMessage>());
    check(samples[1], as<proto::ControlMessage>());
    check(samples[2], as<proto::GuestMessage>());
    check(samples[3], as<proto::FileMessage>());
    check(samples[4], as<proto::TileFrame>());
    check(samples[5], as<proto::InputEvent>());
}

TEST(DataChannel, CeilingIsExactly15360Bytes) {
    // Notice: index (1 byte), a two-byte length, then the text.
    auto notice = [](std::size_t text) { return proto::GuestMessage{proto::guest::Notice{std::string(text, 'x')}}; };
    // A 15357-byte text needs a two-byte length varint (128 ≤ 15357 < 16384), so 1 + 2 + 15357 =
    // 15360 bytes, exactly the ceiling.
    auto at = proto::encode_for_data_channel(notice(15357));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->size(), 15360u);
    // One more text byte keeps the two-byte length and gives 15361, which is refused with both the
    // size and the ceiling.
    auto over = proto::encode_for_data_channel(notice(15358));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (proto::TooLarge{15361, 15360}));
}

TEST(DataChannel, UndecodableMessageIsDroppedWithItsLabel) {
    namespace rlog = ravlon_grund::log;
    rlog::Capture cap;
    // 0x12 is the out-of-range control index from the rejection table; it must log exactly one
    // warning under the given target, with the codec error's display text as "err".
    auto m = proto::decode_or_drop<proto::ControlMessage>(hex("12"), proto::kLabelControl, "ravlon_transport::peer");
    EXPECT_FALSE(m);
    auto found = cap.find("kastade obegripligt styrmeddelande");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, rlog::Level::Warn);
    EXPECT_EQ(found[0].target, "ravlon_transport::peer");
    EXPECT_EQ(found[0].get("err"), "kunde inte avkoda meddelandet: värdet avvisades av meddelandetypen");
    // A decodable input returns the message instead of dropping it.
    EXPECT_TRUE(proto::decode_or_drop<proto::ControlMessage>(hex("09 01 02"), proto::kLabelControl, "t"));
}

TEST(CodecError, DisplayAndDebugForms) {
    // Kind selects the "koda" or "avkoda" prefix of the display text and the Encode or Decode name
    // of the debug form.
    const proto::CodecError enc{proto::CodecError::Kind::Encode, CodecReason::OutputFull};
    const proto::CodecError dec{proto::CodecError::Kind::Decode, CodecReason::BadVarint};
    EXPECT_EQ(proto::codec_error_display(enc), "kunde inte koda meddelandet: utbufferten är full");
    EXPECT_EQ(proto::codec_error_display(dec), "kunde inte avkoda meddelandet: ogiltigt varint-tal");
    // Formatting a CodecError with fmt gives the same text as codec_error_display.
    EXPECT_EQ(fmt::format("{}", dec), proto::codec_error_display(dec));
    EXPECT_EQ(proto::debug_form(dec), "Decode(BadVarint)");
    EXPECT_EQ(proto::debug_form(enc), "Encode(OutputFull)");
}

}  // namespace
