/*
 * Table-driven checks of proto::sanitize_file_name, where each row gives a received file name and
 * either the cleaned name or nullopt for a refusal. The parametrised test runs every row. For each
 * accepted name it also checks three limits: the byte ceiling, that tecken::is_valid accepts the
 * result, and that the name plus the partial-file suffix still fits in 255 bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ravlon_grund/tecken.hpp"
#include "ravlon_proto/codec.hpp"
#include "ravlon_proto/files.hpp"

namespace proto = ravlon_proto::proto;

namespace {

// Concatenates n copies of s, giving an empty string for n = 0. The long-name rows use it to build
// names by byte count.
std::string times(std::size_t n, std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct NameCase {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
};

// Rows that split a literal after a hex escape, such as "a\xff" "b", do so because \xffb would
// otherwise be read as one escape. "nul_inside" passes its length 3 explicitly, or the string
// would stop at the NUL. The long rows cap names at 243 bytes: 239 'a' + ".txt" = 243, and adding
// ".ravlon-part" (12 bytes) gives 255. A 32-byte ending (dot + 31 x) is kept, so the stem is cut
// to 243 - 32 = 211. A 40-byte ending is not an extension. Two-byte characters give 119*2 + 4 =
// 242, since 120 would make 244.
const NameCase kNames[] = {
    {"windows_path", "..\\..\\Windows\\win.ini", "win.ini"},
    {"unix_path", "a/b/c.txt", "c.txt"},
    {"trailing_dots", "rapport.pdf...", "rapport.pdf"},
    {"blanks_only", "   ", std::nullopt},
    {"dot_dot", "..", std::nullopt},
    {"dot", ".", std::nullopt},
    {"empty", "", std::nullopt},
    {"ends_in_separator", "mapp/", std::nullopt},
    {"forbidden_characters", "fil<1>?.txt", "fil_1__.txt"},
    {"quote_star_colon_pipe", "a\"b*c:d|e", "a_b_c_d_e"},
    {"controls_and_del",
     std::string("a\x01"
                 "b\x7f"
                 "c\td",
                 7),
     "a_b_c_d"},
    {"nul_inside", std::string("a\0b", 3), "a_b"},
    {"broken_utf8_byte",
     "a\xff"
     "b",
     "a_b"},
    {"invisible_formats_dropped", "r\u00adap\u200bport\u202e\ufeff.pdf", "rapport.pdf"},
    {"only_invisible", "\u200b\u2060\ufeff", std::nullopt},
    {"unicode_white_space_trimmed", "\u3000\u00a0namn.txt\u2003", "namn.txt"},
    {"space_before_dots_after_rebuild", "a \u200b.", "a"},
    {"reserved_aux", "AUX.tar.gz", "_AUX.tar.gz"},
    {"reserved_conout", "CONOUT$", "_CONOUT$"},
    {"reserved_lower_case", "con.txt", "_con.txt"},
    {"reserved_mixed_case", "Lpt1", "_Lpt1"},
    {"reserved_superscript", "com\u00b9.txt", "_com\u00b9.txt"},
    {"reserved_stem_with_blank", "NUL .txt", "_NUL .txt"},
    {"not_reserved_console", "console.txt", "console.txt"},
    {"not_reserved_com0", "COM0", "COM0"},
    {"long_with_extension", times(300, "a") + ".txt", times(239, "a") + ".txt"},
    {"long_without_dot", times(300, "b"), times(243, "b")},
    {"ending_of_40_is_no_extension", times(250, "a") + "." + times(39, "x"), times(243, "a")},
    {"ending_of_32_is_kept", times(250, "a") + "." + times(31, "x"), times(243 - 32, "a") + "." + times(31, "x")},
    // Every kept character is a dot: never empty, never a bare extension.
    {"dots_then_long_ending", times(250, ".") + times(40, "x"), "fil"},
    {"dots_then_extension", times(250, ".") + "x.txt", "fil.txt"},
    // The cut can make a reserved stem.
    {"cut_to_reserved", "CON" + times(300, " ") + "x", "_CON"},
    // Lengths count UTF-8 bytes, cut on a character boundary.
    {"two_byte_characters", times(300, "\u00e5") + ".txt", times(119, "\u00e5") + ".txt"},
    {"three_byte_characters", times(243, "\u20ac"), times(81, "\u20ac")},
    {"four_byte_characters", times(100, "\U0001F600") + ".txt", times(59, "\U0001F600") + ".txt"},
    {"exactly_243_bytes", times(81, "\u20ac"), times(81, "\u20ac")},
};

class SanitizeFileName : public ::testing::TestWithParam<NameCase> {};

// A refusal and a cleaned name are both compared through the optional. The extra limits are
// checked only when a name came back.
TEST_P(SanitizeFileName, CleansOrRefuses) {
    const auto& c = GetParam();
    auto got = proto::sanitize_file_name(c.input);
    EXPECT_EQ(got, c.expected);
    if (got) {
        EXPECT_LE(got->size(), proto::kMaxFileNameBytes);
        EXPECT_TRUE(ravlon_grund::tecken::is_valid(*got));
        // With the partial-file suffix it still fits a Linux file name.
        EXPECT_LE(got->size() + std::string_view(".ravlon-part").size(), 255u);
    }
}

// The generator turns each row's name into its test name, so every row shows as its own case.
// Names must therefore be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SanitizeFileName, ::testing::ValuesIn(kNames),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
