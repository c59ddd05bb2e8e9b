// The security helpers and the protected directory, with real owners, modes,
// access lists and planted links (as root, with an unprivileged test user).

#include "sakerhet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "testanvandare.hpp"

namespace ravlon_guest::sakerhet {
namespace {

namespace fs = std::filesystem;
namespace rlog = ravlon_grund::log;
namespace skyddad = ravlon_plattform::skyddad;

// Each accepted text comes down to an owner uid, a mode, a list of admitted uids and two flags. SY
// always becomes uid 0. A bare number such as 1001 becomes the owner and joins 0 in the list. A
// trailing BA entry changes nothing, as the second and third rows agree. IU widens the mode to
// 0666 and sets the fourth field. Only the protected-directory text gives 0700 with the fifth
// field set.
TEST(Sddl, FormsInUseComeDownToOwnerAndMode) {
    struct Case {
        std::string sddl;
        SecurityAttributes want;
    } cases[] = {
        {std::string(kProtectedDirSddl), {0, 0700, {0}, false, true}},
        {"D:P(A;;FA;;;SY)(A;;FA;;;1001)", {1001, 0600, {0, 1001}, false, false}},
        {"D:P(A;;FA;;;SY)(A;;FA;;;1001)(A;;FA;;;BA)", {1001, 0600, {0, 1001}, false, false}},
        {"D:PAI(A;;FA;;;SY)", {0, 0600, {0}, false, false}},
        {"D:PAI(A;;FA;;;SY)(A;;FA;;;IU)", {0, 0666, {0}, true, false}},
        {user_only_sddl("42"), {42, 0600, {0, 42}, false, false}},
    };
    for (const auto& c : cases) {
        auto got = security_attributes_from_sddl(c.sddl);
        ASSERT_TRUE(got) << c.sddl << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.sddl;
    }
    // The exact form is checked here, and the user_only_sddl row in the table shows the same form
    // parses back to owner 42.
    EXPECT_EQ(user_only_sddl("1001"), "D:P(A;;FA;;;SY)(A;;FA;;;1001)");
}

// Every refusal has the same prefix with the whole input quoted, followed by one reason. The rows
// cover a missing access list, a foreign owner even when a valid list follows, an empty list,
// unknown flags, an unclosed entry, a deny entry or other rights than FA, inheritance flags, an
// unknown or full-form SID, and two different numeric users, which one owner plus mode bits cannot
// express.
TEST(Sddl, OtherTextsAreRefusedWithTheTextQuoted) {
    struct Case {
        std::string sddl;
        std::string why;
    } cases[] = {
        {"", "ingen åtkomstlista"},
        {"O:BA", "ingen åtkomstlista"},
        {"O:WDD:P(A;;FA;;;SY)", "okänd ägare \"WD\""},
        {"D:P", "tom åtkomstlista"},
        {"D:X(A;;FA;;;SY)", "okända flaggor \"X\""},
        {"D:P(A;;FA;;;SY", "trasig post vid \"(A;;FA;;;SY\""},
        {"D:P(D;;FA;;;SY)", "okänd post \"(D;;FA;;;SY)\""},
        {"D:P(A;;GR;;;SY)", "okänd post \"(A;;GR;;;SY)\""},
        {"D:P(A;CI;FA;;;SY)", "okänt arv \"CI\""},
        {"D:P(A;;FA;;;WD)", "okänd användare \"WD\""},
        {"D:P(A;;FA;;;S-1-5-21-1)", "okänd användare \"S-1-5-21-1\""},
        {"D:P(A;;FA;;;1001)(A;;FA;;;1002)", "fler än en användare går inte att uttrycka med ägare och rättigheter"},
    };
    for (const auto& c : cases) {
        auto got = security_attributes_from_sddl(c.sddl);
        ASSERT_FALSE(got) << c.sddl;
        // The message quotes the input verbatim, so the expected text is built from the same
        // string rather than written out per row.
        EXPECT_EQ(got.error().display(), "kunde inte tolka säkerhetsbeskrivningen \"" + c.sddl + "\": " + c.why);
    }
}

// The user text admits root and 1001 but not 1002, and the SY-only text refuses 1001. The IU text
// admits 1002, a uid that no entry names.
TEST(Sddl, WhoAPipeAdmits) {
    auto user = security_attributes_from_sddl("D:P(A;;FA;;;SY)(A;;FA;;;1001)(A;;FA;;;BA)");
    auto root_only = security_attributes_from_sddl("D:PAI(A;;FA;;;SY)");
    auto everyone = security_attributes_from_sddl("D:PAI(A;;FA;;;SY)(A;;FA;;;IU)");
    ASSERT_TRUE(user && root_only && everyone);
    EXPECT_TRUE(user->admits(0));
    EXPECT_TRUE(user->admits(1001));
    EXPECT_FALSE(user->admits(1002));
    EXPECT_FALSE(root_only->admits(1001));
    EXPECT_TRUE(everyone->admits(1002));
}

// The SID string is the decimal effective uid and admin means effective uid 0, so the test holds
// whether or not it runs as root.
TEST(Identity, UserAndAdminAreTheEffectiveUid) {
    EXPECT_EQ(process_user_sid_string(), std::to_string(::geteuid()));
    EXPECT_EQ(is_user_admin(), ::geteuid() == 0);
}

// Only the real directory opens. A symlink to a directory is refused rather than followed, a
// regular file is refused, and a missing path reports the system error text. Every case is tried
// with change both false and true, and neither value changes the outcome.
TEST(DirectoryHandle, OpensOnlyARealDirectory) {
    ravlon_grund::testing::TempDir dir("ravlon-sakerhet");
    fs::create_directory(dir / "katalog");
    std::ofstream(dir / "fil") << "x";
    fs::create_directory_symlink(dir / "katalog", dir / "lank");
    struct Case {
        std::string name;
        std::string error;  // empty: opens
    } cases[] = {
        {"katalog", ""},
        {"lank", (dir / "lank").string() + " är en katalogkoppling -- vägrar"},
        {"fil", (dir / "fil").string() + " är ingen katalog"},
        {"saknas", "kunde inte öppna " + (dir / "saknas").string() + ": No such file or directory"},
    };
    for (const auto& c : cases)
        for (bool change : {false, true}) {
            auto fd = open_directory_handle(dir / c.name, change);
            if (c.error.empty()) {
                EXPECT_TRUE(fd) << c.name;
            } else {
                ASSERT_FALSE(fd) << c.name;
                EXPECT_EQ(fd.error().display(), c.error);
            }
        }
}

// ---------------------------------------------------------------------------
// The protected directory for real: root, a test user, a base folder anyone
// may write in (sticky, as /tmp), and things planted at and in the path.

void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Holds only what the checks compare. The mode keeps the setuid, setgid and sticky bits (masked
// with 07777), so a stray bit would break an exact 0700 match.
struct Stat {
    uid_t uid;
    mode_t mode;
    bool dir;
};
Stat stat_of(const fs::path& p) {
    struct stat st {};
    // lstat rather than stat, so a link at the path reports its own owner and type, not its
    // target's. If the call fails, the zero-initialised struct yields uid 0, mode 0 and not a
    // directory.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_mode & 07777, S_ISDIR(st.st_mode)};
}

// directory_iterator skips . and .., and a set makes the comparisons independent of order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// An access list that gives the user full access: user, named user, group,
// mask and other entries in the kernel's xattr layout.
bool give_acl(const fs::path& p, uid_t user) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 7, 0xFFFFFFFF}, {0x02, 7, user}, {0x04, 7, 0xFFFFFFFF}, {0x10, 7, 0xFFFFFFFF}, {0x20, 7, 0xFFFFFFFF}};
    // The blob is a four-byte header followed by the entries copied byte for byte. Each Entry is
    // 2+2+4 bytes, so five entries make 40 bytes and the whole blob 44.
    std::string blob(4, '\0');
    blob[0] = 2;  // version
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::setxattr(p.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

// This is a size query with no buffer. A missing attribute returns -1, so only a positive size
// counts as an access list.
bool has_acl(const fs::path& p) { return ::getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) > 0; }

// SetUp skips unless the process is root and the test user exists. It then gives the base folder
// 01777, world-writable with the sticky bit. base is declared before dir, and that order matters
// because members initialise in declaration order and dir is built from base.
class ProtectedDir : public ::testing::Test {
public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!user.made()) GTEST_SKIP() << "useradd is not available";
        ASSERT_EQ(::chmod(base.path().c_str(), 01777), 0);
    }
    // lchown changes a planted link's own owner, not its target's. An ASSERT failure here ends
    // only this helper, not the calling test.
    void own(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), user.uid(), user.gid()), 0) << p; }

    ravlon_grund::testing::TempDir base{"ravlon-skyddad"};
    ravlon_grund::testing::TempDir outside{"ravlon-utanfor"};
    testing::TestUser user{"rvsk"};
    fs::path dir = base / "ravlon";
};

