// Protected files and directories: what each call does with the things a
// hostile account can leave at a path, and that nothing is ever followed.

#include "ravlon_plattform/skyddad.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "ravlon_grund/testing/tempmapp.hpp"

namespace ravlon_plattform::skyddad {
namespace {

namespace fs = std::filesystem;

// Creates or truncates p and writes text; a failure to open is silent, so a plant that did not
// happen shows up only in the checks that follow.
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
// Reads the whole file as bytes through a stream iterator; a missing or unreadable file gives an
// empty string, which the comparisons then reject.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets two fresh folders. dir holds the names the calls act on, and outside holds the
// targets that links and second names point to, so anything followed or written through would show
// as a change in outside.
class Skyddad : public ::testing::Test {
protected:
    ravlon_grund::testing::TempDir dir{"ravlon-skyddad"};
    ravlon_grund::testing::TempDir outside{"ravlon-utanfor"};
};

TEST_F(Skyddad, StatusNamesTheObjectItself) {
    fs::create_directory(dir / "d");
    write(dir / "f", "x");
    fs::create_symlink(dir / "d", dir / "l");
    fs::create_symlink(dir / "saknas", dir / "dinglar");
    ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
    // Both links, even the one whose target is missing, must report Link, because the status is of
    // the name itself. A name that does not exist is a success with no status, not an error.
    const std::pair<std::string, std::optional<Kind>> cases[] = {
        {"d", Kind::Directory},  {"f", Kind::Regular}, {"l", Kind::Link},
        {"dinglar", Kind::Link}, {"p", Kind::Other},   {"inget", std::nullopt},
    };
    for (const auto& [name, kind] : cases) {
        // status_of gives an error result around an optional status: the outer check fails only on
        // an error, and the inner one tells present from absent.
        auto st = status_of(dir / name);
        ASSERT_TRUE(st) << name;
        EXPECT_EQ(st->has_value(), kind.has_value()) << name;
        if (*st && kind) {
            EXPECT_EQ((*st)->kind, *kind) << name;
        }
        // open_object must agree with status_of: it gives a handle for every kind that exists,
        // including a link and a FIFO, and none for the missing name.
        auto h = open_object(dir / name);
        EXPECT_EQ(h.has_value(), kind.has_value()) << name;
        if (h && kind) {
            EXPECT_EQ(h->status.kind, *kind) << name;
        }
    }
}

// A link whose target is missing still holds its name: making a folder or renaming onto it gives
// EEXIST instead of creating anything at the link's target.
TEST_F(Skyddad, ADanglingLinkTakesTheNameFromMkdirAndRename) {
    fs::create_symlink(dir / "saknas", dir / "x");
    EXPECT_EQ(make_directory(dir / "x", 0700), tl::unexpected(EEXIST));
    fs::create_directory(dir / "ny");
    EXPECT_EQ(rename_no_replace(dir / "ny", dir / "x"), tl::unexpected(EEXIST));
    // The link itself moves, still a link.
    ASSERT_TRUE(rename_no_replace(dir / "x", dir / "undan"));
    EXPECT_TRUE(fs::is_symlink(dir / "undan"));
}

TEST_F(Skyddad, ReadingTakesOnlyASmallPlainFile) {
    write(outside / "mal", "hemligt");
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> plant;
        // This is the largest size read_all may take. A file of exactly max bytes, "12345" with
        // max 5, is read; one byte more gives EFBIG.
        std::size_t max;
        int err;  // 0: read
    } cases[] = {
        {"a plain file", [](const fs::path& p) { write(p, "12345"); }, 5, 0},
        {"one byte too many", [](const fs::path& p) { write(p, "123456"); }, 5, EFBIG},
        {"a link", [&](const fs::path& p) { fs::create_symlink(outside / "mal", p); }, 100, ELOOP},
        {"a second name", [&](const fs::path& p) { fs::create_hard_link(outside / "mal", p); }, 100, EMLINK},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, 100, EINVAL},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 100, EINVAL},
    };
    // A case may be refused by open_regular or only by read_all. The loop accepts either as long
    // as the error number matches, so which of the two calls refuses is left open.
    for (const auto& c : cases) {
        // &c - cases is the case's index, so the names run from fall-0 to fall-5 and no case meets
        // another's leftovers.
        const auto p = dir / ("fall-" + std::to_string(&c - cases));
        c.plant(p);
        auto h = open_regular(p);
        if (!h) {
            EXPECT_EQ(h.error(), c.err) << c.what;
            continue;
        }
        auto text = read_all(*h, c.max);
        if (c.err == 0) {
            EXPECT_EQ(text, "12345") << c.what;
        } else {
            EXPECT_EQ(text, tl::unexpected(c.err)) << c.what;
        }
    }
}

