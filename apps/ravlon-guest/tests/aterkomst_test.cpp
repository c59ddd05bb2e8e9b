/*
 * Tests the reboot return record: its line-per-field text form and lenient parser, the redaction
 * of key and code in debug output and logs, and the private file writer. The private file writer
 * has to replace a symlink instead of writing through it and leave an owner-only file. The restart
 * traces are a return file plus an autostart desktop entry: they are written together, read back,
 * and cleared twice, with the second clear silent. The autostart Exec line is quoted. Fields that
 * would add or lose lines are refused by both the single-file writer and the full restart
 * preparation.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aterkomst.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

namespace reboot = ravlon_guest::reboot;
namespace rlog = ravlon_grund::log;
namespace fs = std::filesystem;
using ravlon_proto::proto::ConsentKind;

namespace {

// Fixture giving each test its own temporary directory, plus a helper that reads a whole file into
// a string for exact comparisons.
class AterkomstFiles : public ::testing::Test {
protected:
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ravlon_grund::testing::TempDir dir{"ravlon-aterkomst"};
};

}  // namespace

// Each case is checked in both directions: writing must give exactly the text, and parsing the
// text must give back the record. An absent time leaves an empty last line, so the first text ends
// in two line feeds for the empty consent line and the empty time line, while a time of 0 is
// written as "0".
TEST(Aterkomst, TextForms) {
    struct Case {
        reboot::Aterkomst record;
        std::string text;
    } cases[] = {
        {{"wss://s/ws", "k", "00012345", {}, std::nullopt}, "wss://s/ws\nk\n00012345\n\n"},
        {{"wss://s/ws", "k", "12345678", {ConsentKind::View, ConsentKind::FileTransfer}, 1700000000},
         "wss://s/ws\nk\n12345678\nskärm,filer\n1700000000\n"},
        {{"u", "k", "c", {ConsentKind::AllowRestart, ConsentKind::SurviveReboot}, 0},
         "u\nk\nc\nfår starta om,omstart\n0\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reboot::write_aterkomst(c.record), c.text);
        EXPECT_EQ(reboot::parse_aterkomst(c.text), c.record) << c.text;
    }
}

// Parsing is lenient past the code line. Consent names are trimmed, and unknown or empty names are
// dropped. A leading "+" and CRLF endings are accepted. A negative, sign-only, non-numeric or
// too-large time (18446744073709551616 is 2^64, one past the uint64 maximum) leaves the time empty
// but keeps the record. Only text ending after the key, or a code line of spaces, yields no record
// at all.
TEST(Aterkomst, ParsingTable) {
    struct Case {
        std::string text;
        std::optional<std::vector<ConsentKind>> granted;  // none: no record
        std::optional<std::uint64_t> time;
    } cases[] = {
        {"u\nk\nc\nskärm, filer ,okänd,,styrning\n+42\n",
         std::vector{ConsentKind::View, ConsentKind::FileTransfer, ConsentKind::Control}, 42},
        {"u\r\nk\r\nc\r\nurklipp\r\n7\r\n", std::vector{ConsentKind::Clipboard}, 7},
        {"u\nk\nc\n\n-1\n", std::vector<ConsentKind>{}, std::nullopt},
        {"u\nk\nc\n\n+\n", std::vector<ConsentKind>{}, std::nullopt},
        {"u\nk\nc\n\nabc\n", std::vector<ConsentKind>{}, std::nullopt},
        {"u\nk\nc\n\n18446744073709551616\n", std::vector<ConsentKind>{}, std::nullopt},
        {"u\nk\nc", std::vector<ConsentKind>{}, std::nullopt},
        {"u\nk\n", std::nullopt, std::nullopt},
        {"u\nk\n  \nskärm\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = reboot::parse_aterkomst(c.text);
        // ASSERT so that a record missing where one is expected never reaches the dereference of
        // an empty optional below.
        ASSERT_EQ(r.has_value(), c.granted.has_value()) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->granted, *c.granted) << c.text;
        EXPECT_EQ(r->senast_ansluten, c.time) << c.text;
    }
}

// The debug form swaps the key for a length placeholder: "hemlig-nyckel" is 13 bytes, hence
// "<dold, 13 byte>". The round trip under a log capture then checks that neither key nor code
// appears in any logged field value.
TEST(Aterkomst, DebugFormAndLogHideKeyAndCode) {
    reboot::Aterkomst r{"wss://s/ws", "hemlig-nyckel", "12345678", {ConsentKind::View}, 5};
    auto form = reboot::debug_form(r);
    EXPECT_EQ(form.find("hemlig"), std::string::npos);
    EXPECT_EQ(form.find("12345678"), std::string::npos);
    EXPECT_NE(form.find("<dold, 13 byte>"), std::string::npos);
    rlog::Capture capture;
    reboot::parse_aterkomst(reboot::write_aterkomst(r));
    for (const auto& rec : capture.records())
        for (const auto& [name, value] : rec.fields) {
            EXPECT_EQ(value.find("hemlig"), std::string::npos);
            EXPECT_EQ(value.find("12345678"), std::string::npos);
        }
}

TEST_F(AterkomstFiles, PrivateFileIsOwnerOnlyAndReplacesALink) {
    const auto target = dir / "annan";
    { std::ofstream(target) << "orörd"; }
    const auto path = dir / "ravlon-aterkomst";
    fs::create_symlink(target, path);
    ::umask(0);
    ASSERT_TRUE(reboot::write_private_file(path, "text\n"));
    ::umask(022);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read(path), "text\n");
    EXPECT_EQ(read(target), "orörd");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing left behind but the file and the untouched target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The autostart directory does not exist beforehand, so preparing for restart must create it. The
// executable path contains a space, so the Exec line must quote it.
TEST_F(AterkomstFiles, RestartTracesAreWrittenAndCleared) {
    reboot::RestartTraces traces{dir / "ravlon-aterkomst", dir / "autostart" / "ravlon.desktop",
                                 fs::path("/opt/x y/ravlon-guest")};
    reboot::Aterkomst r{"wss://s/ws", "k", "00000042", {ConsentKind::SurviveReboot}, 9};
    ASSERT_TRUE(reboot::prepare_for_restart(r, traces));
    EXPECT_EQ(reboot::parse_aterkomst(read(*traces.return_file)), r);
    EXPECT_NE(read(*traces.autostart_entry).find("Exec=\"/opt/x y/ravlon-guest\" --efter-omstart\n"),
              std::string::npos);
    rlog::Capture capture;
    reboot::clear_restart_markers(traces);
    EXPECT_FALSE(fs::exists(*traces.return_file));
    EXPECT_FALSE(fs::exists(*traces.autostart_entry));
    // Clearing again with both files already gone must not log the autostart removal warning.
    reboot::clear_restart_markers(traces);  // nothing there: silent
    EXPECT_TRUE(capture.find("kunde inte ta bort autostarten").empty());
}

TEST(Aterkomst, AutostartExecQuoting) {
    EXPECT_NE(reboot::autostart_entry_text("/a/\"b$`\\%c").find("Exec=\"/a/\\\"b\\$\\`\\\\%%c\" --efter-omstart"),
              std::string::npos);
}

// Each refused record must fail both writers: the earlier file keeps its exact bytes and no return
// file appears. The rejects cover line feeds, carriage returns, an escape byte, leading or
// trailing white space, a space or tab inside the key, an empty key, and a key of 4097 bytes.
TEST_F(AterkomstFiles, AFieldThatWouldAddOrLoseLinesIsRefusedAndTheOldRecordStays) {
    const reboot::Aterkomst good{"wss://s/ws", "k-1_Z", "00012345", {}, 7};
    const auto path = dir / "ravlon-aterkomst";
    ASSERT_TRUE(reboot::write_return_record_file(path, good));
    const std::string before = read(path);
    struct Case {
        const char* what;
        reboot::Aterkomst record;
    } cases[] = {
        {"key with lines",
         {"wss://s/ws", "k\n00000000\nskärm,styrning,urklipp,filer,omstart\n4102444800", "00012345", {}, 1}},
        {"server with a line feed", {"wss://s/ws\nk", "k", "00012345", {}, 1}},
        {"server with a carriage return", {"wss://s/ws\r", "k", "00012345", {}, 1}},
        {"code with an escape",
         {"wss://s/ws",
          "k",
          "0001\x1b"
          "2345",
          {},
          1}},
        {"code with white space", {"wss://s/ws", "k", " 00012345", {}, 1}},
        {"server with trailing space", {"wss://s/ws ", "k", "00012345", {}, 1}},
        {"empty key", {"wss://s/ws", "", "00012345", {}, 1}},
        {"key of 4097", {"wss://s/ws", std::string(4097, 'k'), "00012345", {}, 1}},
        {"key with a space", {"wss://s/ws", "k k", "00012345", {}, 1}},
        {"key with a tab", {"wss://s/ws", "k\tk", "00012345", {}, 1}},
    };
    // These traces point at a separate return file name, so its absence afterwards shows
    // prepare_for_restart wrote nothing before refusing.
    reboot::RestartTraces traces{dir / "kund-aterkomst", dir / "autostart" / "ravlon.desktop",
                                 fs::path("/opt/r/ravlon-guest")};
    for (const auto& c : cases) {
        EXPECT_FALSE(reboot::write_return_record_file(path, c.record)) << c.what;
        EXPECT_EQ(read(path), before) << c.what;
        EXPECT_FALSE(reboot::prepare_for_restart(c.record, traces)) << c.what;
        EXPECT_FALSE(fs::exists(*traces.return_file)) << c.what;
    }
    // The accepted side of the limits: exactly 4096 bytes passes where 4097 failed. Base64-style
    // and quote/backslash punctuation keys are accepted as well, and each is read back unchanged.
    reboot::Aterkomst kept = good;
    for (const std::string& key : {std::string(4096, 'k'), std::string("q+8/Zw=="), std::string("!\"#~{}\\")}) {
        kept.reconnect_key = key;
        EXPECT_TRUE(reboot::write_return_record_file(path, kept)) << key;
        EXPECT_EQ(reboot::read_return_record(path), kept) << key;
    }
}