// Every case must end with a root-owned 0700 directory with no access list. Each planted object
// that was not root's directory is renamed aside once under a name with this process id, and one
// warning names the path. Root's own open directory is kept and sealed. Of its contents only the
// log file survives; the planted link, the user-owned file, the subdirectory, the hard link and
// the FIFO are all removed.
TEST_F(ProtectedDir, WhatStandsThereDecidesItsFate) {
    struct Case {
        std::string what;
        std::function<void(ProtectedDir&)> plant;
        bool moved_aside;
        std::set<std::string> kept;  // what the sealed directory holds afterwards
    } cases[] = {
        {"nothing", [](ProtectedDir&) {}, false, {}},
        {"the customer's directory",
         [](ProtectedDir& t) {
             fs::create_directory(t.dir);
             write(t.dir / "ravlon-aterkomst", "planterad");
             t.own(t.dir / "ravlon-aterkomst");
             t.own(t.dir);
         },
         true,
         {}},
        {"a plain file",
         [](ProtectedDir& t) {
             write(t.dir, "x");
             t.own(t.dir);
         },
         true,
         {}},
        {"a link to a directory of root's",
         [](ProtectedDir& t) {
             fs::create_directory(t.outside / "mal");
             ::chmod((t.outside / "mal").c_str(), 0755);
             write(t.outside / "mal" / "kvar", "x");
             fs::create_directory_symlink(t.outside / "mal", t.dir);
             t.own(t.dir);
         },
         true,
         {}},
        {"a dangling link",
         [](ProtectedDir& t) {
             fs::create_symlink(t.outside / "finns-inte", t.dir);
             t.own(t.dir);
         },
         true,
         {}},
        {"root's directory open to all, with an access list and planted things",
         [](ProtectedDir& t) {
             fs::create_directory(t.dir);
             ::chmod(t.dir.c_str(), 0777);
             // GTEST_SKIP here only returns from the lambda, so the loop checks IsSkipped after
             // planting. Because this is the last case, the earlier cases have already been
             // checked by then.
             if (!give_acl(t.dir, t.user.uid())) GTEST_SKIP() << "no access lists on this file system";
             write(t.dir / "ravlon-tjanst-logg.txt", "vår");
             write(t.outside / "offer", "orörd");
             fs::create_symlink(t.outside / "offer", t.dir / "ravlon-aterkomst");
             t.own(t.dir / "ravlon-aterkomst");
             write(t.dir / "sas-original", "1");
             t.own(t.dir / "sas-original");
             fs::create_directory(t.dir / "underkatalog");
             fs::create_symlink(t.outside / "offer", t.dir / "underkatalog" / "lank");
             t.own(t.dir / "underkatalog");
             write(t.outside / "rotfil", "orörd");
             fs::create_hard_link(t.outside / "rotfil", t.dir / "ravlon-kundsession");
             ::mkfifo((t.dir / "ravlon-agent-logg.txt").c_str(), 0666);
         },
         false,
         {"ravlon-tjanst-logg.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Both folders are emptied before each case, so the previous case's directory or
        // moved-aside object does not enter this case's name checks. Errors are discarded through
        // ec.
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path(), ec);
        for (const auto& e : fs::directory_iterator(outside.path())) fs::remove_all(e.path(), ec);
        c.plant(*this);
        if (IsSkipped()) return;

        // The capture starts just before the call, so only this case's warnings are counted.
        rlog::Capture capture;
        auto r = ensure_protected_dir(dir);
        ASSERT_TRUE(r) << r.error().display();

        const auto made = stat_of(dir);
        EXPECT_TRUE(made.dir);
        EXPECT_EQ(made.uid, 0u);
        EXPECT_EQ(made.mode, 0700u);
        EXPECT_FALSE(has_acl(dir));
        EXPECT_EQ(names_in(dir), c.kept);

        const auto warned = capture.find("den skyddade katalogen fanns redan men var inte vår -- flyttas undan");
        // With the sealed directory left out, the moved-aside object must be the only other entry
        // in base.
        auto names = names_in(base.path());
        names.erase("ravlon");
        if (c.moved_aside) {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].get("katalog"), dir.string());
            ASSERT_EQ(names.size(), 1u);
            // Only the start of the name is checked: a fixed stem, the process id and a dash. The
            // rest may vary.
            const auto prefix = "ravlon.ej-betrodd-" + std::to_string(::getpid()) + "-";
            EXPECT_TRUE(names.begin()->starts_with(prefix)) << *names.begin();
            // What was moved aside is the object itself, unchanged.
            EXPECT_EQ(stat_of(base / *names.begin()).uid, user.uid());
        } else {
            EXPECT_TRUE(warned.empty());
            EXPECT_TRUE(names.empty());
        }
    }
    // The last case's planted things went; what they pointed at is untouched.
    std::ifstream offer(outside / "offer");
    // The whole file is read back to show that removing the planted link neither wrote through it
    // nor removed its target.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(offer), {}), "orörd");
    // The planted hard link was a second name for this file, and removing it must leave this name
    // in place.
    EXPECT_TRUE(fs::exists(outside / "rotfil"));
}