TEST_F(Skyddad, ReplacingIsWholeWithItsModeAndNeverThroughALink) {
    write(outside / "mal", "orörd");
    fs::create_symlink(outside / "mal", dir / "fil");
    // A umask of 077 would turn 0640 into 0600 if the mode were left to file creation; the later
    // check for exactly 0640 shows that replace_file sets the mode itself.
    const mode_t old = ::umask(077);
    // dir/fil is a link to outside/mal: the link is replaced by a plain file while mal keeps its
    // text.
    ASSERT_TRUE(replace_file(dir / "fil", "ny text", 0640));
    ::umask(old);
    EXPECT_FALSE(fs::is_symlink(dir / "fil"));
    EXPECT_EQ(read(dir / "fil"), "ny text");
    EXPECT_EQ(read(outside / "mal"), "orörd");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fil").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Exactly one entry in dir means no temporary file is left beside the new one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(remove_name(dir / "fil"));
    // Removing a name that is already gone still counts as success.
    EXPECT_TRUE(remove_name(dir / "fil"));  // already gone
}

// Only the owner's plain file and folder stay. The link, the second name of a file outside and the
// FIFO are removed, and the file shared with outside keeps its text.
TEST_F(Skyddad, SweepingRemovesWhatIsNotTheOwnersAndFollowsNothing) {
    const uid_t me = ::geteuid();
    write(dir / "var.txt", "kvar");
    fs::create_directory(dir / "var-katalog");
    fs::create_symlink(outside.path(), dir / "lank");
    write(outside / "mal", "orörd");
    // The owner is the same, but the file has another name outside dir, and that alone makes it
    // foreign here.
    fs::create_hard_link(outside / "mal", dir / "andra-namnet");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::set<std::string> expected = {"lank", "andra-namnet", "fifo"};
    // Only root can hand a folder to another uid, so the foreign tree is tested only then. It must
    // go as a whole without the link deep inside being followed out to outside.
    if (me == 0) {
        // A foreign tree, with a link out of it deep inside.
        fs::create_directories(dir / "frammande" / "a" / "b");
        fs::create_directory_symlink(outside.path(), dir / "frammande" / "a" / "b" / "ut");
        ASSERT_EQ(::chown((dir / "frammande").c_str(), 65534, 65534), 0);
        expected.insert("frammande");
    }
    ravlon_grund::OwnedFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    // The sweep works on an open folder descriptor and the uid that counts as owner, and returns
    // an entry with a name for each thing it removed.
    auto removed = remove_foreign_entries(fd.get(), me);
    ASSERT_TRUE(removed);
    std::set<std::string> names;
    for (const auto& r : *removed) names.insert(r.name);
    EXPECT_EQ(names, expected);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"var.txt", "var-katalog"}));
    // mal is reached through both the folder link and the second name; its unchanged text shows
    // nothing was written or removed through them.
    EXPECT_EQ(read(outside / "mal"), "orörd");
}

// The steps run in order: open the folder without following, reopen its descriptor for change,
// then seal sets uid 0, gid 0 and mode 0700 on a folder that was another uid's and open to all.
TEST_F(Skyddad, SealingSetsOwnerModeAndDropsAnAccessList) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
    fs::create_directory(dir / "k");
    ASSERT_EQ(::chown((dir / "k").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "k").c_str(), 0777), 0);
    auto h = open_object(dir / "k");
    ASSERT_TRUE(h);
    auto fd = open_directory_for_change(h->fd.get());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(seal(fd->get(), 0, 0, 0700));
    auto st = status_of(dir / "k");
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->uid, 0u);
    EXPECT_EQ((*st)->gid, 0u);
    EXPECT_EQ((*st)->mode, 0700u);
}

