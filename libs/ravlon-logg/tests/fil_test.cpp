/*
 * Tests the routines that open log files. The table test expects open_plain_file_safely to accept
 * only a new or existing regular file reached without links, and to refuse symlinks (dangling or
 * not), hard links, fifos, directories and symlinked parent folders; the remaining tests add a
 * fifo that has a reader. Opened files must be in append mode and blocking. open_rotating is
 * expected to move a file past its size limit aside to the name rotated_name gives, both when
 * opening and while appending, with each log keeping its own old file. open_protected_log_file
 * must write into the given folder and leave the folder's mode unchanged.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

#include "ravlon_logg/fil.hpp"

namespace fs = std::filesystem;
namespace logg = ravlon_logg::logg;

namespace {

class SafeOpen : public ::testing::Test {
protected:
    // ftruncate extends the file without writing data, so a 10 MiB case costs no real disk writes;
    // O_CREAT without O_TRUNC keeps an existing file's bytes.
    void make_sized(const fs::path& p, off_t size) {
        ravlon_grund::OwnedFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);  // sparse
    }

    ravlon_grund::testing::TempDir temp_{"ravlon-fil"};
    const fs::path dir_ = temp_.path();
};

}  // namespace

// Each case wipes and recreates the folder before planting, so an entry left by one case cannot
// change the result of the next.
TEST_F(SafeOpen, RefusesWhatIsNotAPlainSinglyLinkedFileAtThatPath) {
    const std::string name = "ravlon-kund-logg.txt";
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> plant;
        fs::path (*path)(const fs::path& dir);
        bool opened;
    } cases[] = {
        {"new file", [](const fs::path&) {}, [](const fs::path& d) { return d / "a.txt"; }, true},
        {"existing file", [](const fs::path& d) { std::ofstream(d / "a.txt") << "x"; },
         [](const fs::path& d) { return d / "a.txt"; }, true},
        {"symlink",
         [](const fs::path& d) {
             std::ofstream(d / "mal.txt") << "x";
             fs::create_symlink(d / "mal.txt", d / "a.txt");
         },
         [](const fs::path& d) { return d / "a.txt"; }, false},
        {"dangling symlink", [](const fs::path& d) { fs::create_symlink(d / "saknas.txt", d / "a.txt"); },
         [](const fs::path& d) { return d / "a.txt"; }, false},
        {"hard link",
         [](const fs::path& d) {
             // The two names share one inode, so a link count above one is what marks this file as
             // unsafe.
             std::ofstream(d / "mal.txt") << "x";
             fs::create_hard_link(d / "mal.txt", d / "a.txt");
         },
         [](const fs::path& d) { return d / "a.txt"; }, false},
        {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "a.txt").c_str(), 0600), 0); },
         [](const fs::path& d) { return d / "a.txt"; }, false},
        {"symlinked parent",
         [](const fs::path& d) {
             // Only the parent is a link here; the final name does not exist, so refusal depends
             // on checking the folders along the path, not just the last name.
             fs::create_directory(d / "verklig");
             fs::create_directory_symlink(d / "verklig", d / "lank");
         },
         [](const fs::path& d) { return d / "lank" / "a.txt"; }, false},
        {"directory", [](const fs::path& d) { fs::create_directory(d / "a.txt"); },
         [](const fs::path& d) { return d / "a.txt"; }, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.plant(dir_);
        auto file = logg::open_plain_file_safely(c.path(dir_));
        EXPECT_EQ(file != nullptr, c.opened) << c.what;
    }
    (void)name;
}

// Once a reader holds the fifo open, a write-only open of it would succeed and not block, so the
// refusal cannot come from the open failing.
TEST_F(SafeOpen, FifoWithAReaderIsRefusedToo) {
    auto p = dir_ / "a.txt";
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open without waiting for a writer.
    ravlon_grund::OwnedFd reader(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(logg::open_plain_file_safely(p), nullptr);
}

// The file already holds "first\n"; a truncating open would lose it, and a non-append open would
// overwrite it from offset zero.
TEST_F(SafeOpen, OpensForAppendingAndBlocking) {
    auto p = dir_ / "a.txt";
    std::ofstream(p) << "first\n";
    auto file = logg::open_plain_file_safely(p);
    ASSERT_NE(file, nullptr);
    int flags = ::fcntl(file->fd(), F_GETFL);
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_FALSE(flags & O_NONBLOCK);
    // 7 is the byte length of "second\n".
    ASSERT_EQ(::write(file->fd(), "second\n", 7), 7);
    std::ifstream in(p);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "first\nsecond\n");
}

// 10'485'760 is exactly 10 × 1024 × 1024, which must stay in place; one byte more must be moved
// aside; zero checks that an empty file is kept.
TEST_F(SafeOpen, RotatesOnlyAboveTenMebibytes) {
    struct Case {
        off_t size;
        bool rotated;
    } cases[] = {{10'485'760, false}, {10'485'761, true}, {0, false}};
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // "old rotation" is 12 bytes, so the old file keeping that size shows no rotation
        // happened, and its size equal to c.size shows the big file replaced it.
        std::ofstream(dir_ / "ravlon-kund-logg-gammal.txt") << "old rotation";
        make_sized(dir_ / "ravlon-kund-logg.txt", c.size);
        auto file = logg::open_rotating(dir_, "ravlon-kund-logg.txt");
        ASSERT_NE(file, nullptr) << c.size;
        struct stat st {};
        ASSERT_EQ(::fstat(file->fd(), &st), 0);
        EXPECT_EQ(st.st_size, c.rotated ? 0 : c.size) << c.size;
        EXPECT_EQ(fs::file_size(dir_ / "ravlon-kund-logg-gammal.txt"),
                  c.rotated ? static_cast<std::uintmax_t>(c.size) : 12u)
            << c.size;
    }
}

// Rotation happens after the append that crosses the limit, so each file can hold at most 100 plus
// one 41-byte line, 141 bytes, which gives the bound of 2 × 141 for both files together.
TEST_F(SafeOpen, AFileThatGrowsPastItsLimitWhileOpenIsMovedAsideAndStartedAnew) {
    auto file = logg::open_rotating(dir_, "ravlon-tjanst-logg.txt", 100);
    ASSERT_NE(file, nullptr);
    const std::string line(40, 'x');
    // 3 x 41 bytes passes 100 on the third line, which is the last in the old file.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(file->append(line + "\n"));
    EXPECT_EQ(fs::file_size(dir_ / "ravlon-tjanst-logg-gammal.txt"), 123u);
    EXPECT_EQ(fs::file_size(dir_ / "ravlon-tjanst-logg.txt"), 82u);
    // However much is written, the two files stay near the limit.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(file->append(line + "\n"));
    EXPECT_LE(fs::file_size(dir_ / "ravlon-tjanst-logg-gammal.txt") + fs::file_size(dir_ / "ravlon-tjanst-logg.txt"),
              2u * 141u);
}

// Two roles logging into one folder each keep their own old file: one that
// rotates does not overwrite what the other moved aside.
TEST_F(SafeOpen, EachLogRotatesToItsOwnName) {
    // With the "k" or "f" prefix each line is 42 bytes, and three lines make 126, which passes the
    // limit of 100 and moves each log aside.
    auto customer = logg::open_rotating(dir_, "ravlon-kund-logg.txt", 100);
    auto window = logg::open_rotating(dir_, "ravlon-fonster-logg.txt", 100);
    ASSERT_NE(customer, nullptr);
    ASSERT_NE(window, nullptr);
    const std::string line(40, 'x');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(customer->append("k" + line + "\n"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(window->append("f" + line + "\n"));
    // The first line starting with "k" shows that the window log's rotation did not overwrite the
    // customer log's old file.
    std::ifstream kept(dir_ / "ravlon-kund-logg-gammal.txt");
    std::string first;
    std::getline(kept, first);
    EXPECT_EQ(first, "k" + line);
    EXPECT_EQ(fs::file_size(dir_ / "ravlon-fonster-logg-gammal.txt"), 126u);
}

// The suffix is inserted before the last extension; a name without one, or whose only dot is the
// leading one, gets the suffix at its end.
TEST(RotatedName, ComesFromTheLogsOwnName) {
    const std::pair<const char*, const char*> cases[] = {
        {"ravlon-kund-logg.txt", "ravlon-kund-logg-gammal.txt"},
        {"ravlon-omstart-logg.txt", "ravlon-omstart-logg-gammal.txt"},
        {"logg", "logg-gammal"},
        {".logg", ".logg-gammal"},
    };
    for (const auto& [name, rotated] : cases) EXPECT_EQ(logg::rotated_name(name), rotated) << name;
}

TEST_F(SafeOpen, RotationRefusesALinkPlantedUnderTheName) {
    std::ofstream(dir_ / "mal.txt") << "x";
    fs::create_symlink(dir_ / "mal.txt", dir_ / "ravlon-kund-logg.txt");
    EXPECT_EQ(logg::open_rotating(dir_, "ravlon-kund-logg.txt"), nullptr);
    // A name that climbs out of the folder is refused as well.
    EXPECT_EQ(logg::open_rotating(dir_, "../ut.txt"), nullptr);
}

// The folder is judged and sealed by the program entry's one routine before
// the log is opened; the opener writes where it is told and judges nothing
// again by rules of its own.
TEST_F(SafeOpen, TheProtectedLogGoesIntoTheFolderGivenAsItIs) {
    const fs::path folder = dir_ / "skyddad";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    auto file = logg::open_protected_log_file(folder, "ravlon-agent-logg.txt");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->append("rad\n"));
    std::ifstream in(folder / "ravlon-agent-logg.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "rad");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mode must stay 0750, so opening must not chmod the folder.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Exactly one entry, the folder itself, shows nothing was created beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}