// The link points at a user-owned 0755 directory. Afterwards the target's owner, mode and contents
// must be unchanged, so sealing acted on the path and never on the link's target.
TEST_F(ProtectedDir, ALinkedDirectoryIsNeitherOpenedForWritingNorChanged) {
    fs::create_directory(outside / "mal");
    ASSERT_EQ(::chmod((outside / "mal").c_str(), 0755), 0);
    own(outside / "mal");
    write(outside / "mal" / "kvar", "x");
    fs::create_directory_symlink(outside / "mal", dir);
    ASSERT_TRUE(ensure_protected_dir(dir));
    const auto target = stat_of(outside / "mal");
    EXPECT_EQ(target.uid, user.uid());
    EXPECT_EQ(target.mode, 0755u);
    EXPECT_EQ(names_in(outside / "mal"), std::set<std::string>{"kvar"});
}

// The owner text uses the same decimal-uid form as process_user_sid_string.
TEST_F(ProtectedDir, OwnerTextIsTheUidOfTheObject) {
    write(outside / "fil", "x");
    own(outside / "fil");
    auto h = skyddad::open_object(outside / "fil");
    ASSERT_TRUE(h);
    EXPECT_EQ(owner_sid_string(h->fd.get()), std::to_string(user.uid()));
}

// A second call on a directory the function made itself gives neither the move-aside warning nor
// the removal warning. It still puts a loosened 0755 back to 0700 and keeps the log file written
// inside.
TEST_F(ProtectedDir, AnAcceptedDirectoryIsSealedAgainEachTime) {
    ASSERT_TRUE(ensure_protected_dir(dir));
    write(dir / "ravlon-tjanst-logg.txt", "rad\n");
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    rlog::Capture capture;
    ASSERT_TRUE(ensure_protected_dir(dir));
    EXPECT_EQ(stat_of(dir).mode, 0700u);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"ravlon-tjanst-logg.txt"});
    EXPECT_TRUE(capture.find("den skyddade katalogen fanns redan men var inte vår -- flyttas undan").empty());
    EXPECT_TRUE(capture.find("tog bort något främmande ur den skyddade katalogen").empty());
}

