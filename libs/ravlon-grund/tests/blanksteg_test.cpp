/*
 * Checks that trim drops white space only at the ends of the text, multi-byte sequences included.
 * split cuts on every run of white space and keeps no empty pieces.
 */
#include "ravlon_grund/blanksteg.hpp"

#include <gtest/gtest.h>

using namespace ravlon_grund;

TEST(Blanksteg, TrimAndSplit) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
        std::vector<std::string_view> pieces;
    };
    // The all-white-space case shows trim giving an empty view and split giving no pieces at all.
    const Case cases[] = {
        {"", "", {}},
        {" \t\r\n\v\f", "", {}},
        {"  a  b ", "a  b", {"a", "b"}},
        {"\xC2\xA0"
         "a\xE2\x80\x83"
         "b\xE3\x80\x80",
         "a\xE2\x80\x83"
         "b",
         {"a", "b"}},
        {"\xC2\x85"
         "x\xE2\x80\xA8y\xE2\x80\xA9z\xE2\x81\x9F",
         "x\xE2\x80\xA8y\xE2\x80\xA9z",
         {"x", "y", "z"}},
        {"\xE1\x9A\x80"
         "a\xE2\x80\x8A"
         "b\xE2\x80\xAF",
         "a\xE2\x80\x8A"
         "b",
         {"a", "b"}},
        // Not white space: zero-width space, U+001F, a lone lead byte, U+00A1.
        {"\xE2\x80\x8B"
         "a\x1f"
         "b\xC2",
         "\xE2\x80\x8B"
         "a\x1f"
         "b\xC2",
         {"\xE2\x80\x8B"
          "a\x1f"
          "b\xC2"}},
        {"\xC2\xA1", "\xC2\xA1", {"\xC2\xA1"}},
    };
    for (const auto& c : cases) {
        // The text goes into the failure message so that a failing case can be told apart.
        EXPECT_EQ(blanksteg::trim(c.text), c.trimmed) << c.text;
        EXPECT_EQ(blanksteg::split(c.text), c.pieces) << c.text;
    }
}
