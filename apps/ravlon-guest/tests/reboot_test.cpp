// The return record's files and compact form, and a session's record carried
// across a restart: written by one set of processes, read by the next, with
// the real protected directory's path in a mount namespace of the test's own.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "aterkomst.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "reboot.hpp"
#include "sakerhet.hpp"
#include "testanvandare.hpp"

namespace ravlon_guest::reboot {
namespace {

namespace fs = std::filesystem;
namespace rlog = ravlon_grund::log;
using ravlon_proto::proto::Bytes;
using ravlon_proto::proto::CodecReason;

// Reads the whole file as text, for comparing what a writer left on disk.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Two consents and a last-connected value of 42, so every field of the compact form is exercised.
const Aterkomst kRecord{"wss://s/ws", "k", "00012345", {ConsentKind::View, ConsentKind::FileTransfer}, 42};

// Texts are written as a length byte and their bytes (10 before the 10-character server). Next
// come a count of consents and their indices (View 0, FileTransfer 3, AllowRestart 5), then an
// option tag: 0 for none, or 1 followed by the value. Above 127 the value takes more bytes: 300 is
// 0xAC 0x02, that is 0x2C + 2 × 128, low seven bits first, with the high bit set on every byte but
// the last.
TEST(CompactForm, GoldenBytes) {
    struct Case {
        Aterkomst record;
        Bytes bytes;
    } cases[] = {
        {kRecord, {10,  'w', 's', 's', ':', '/', '/', 's', '/', 'w', 's', 1, 'k', 8,
                   '0', '0', '0', '1', '2', '3', '4', '5', 2,   0,   3,   1, 42}},
        {{"u", "k", "c", {}, std::nullopt}, {1, 'u', 1, 'k', 1, 'c', 0, 0}},
        {{"u", "k", "c", {ConsentKind::AllowRestart}, 300}, {1, 'u', 1, 'k', 1, 'c', 1, 5, 1, 0xAC, 0x02}},
    };
    for (const auto& c : cases) {
        // Encoding and decoding are both checked against the same bytes; debug_form labels a
        // failure without printing key or code.
        EXPECT_EQ(encode_aterkomst(c.record), c.bytes) << debug_form(c.record);
        EXPECT_EQ(decode_aterkomst(c.bytes), c.record) << debug_form(c.record);
    }
}

// Each broken input fails with its own reason. Index 6 is past AllowRestart's 5, an option tag can
// only be 0 or 1, a code announced as 8 bytes has only one, and 0xFF cannot appear in UTF-8.
TEST(CompactForm, Rejects) {
    struct Case {
        std::string what;
        Bytes bytes;
        CodecReason reason;
    } cases[] = {
        {"a consent index past the last", {1, 'u', 1, 'k', 1, 'c', 1, 6, 0}, CodecReason::Rejected},
        {"an option tag of 2", {1, 'u', 1, 'k', 1, 'c', 0, 2}, CodecReason::BadOption},
        {"cut short in the code", {1, 'u', 1, 'k', 8, '0'}, CodecReason::UnexpectedEnd},
        {"a text that is not UTF-8", {1, 0xFF, 1, 'k', 1, 'c', 0, 0}, CodecReason::BadUtf8},
    };
    for (const auto& c : cases) {
        auto r = decode_aterkomst(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().reason, c.reason) << c.what;
    }
}

// Key and code are shown only by their byte lengths: 6 for the key "hemlig", 8 for the code.
TEST(CompactForm, DebugFormHidesKeyAndCode) {
    EXPECT_EQ(debug_form(Aterkomst{"wss://s/ws", "hemlig", "12345678", {ConsentKind::View}, 5}),
              "Aterkomst { server: \"wss://s/ws\", reconnect_key: <dold, 6 byte>, code: <dold, 8 byte>, "
              "granted: [View], senast_ansluten: Some(5) }");
}

// ---------------------------------------------------------------------------

class RecordFiles : public ::testing::Test {
protected:
    ravlon_grund::testing::TempDir dir{"ravlon-reboot"};
    fs::path file = dir / "ravlon-aterkomst";
};

// The protected reader accepts only a regular file with one name, owned by the running user and no
// larger than kMaxRecordBytes. Every refusal gives no record and exactly one warning naming the
// file and the error text; the FIFO case also shows that the read does not block.
TEST_F(RecordFiles, ProtectedReadRefusesAllButOurOwnSmallFile) {
    // Making the user can fail; then the last case leaves the file as the runner's own and expects
    // it to be read.
    testing::TestUser user("rvrb");
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::string err;  // empty: read and parsed
    } cases[] = {
        {"our own file", [&] { write(file, write_aterkomst(kRecord)); }, ""},
        {"no file", [] {}, "No such file or directory"},
        {"a link to a good record",
         [&] {
             write(dir / "annan", write_aterkomst(kRecord));
             fs::create_symlink(dir / "annan", file);
         },
         "Too many levels of symbolic links"},
        {"a directory", [&] { fs::create_directory(file); }, "Invalid argument"},
        {"a FIFO, which must not block", [&] { ::mkfifo(file.c_str(), 0600); }, "Invalid argument"},
        {"a second name of another file",
         [&] {
             write(dir / "annan", write_aterkomst(kRecord));
             fs::create_hard_link(dir / "annan", file);
         },
         "Too many links"},
        {"a file above the limit", [&] { write(file, std::string(kMaxRecordBytes + 1, 'x')); }, "File too large"},
        {"another user's file",
         [&] {
             write(file, write_aterkomst(kRecord));
             if (user.made()) {
                 ASSERT_EQ(::chown(file.c_str(), user.uid(), user.gid()), 0);
             }
         },
         user.made() ? "filen ägs av uid " + std::to_string(user.uid()) : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is emptied first because each plant expects the name to be free.
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        c.plant();
        rlog::Capture capture;
        auto r = read_return_record(file);
        const auto warned = capture.find("kunde inte läsa återkomstfilen");
        if (c.err.empty()) {
            EXPECT_EQ(r, kRecord);
            EXPECT_TRUE(warned.empty());
            continue;
        }
        EXPECT_EQ(r, std::nullopt);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, rlog::Level::Warn);
        EXPECT_EQ(warned[0].get("fil"), file.string());
        EXPECT_EQ(warned[0].get("err"), c.err);
    }
}

// Text that cannot be parsed logs a warning with the file's length in bytes: "bara en rad\n" is
// 12.
TEST_F(RecordFiles, AnUnparsableProtectedFileIsNamedWithItsLength) {
    write(file, "bara en rad\n");
    rlog::Capture capture;
    EXPECT_EQ(read_return_record(file), std::nullopt);
    const auto warned = capture.find("återkomstfilen gick inte att tolka");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("fil"), file.string());
    EXPECT_EQ(warned[0].get("langd"), "12");
}

