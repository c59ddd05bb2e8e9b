/*
 * Checks the per-user folder calls with HOME pointed at a fresh temporary folder. log_folder must
 * give HOME/ravlon/log with both levels at mode 0700, and a ravlon folder left open to all is
 * tightened to 0700. A link, a plain file or another owner's folder in its place makes user_folder
 * fail.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/sokvag.hpp"

namespace fs = std::filesystem;
namespace sokvag = ravlon_plattform::sokvag;
namespace rlog = ravlon_grund::log;

namespace {

// Members initialize in declaration order: tmp_ makes the folder, dir_ refers to its path, and
// home_ points HOME at it, so reordering them would use dir_ before it is bound.
class Paths : public ::testing::Test {
protected:
    // Uses lstat, so a link's own mode is read; a failed call leaves st zeroed and gives 0.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    ravlon_grund::testing::TempDir tmp_{"ravlon-sokvag"};
    const fs::path& dir_ = tmp_.path();
    ravlon_grund::testing::EnvSetting home_{"HOME", dir_.string()};
};

}  // namespace

TEST_F(Paths, LogFolderIsCreatedPrivate) {
    auto log = sokvag::log_folder();
    ASSERT_TRUE(log) << log.error().display();
    EXPECT_EQ(*log, dir_ / "ravlon" / "log");
    EXPECT_EQ(mode_of(dir_ / "ravlon"), 0700u);
    EXPECT_EQ(mode_of(*log), 0700u);
}

TEST_F(Paths, OpenFolderIsClosedToOthers) {
    fs::create_directory(dir_ / "ravlon");
    ::chmod((dir_ / "ravlon").c_str(), 0777);
    ASSERT_TRUE(sokvag::user_folder());
    EXPECT_EQ(mode_of(dir_ / "ravlon"), 0700u);
}

TEST_F(Paths, LinkOrFileInPlaceOfTheFolderIsRefused) {
    fs::create_directory(dir_ / "annan");
    fs::create_directory_symlink(dir_ / "annan", dir_ / "ravlon");
    EXPECT_FALSE(sokvag::user_folder());
    fs::remove(dir_ / "ravlon");
    std::ofstream(dir_ / "ravlon") << "x";
    EXPECT_FALSE(sokvag::user_folder());
}

TEST_F(Paths, FolderOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    fs::create_directory(dir_ / "ravlon");
    ASSERT_EQ(::chown((dir_ / "ravlon").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(sokvag::user_folder());
}