// ---------------------------------------------------------------------------
// Races and failures that cannot be staged for real.

struct Scripted : DirectoryCalls {
    // When set, this replaces every status_of call, for example to report the path as absent
    // whatever is there. When empty, the real lookup runs.
    std::function<skyddad::SysResult<std::optional<skyddad::Status>>()> status;
    // A nonzero errno in this field or in rename_error makes that call fail with it without
    // touching the disk.
    int make_error = 0;
    int rename_error = 0;
    // Counts every make_directory attempt, including failed ones, so the tests can see how many
    // times creation was tried.
    int makes = 0;

    skyddad::SysResult<std::optional<skyddad::Status>> status_of(const fs::path& p) override {
        return status ? status() : DirectoryCalls::status_of(p);
    }
    skyddad::SysResult<void> make_directory(const fs::path& p, mode_t mode) override {
        ++makes;
        if (make_error) return tl::unexpected(make_error);
        return DirectoryCalls::make_directory(p, mode);
    }
    skyddad::SysResult<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
        if (rename_error) return tl::unexpected(rename_error);
        return DirectoryCalls::rename_no_replace(from, to);
    }
};

// With status always absent and each make failing with EEXIST, the function gives up after 5
// attempts with the recreated-by-someone-else text. EACCES fails after a single attempt with the
// errno text. A file at the path with rename failing as EBUSY fails before any make, because the
// foreign object has to be moved first.
TEST(ProtectedDirFailures, EachEndsWithItsText) {
    ravlon_grund::testing::TempDir base("ravlon-skyddad-fel");
    const auto dir = base / "ravlon";
    // A status result that holds no status, meaning nothing is at the path.
    const auto missing = [] { return skyddad::SysResult<std::optional<skyddad::Status>>(std::nullopt); };
    struct Case {
        std::string what;
        bool plant_file;
        std::function<void(Scripted&)> script;
        std::string error;
        int makes;
    } cases[] = {
        {"someone makes it again before every attempt", false,
         [&](Scripted& s) {
             s.status = missing;
             s.make_error = EEXIST;
         },
         dir.string() + " skapas om av någon annan hela tiden -- vägrar lägga förhöjda filer där", 5},
        {"it cannot be made", false, [](Scripted& s) { s.make_error = EACCES; },
         "kunde inte skapa " + dir.string() + ": Permission denied", 1},
        {"a foreign object cannot be moved", true, [](Scripted& s) { s.rename_error = EBUSY; },
         "kunde inte flytta undan " + dir.string() + ": Device or resource busy", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // The path is cleared before each case, so the file planted for the third case does not
        // carry over.
        fs::remove_all(dir, ec);
        if (c.plant_file) write(dir, "x");
        Scripted calls;
        c.script(calls);
        auto r = ensure_protected_dir(dir, calls);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(calls.makes, c.makes);
    }
}

}  // namespace
}  // namespace ravlon_guest::sakerhet