// A link planted under the record's name is replaced by a regular file, and its target is left as
// it was.
TEST_F(RecordFiles, WritingReplacesAPlantedLinkAndLeavesNothingElse) {
    write(dir / "offer", "orörd");
    fs::create_symlink(dir / "offer", file);
    // With the umask at zero, the 0600 checked below is the mode the writer asks for itself.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(write_return_record_file(file, kRecord));
    ::umask(old);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read(dir / "offer"), "orörd");
    EXPECT_EQ(read_return_record(file), kRecord);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Only the record and the link's old target remain, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The customer's read removes whatever stands at the path, returns a record only from the
// customer's own regular file, and never touches what a link pointed at. A file with another owner
// warns with that owner's uid; a link or a FIFO gives the same warning, carrying the open error
// instead.
TEST_F(RecordFiles, CustomerReadTakesOnlyTheCustomersOwnFile) {
    testing::TestUser user("rvrc");
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::optional<Aterkomst> record;
        std::string owner_warning;  // empty: no warning
    } cases[] = {
        {"nothing there", [] {}, std::nullopt, ""},
        {"the customer's record", [&] { write(file, write_aterkomst(kRecord)); }, kRecord, ""},
        {"the customer's garbage", [&] { write(file, "skräp"); }, std::nullopt, ""},
        {"a link to the customer's own record",
         [&] {
             write(dir / "annan", write_aterkomst(kRecord));
             fs::create_symlink(dir / "annan", file);
         },
         std::nullopt, "kunde inte öppna " + file.string() + ": Too many levels of symbolic links"},
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, std::nullopt,
         "kunde inte öppna " + file.string() + ": Invalid argument"},
        {"another user's record",
         [&] {
             write(file, write_aterkomst(kRecord));
             if (user.made()) {
                 ASSERT_EQ(::chown(file.c_str(), user.uid(), user.gid()), 0);
             }
         },
         user.made() ? std::nullopt : std::optional(kRecord), user.made() ? std::to_string(user.uid()) : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        c.plant();
        rlog::Capture capture;
        EXPECT_EQ(read_customer_return_file(file), c.record);
        // Whatever stood there is gone; what a link pointed at is not.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        if (fs::exists(dir / "annan")) {
            EXPECT_EQ(read(dir / "annan"), write_aterkomst(kRecord));
        }
        const auto warned = capture.find("återkomstfilen ägs inte av kunden, kastas");
        if (c.owner_warning.empty()) {
            EXPECT_TRUE(warned.empty());
        } else {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].get("agare"), c.owner_warning);
        }
    }
}

// Preparing overwrites an old record with a 0600 file owned by the running user. It also writes an
// autostart entry whose Exec line quotes the program path and adds --efter-omstart. Using up the
// entry removes it but not the record.
TEST_F(RecordFiles, PrepareReplacesAnOldFileAndStartingAfterRestartUsesUpTheEntry) {
    RestartTraces traces{file, dir / "autostart" / "ravlon.desktop", fs::path("/opt/quarvell/ravlon/ravlon-guest")};
    write(file, "gammal\n");
    ASSERT_TRUE(prepare_for_restart(kRecord, traces));
    EXPECT_EQ(read(file), write_aterkomst(kRecord));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(read(*traces.autostart_entry).find("Exec=\"/opt/quarvell/ravlon/ravlon-guest\" --efter-omstart\n"),
              std::string::npos);
    consume_run_once(traces);
    EXPECT_FALSE(fs::exists(*traces.autostart_entry));
    EXPECT_TRUE(fs::exists(file));  // the record waits for the customer's read
}