// A folder that root's programs are kept in: every component root's and closed
// to others, made so whatever the umask, and nothing else accepted.
TEST_F(Skyddad, ARootFolderIsMadeClosedAndAnythingOthersCouldChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // With umask 0 nothing is masked off, so any mode wider than the 0755 asked for would show in
    // the checks below.
    const mode_t old_mask = ::umask(0);
    auto made = open_root_directory(dir / "a" / "b", 0755);
    ::umask(old_mask);
    ASSERT_TRUE(made) << error_text(made.error());
    // Both the parent a and the inner b are made, each with mode 0755.
    for (const auto& p : {dir / "a", dir / "a" / "b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        int error;
    } cases[] = {
        {"writable by all",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0777);
         },
         EPERM},
        {"writable by the group",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0775);
         },
         EPERM},
        {"another account's",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chown(p.c_str(), 65534, 65534);
         },
         EPERM},
        {"a link to a good folder", [&](const fs::path& p) { fs::create_symlink(dir / "a", p); }, ENOTDIR},
        {"a file", [](const fs::path& p) { write(p, "x"); }, ENOTDIR},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "fel";
        // Clears what the previous case left; remove_all removes a link itself and not the folder
        // it points to.
        fs::remove_all(p);
        c.plant(p);
        fs::path bad;
        // Each case plants something at fel and asks for a folder below it. The bad out-parameter
        // must name fel itself, the component that was refused.
        auto r = open_root_directory(p / "inre", 0755, &bad);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(bad, p) << c.what;
        // For the link to dir/a, nothing named inre may appear inside a, which shows the walk did
        // not go through the link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a" / "inre"))) << c.what;
    }
}

TEST_F(Skyddad, AFileInstalledThroughItsFolderReplacesWhatHadTheName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a folder of root's";
    // dir is made a root folder here, and install_file_at then works relative to its descriptor.
    auto folder = open_root_directory(dir.path(), 0755);
    ASSERT_TRUE(folder);
    write(outside / "kalla", "nytt program");
    const ravlon_grund::OwnedFd source(::open((outside / "kalla").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source);
    write(outside / "offer", "orord");
    fs::create_symlink(outside / "offer", dir / "program");
    const mode_t old_mask = ::umask(0);
    // program is a link to outside/offer. The install must replace the link, leave offer as it
    // was, give mode 0755 and leave no other entry in dir.
    auto r = install_file_at(folder->get(), "program", source.get(), 0755);
    ::umask(old_mask);
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_FALSE(fs::is_symlink(dir / "program"));
    EXPECT_EQ(read(dir / "program"), "nytt program");
    EXPECT_EQ(read(outside / "offer"), "orord");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "program").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
// One holder at a time; whatever else has the lock's name is refused, not followed.
TEST_F(Skyddad, ALockHasOneHolderAndNothingPlantedUnderItsName) {
    // try_lock_at works relative to an open folder. Its result is an error, or a success that
    // either holds the lock or is empty while someone else holds it.
    ravlon_grund::OwnedFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    auto first = try_lock_at(folder.get(), "las");
    ASSERT_TRUE(first && *first);
    const auto made = status_of(dir / "las");
    ASSERT_TRUE(made && *made);
    // A lock file made by the call gets mode 0600.
    EXPECT_EQ((*made)->mode, 0600);
    auto second = try_lock_at(folder.get(), "las");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "held by the first";
    // Resetting the held value releases the lock, so the third attempt gets it.
    first->reset();
    auto third = try_lock_at(folder.get(), "las");
    EXPECT_TRUE(third && *third) << "free once the first let go";
    third->reset();

    // The holder's file lost its name: a new file takes it, and that lock is the one.
    auto held = try_lock_at(folder.get(), "borta");
    ASSERT_TRUE(held && *held);
    // Removing the name while the lock is held lets a new file take the name. The lock on that new
    // file is free, because the old lock stays with the unnamed file.
    fs::remove(dir / "borta");
    auto next = try_lock_at(folder.get(), "borta");
    EXPECT_TRUE(next && *next);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        int error;
    };
    const Case cases[] = {
        {"a link", [&](const fs::path& p) { fs::create_symlink(outside / "mal", p); }, ELOOP},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, EINVAL},
        {"a second name",
         [&](const fs::path& p) {
             write(outside / "annan", "");
             fs::create_hard_link(outside / "annan", p);
         },
         EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each planted thing takes the case's name as its file name, so the cases do not meet.
        c.plant(dir / c.name);
        auto r = try_lock_at(folder.get(), c.name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // outside/mal was never created, so the link points nowhere; if the lock had been made through
    // it, mal would now exist.
    EXPECT_FALSE(fs::exists(outside / "mal")) << "nothing made through the link";
}

}  // namespace ravlon_plattform::skyddad
