/*
 * Checks that hex decode takes either letter case and rejects odd lengths, signs, spaces and
 * non-hex digits. encode writes lowercase, optionally with a separator between bytes.
 */
#include "ravlon_grund/hex.hpp"

#include <gtest/gtest.h>

using namespace ravlon_grund;

TEST(Hex, EncodeAndDecode) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string_view text;
        std::optional<Bytes> bytes;
        std::string_view written;  // how the bytes are written again
    };
    const Case cases[] = {
        {"", Bytes{}, ""},
        {"00ff10", Bytes{0x00, 0xFF, 0x10}, "00ff10"},
        {"ABcd", Bytes{0xAB, 0xCD}, "abcd"},
        {"abc", std::nullopt, ""},
        {"0g", std::nullopt, ""},
        {"+1", std::nullopt, ""},
        {" 1", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Every accepted case decodes and then re-encodes, so a round trip is checked too.
        EXPECT_EQ(hex::decode(c.text), c.bytes) << c.text;
        if (c.bytes) {
            EXPECT_EQ(hex::encode(*c.bytes), c.written) << c.text;
        }
    }
    EXPECT_EQ(hex::encode(Bytes{0x01, 0xAB, 0xFF}, ':'), "01:ab:ff");
    // The explicit length keeps the embedded zero byte in the view.
    EXPECT_EQ(hex::encode(std::string_view("\x00\xFE"
                                           "a",
                                           3)),
              "00fe61");
}