// ---------------------------------------------------------------------------
// Across a restart. Each phase runs in a child process of its own, in a mount
// namespace where a folder of the test is mounted over /var/lib; the folder
// outlives the processes as a disk outlives a restart.

// Runs `body` in a child in a private mount namespace with `varlib` over
// /var/lib; answers its exit code (0 when every check in it held).
int in_namespace(const fs::path& varlib, const std::function<int()>& body) {
    // The child leaves the host's mounts alone. It makes its own mount namespace, marks every
    // mount private so the bind mount does not propagate out, then binds the test folder over
    // /var/lib. Exit codes 90 to 92 tell a failed set-up apart from the body's own codes.
    return ravlon_grund::testing::ForkedChild([&] {
               if (::unshare(CLONE_NEWNS) != 0) return 90;
               if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
               if (::mount(varlib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) return 92;
               return body();
           })
        .wait();
}

TEST(RestartSurvival, TheProtectedRecordOutlivesTheProcessesThatWroteIt) {
    // Needs root for the namespace, and a real test user to own the planted directory and link.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    testing::TestUser user("rvrs");
    if (!user.made()) GTEST_SKIP() << "useradd is not available";
    ravlon_grund::testing::TempDir varlib("ravlon-varlib");
    ravlon_grund::testing::TempDir outside("ravlon-utanfor");
    // Sticky and writable by everyone, so a user account can create entries in it.
    ASSERT_EQ(::chmod(varlib.path().c_str(), 01777), 0);
    // Before the first elevated start a user made the directory and planted
    // a link under the record's name.
    fs::create_directory(varlib / "ravlon");
    write(outside / "offer", "orörd");
    fs::create_symlink(outside / "offer", varlib / "ravlon" / "ravlon-aterkomst");
    // lchown changes the link itself, not the file it points at.
    ASSERT_EQ(::lchown((varlib / "ravlon" / "ravlon-aterkomst").c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chown((varlib / "ravlon").c_str(), user.uid(), user.gid()), 0);

    // Before: the installer makes the directory and writes the record; the
    // agent rewrites it after a rejoin.
    const int before = in_namespace(varlib.path(), [] {
        auto dir = protected_dir();
        auto path = return_file_path();
        // Inside the namespace the protected directory resolves to /var/lib/ravlon, which lies in
        // the test's folder.
        if (!dir || !path || *dir != "/var/lib/ravlon") return 1;
        if (!sakerhet::ensure_protected_dir(*dir)) return 2;
        if (!write_return_record_file(*path, Aterkomst{"wss://s/ws", "k1", "00012345", {}, 1})) return 3;
        // The second write must replace the first, since the later phase expects kRecord.
        if (!write_return_record_file(*path, kRecord)) return 4;
        return 0;
    });
    ASSERT_EQ(before, 0);

    // After: the service and the agent start anew and read it.
    const int after = in_namespace(varlib.path(), [] {
        auto dir = protected_dir();
        if (!dir || !sakerhet::ensure_protected_dir(*dir)) return 1;
        auto record = read_return_record(*return_file_path());
        return record == kRecord ? 0 : 2;
    });
    EXPECT_EQ(after, 0);

    // After both phases the link's target is untouched. Where the user's directory and link stood,
    // the directory is now root's with mode 0700, and the record is a regular root-owned file with
    // mode 0600.
    EXPECT_EQ(read(outside / "offer"), "orörd");
    struct stat st {};
    ASSERT_EQ(::stat((varlib / "ravlon").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((varlib / "ravlon" / "ravlon-aterkomst").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each start runs in its own process. The first finds the entry and the record and uses up both;
// the second finds neither and still ends with nothing left behind.
TEST(RestartSurvival, TheCustomersRecordIsReadOnceAfterTheRestart) {
    ravlon_grund::testing::TempDir dir("ravlon-kundomstart");
    RestartTraces traces{dir / "ravlon-aterkomst", dir / "autostart" / "ravlon.desktop", dir / "ravlon-guest"};
    ASSERT_TRUE(prepare_for_restart(kRecord, traces));
    // The first start after the restart uses up the entry and the record;
    // a second start finds neither.
    for (int start = 0; start < 2; ++start) {
        // Each start is a process of its own, as after a real restart.
        ravlon_grund::testing::ForkedChild child([&] {
            // Taken before consume_run_once, which removes the entry.
            const bool had_entry = fs::exists(*traces.autostart_entry);
            consume_run_once(traces);
            auto record = read_customer_return_file(*traces.return_file);
            const bool clean = !fs::exists(*traces.autostart_entry) && !fs::exists(*traces.return_file);
            if (start == 0) return had_entry && record == kRecord && clean ? 0 : 1;
            return !had_entry && !record && clean ? 0 : 1;
        });
        EXPECT_EQ(child.wait(), 0) << "start " << start;
    }
}

}  // namespace
}  // namespace ravlon_guest::reboot
