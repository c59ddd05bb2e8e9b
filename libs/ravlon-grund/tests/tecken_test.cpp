/*
 * Checks the UTF-8 helpers against one table. Each row gives a byte string, whether it is valid,
 * its cleaned form, its character count, and its cut to two characters and to three bytes. Each
 * run of bad bytes that the cleaner replaces counts as one character, so the count matches the
 * cleaned form's characters.
 */
#include "ravlon_grund/tecken.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ravlon_grund;

TEST(Tecken, CheckCleanCountAndCut) {
    const std::string r(tecken::kReplacement);
    struct Case {
        std::string_view name;
        std::string_view bytes;
        bool valid;
        std::string cleaned;
        std::size_t chars;
        std::string_view first_two_chars;
        std::string_view first_three_bytes;
    };
    // A sequence cut short after a valid start is one bad character, as in cut three-byte form. A
    // lead whose next byte falls outside its allowed range, as in overlong, surrogate or above
    // U+10FFFF, leaves each byte a character of its own.
    const Case cases[] = {
        {"empty", "", true, "", 0, "", ""},
        {"ascii", "abcd", true, "abcd", 4, "ab", "abc"},
        {"two-byte", "\xC3\xA5\xC3\xA4", true, "\xC3\xA5\xC3\xA4", 2, "\xC3\xA5\xC3\xA4", "\xC3\xA5"},
        {"three-byte",
         "\xE2\x82\xAC"
         "a",
         true,
         "\xE2\x82\xAC"
         "a",
         2,
         "\xE2\x82\xAC"
         "a",
         "\xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80", ""},
        {"highest", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1, "\xF4\x8F\xBF\xBF", ""},
        {"replacement itself", "\xEF\xBF\xBD", true, r, 1, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"stray byte",
         "a\xFF"
         "b",
         false, "a" + r + "b", 3, "a\xFF",
         "a\xFF"
         "b"},
        {"continuation alone",
         "\x80"
         "a",
         false, r + "a", 2,
         "\x80"
         "a",
         "\x80"
         "a"},
        {"cut at the end", "ab\xC3", false, "ab" + r, 3, "ab", "ab\xC3"},
        {"cut three-byte form",
         "\xE2\x82"
         "x",
         false, r + "x", 2,
         "\xE2\x82"
         "x",
         "\xE2\x82"
         "x"},
        {"cut four-byte form",
         "\xF0\x9F\x98"
         "x",
         false, r + "x", 2,
         "\xF0\x9F\x98"
         "x",
         "\xF0\x9F\x98"},
        {"overlong two-byte", "\xC0\xAF", false, r + r, 2, "\xC0\xAF", "\xC0\xAF"},
        {"overlong three-byte", "\xE0\x80\xAF", false, r + r + r, 3, "\xE0\x80", "\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80", false, r + r + r, 3, "\xED\xA0", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r, 4, "\xF4\x90", "\xF4\x90\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tecken::is_valid(c.bytes), c.valid) << c.name;
        EXPECT_EQ(tecken::cleaned(c.bytes), c.cleaned) << c.name;
        EXPECT_EQ(tecken::count(c.bytes), c.chars) << c.name;
        EXPECT_EQ(tecken::first_chars(c.bytes, 2), c.first_two_chars) << c.name;
        // first_bytes drops a character that would not fit whole, so four-byte gives nothing for 3
        // bytes. A bad byte or a cut sequence is kept as one whole character.
        EXPECT_EQ(tecken::first_bytes(c.bytes, 3), c.first_three_bytes) << c.name;
    }
}
