/*
 * Tests the eight-digit session code, its five-digit server part, and hiding the code where the
 * program's file name shows. The table runs parse_session_code, comparing either the value or the
 * error's debug form. The other tests cover splitting and formatting the code, error texts, and
 * reading the code from the program's own name. They also cover replacing that code, in paths and
 * free text, with a marker giving its byte length.
 */
#include <gtest/gtest.h>

#include <string>

#include "ravlon_proto/kod.hpp"

namespace proto = ravlon_proto::proto;

namespace {

// expected is a long so one field holds both any eight-digit code and -1 for a refusal.
struct CodeCase {
    const char* input;
    long expected;      // the code, or -1 on error
    const char* error;  // debug form of the error
};

const CodeCase kCodes[] = {
    {"12345678", 12345678, ""},
    {"12 34 56 78", 12345678, ""},
    {"1234-5678", 12345678, ""},
    {"  12-34-56-78 \t", 12345678, ""},
    {"\u00a012345678\u3000", 12345678, ""},  // no-break and ideographic space are white space
    {"00000042", 42, ""},
    {"99999999", 99999999, ""},
    {"1234567", -1, "WrongLength { got: 7 }"},
    {"123456789", -1, "WrongLength { got: 9 }"},
    {" - -  -", -1, "WrongLength { got: 0 }"},
    {"", -1, "WrongLength { got: 0 }"},
    {"1234567a", -1, "NotNumeric"},
    {"1234567\u00e9", -1, "NotNumeric"},  // eight characters, nine bytes
    {"123456\u00e9\u00e9", -1, "NotNumeric"},
    {"1234\u200b5678", -1, "WrongLength { got: 9 }"},                        // zero-width space is no white space
    {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", -1, "NotNumeric"},  // full-width digits
    {"1234567\xff", -1, "NotNumeric"},                                       // a broken byte counts as one character
};

class SessionCodeParse : public ::testing::TestWithParam<CodeCase> {};

TEST_P(SessionCodeParse, ReadsOrRefuses) {
    const auto& c = GetParam();
    auto r = proto::parse_session_code(c.input);
    // On an expected success the error's debug form is printed if parsing failed, so the failing
    // row explains itself.
    if (c.expected >= 0) {
        ASSERT_TRUE(r) << proto::debug_form(r.error());
        EXPECT_EQ(r->value, static_cast<std::uint32_t>(c.expected));
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(proto::debug_form(r.error()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionCodeParse, ::testing::ValuesIn(kCodes));

// The cases fit server = code / 1000 and pairing = code % 1000. For example, 99999999 gives 99999
// and 999, and 7 gives 0 and 7. Formatting pads with zeros to eight digits for the session code
// and five for the server code, so server 42 prints as "00042" both through fmt and inside
// debug_form.
TEST(SessionCode, TextsAndParts) {
    proto::SessionCode seven{7};
    EXPECT_EQ(proto::format_session_code(seven), "00000007");
    EXPECT_EQ(proto::format_server_code(seven.server()), "00000");
    EXPECT_EQ(seven.pairing(), 7);
    proto::SessionCode top{99999999};
    EXPECT_EQ(top.server().value, 99999u);
    EXPECT_EQ(top.pairing(), 999);
    EXPECT_EQ(proto::format_session_code(proto::SessionCode{1234}), "00001234");
    EXPECT_EQ(proto::debug_form(proto::ServerKod{42}), "ServerKod(00042)");
    EXPECT_EQ(fmt::format("{}", proto::ServerKod{42}), "00042");
    EXPECT_EQ(fmt::format("{}", proto::SessionCode{12345678}.server()), "12345");
}

// The display text is the user-facing message and carries the count from wrong_length. debug_form
// gives the variant name instead.
TEST(SessionCode, ErrorTexts) {
    EXPECT_EQ(proto::session_code_error_display(proto::SessionCodeError::wrong_length(7)),
              "koden måste vara 8 siffror, fick 7");
    EXPECT_EQ(proto::session_code_error_display(proto::SessionCodeError::not_numeric()),
              "koden får bara innehålla siffror");
    EXPECT_EQ(proto::session_code_error_display(proto::SessionCodeError::out_of_range()),
              "koden ligger utanför giltigt intervall");
    EXPECT_EQ(proto::debug_form(proto::SessionCodeError::out_of_range()), "OutOfRange");
}

TEST(ServerCode, ExactlyFiveAsciiDigits) {
    EXPECT_EQ(proto::parse_server_code("00042").value(), proto::ServerKod{42});
    EXPECT_EQ(proto::parse_server_code("99999").value(), proto::ServerKod{99999});
    EXPECT_EQ(proto::debug_form(proto::parse_server_code("0042").error()), "WrongLength { got: 4 }");
    EXPECT_EQ(proto::debug_form(proto::parse_server_code("0004a").error()), "WrongLength { got: 5 }");
    EXPECT_EQ(proto::debug_form(proto::parse_server_code(" 0042").error()), "WrongLength { got: 5 }");
    EXPECT_EQ(proto::debug_form(proto::parse_server_code("000\u00e9").error()), "WrongLength { got: 4 }");
}

// 100000 needs six digits, so the numeric form refuses it as OutOfRange.
TEST(ServerCode, FromANumber) {
    EXPECT_EQ(proto::server_code_from(99999).value(), proto::ServerKod{99999});
    EXPECT_EQ(proto::debug_form(proto::server_code_from(100000).error()), "OutOfRange");
}

// The code is read from the plain name only; a browser's renamed download
// is not read, but shows the code all the same.
TEST(ProgramName, CodeAfterTheLastDash) {
    // read is the code parsed from the name. written is the code's text as it stands in the name,
    // kept even when it cannot be read.
    struct Case {
        const char* name;
        std::optional<proto::SessionCode> read;
        std::optional<std::string_view> written;
    };
    // The code is taken after the last dash, up to ".exe" or the end, and must be exactly eight
    // digits to be read, so "1234-5678" fails. A copy number "(n)", with or without a space, and a
    // " (deleted)" tail both block reading but still give written. The copy number must be one
    // group of digits, and what comes before it must look like a code.
    const Case cases[] = {
        {"ravlon-12345678.exe", proto::SessionCode{12345678}, "12345678"},
        {"ravlon-12345678", proto::SessionCode{12345678}, "12345678"},
        {"ravlon-1234-5678.exe", std::nullopt, std::nullopt},
        {"ravlon.exe", std::nullopt, std::nullopt},
        {"ravlon-guest.exe", std::nullopt, std::nullopt},
        {"ravlon-12345678 (1).exe", std::nullopt, "12345678"},
        {"ravlon-12345678(2).exe", std::nullopt, "12345678"},
        {"ravlon-12345678 (13)", std::nullopt, "12345678"},
        {"ravlon-12345678 (1).exe (deleted)", std::nullopt, "12345678"},
        {"ravlon-1234 5678 (1).exe", std::nullopt, "1234 5678"},
        // Not a copy number, or nothing of a code before it.
        {"ravlon-1234567 (1).exe", std::nullopt, std::nullopt},
        {"ravlon-12345678 (1a).exe", std::nullopt, std::nullopt},
        {"ravlon-12345678 ().exe", std::nullopt, std::nullopt},
        {"ravlon-12345678 (1) (2).exe", std::nullopt, std::nullopt},
        {"ravlon-guest (1).exe", std::nullopt, std::nullopt},
        {"ravlon-(1).exe", std::nullopt, std::nullopt},
    };
    // The loop is not parametrised, so SCOPED_TRACE names the failing row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proto::code_from_program_name(c.name), c.read);
        EXPECT_EQ(proto::program_code_as_written(c.name), c.written);
    }
}

// A log line or a shown text may name the program's file; the code in its
// name never shows, also not once the file is gone.
TEST(ProgramName, PathsShowNoCode) {
    struct Case {
        const char* path;
        const char* shown;
    };
    // The marker gives the hidden text's byte length: 8 for "12345678", 9 for "1234 5678". Once
    // the name holds a code, its digits-only form is hidden anywhere in the path too, as in the
    // folder "12345678". Without a code in the name the path is returned unchanged, so the folder
    // digits in "ravlon-guest" paths stay, and an empty path stays empty.
    const Case cases[] = {
        {"/home/a/Hämtade filer/ravlon-12345678.exe", "/home/a/Hämtade filer/ravlon-<dold, 8 byte>.exe"},
        {"/tmp/x/ravlon-12345678", "/tmp/x/ravlon-<dold, 8 byte>"},
        {"/tmp/x/ravlon-12345678.exe (deleted)", "/tmp/x/ravlon-<dold, 8 byte>.exe (deleted)"},
        {"/tmp/x/ravlon-12345678 (deleted)", "/tmp/x/ravlon-<dold, 8 byte> (deleted)"},
        // Spaces inside the code still make the code; its plain form goes too.
        {"/tmp/12345678/ravlon-1234 5678.exe", "/tmp/<dold, 8 byte>/ravlon-<dold, 9 byte>.exe"},
        // The same code in a folder of the path.
        {"/tmp/ravlon-12345678/ravlon-12345678", "/tmp/ravlon-<dold, 8 byte>/ravlon-<dold, 8 byte>"},
        {"ravlon-00000042.exe", "ravlon-<dold, 8 byte>.exe"},
        // No code in the name: unchanged, digits and all.
        {"/opt/quarvell/ravlon/ravlon-guest", "/opt/quarvell/ravlon/ravlon-guest"},
        {"/tmp/12345678/ravlon-guest-0.9.112.exe", "/tmp/12345678/ravlon-guest-0.9.112.exe"},
        // A browser's renamed download.
        {"/tmp/x/ravlon-12345678 (1).exe", "/tmp/x/ravlon-<dold, 8 byte> (1).exe"},
        {"/tmp/x/ravlon-12345678(2).exe", "/tmp/x/ravlon-<dold, 8 byte>(2).exe"},
        {"/tmp/x/ravlon-12345678 (1).exe (deleted)", "/tmp/x/ravlon-<dold, 8 byte> (1).exe (deleted)"},
        {"/tmp/x/ravlon-12345678(2) (deleted)", "/tmp/x/ravlon-<dold, 8 byte>(2) (deleted)"},
        {"/tmp/12345678/ravlon-1234 5678 (3).exe", "/tmp/<dold, 8 byte>/ravlon-<dold, 9 byte> (3).exe"},
        {"/tmp/x/ravlon-1234567.exe", "/tmp/x/ravlon-1234567.exe"},
        {"/tmp/x/ravlon-1234567 (1).exe", "/tmp/x/ravlon-1234567 (1).exe"},
        {"/tmp/x/ravlon-12345678 (x).exe", "/tmp/x/ravlon-12345678 (x).exe"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(proto::hide_code_in_path(c.path), c.shown);
    }
}

// Any text, given the name of the program's file: a panic's or an error's.
TEST(ProgramName, TextsShowNoCodeOfTheProgramsName) {
    // The code is found in the second argument, the file name, and both its path form and the bare
    // code are hidden in the text. The copy number and " (deleted)" tail do not stop this.
    EXPECT_EQ(proto::hide_program_code("kunde inte ta bort [/tmp/ravlon-12345678.exe], kod 12345678",
                                       "ravlon-12345678.exe (deleted)"),
              "kunde inte ta bort [/tmp/ravlon-<dold, 8 byte>.exe], kod <dold, 8 byte>");
    EXPECT_EQ(proto::hide_program_code("kunde inte ta bort [/tmp/ravlon-12345678 (1).exe], kod 12345678",
                                       "ravlon-12345678 (1).exe (deleted)"),
              "kunde inte ta bort [/tmp/ravlon-<dold, 8 byte> (1).exe], kod <dold, 8 byte>");
    // "ravlon-guest" holds no code, so digits in the text are left as they are.
    EXPECT_EQ(proto::hide_program_code("tråden 'x': 12345678", "ravlon-guest"), "tråden 'x': 12345678");
}

}  // namespace
