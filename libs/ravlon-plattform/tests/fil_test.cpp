/*
 * Tests the private file functions. `write_private_file` must leave a 0600 file with the given
 * text whatever was at the path, leaving no temporary file and no change to a linked file.
 * `open_append_safely` must open only a plain, single-linked file reached through no linked
 * folder, and create it private when it is absent. Each test works in its own temporary folder,
 * which `expect_only` inspects.
 */
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/fil.hpp"

namespace fs = std::filesystem;
namespace fil = ravlon_plattform::fil;

namespace {

class PrivateFile : public ::testing::Test {
protected:
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // `lstat` reports a link itself rather than its target; the mask keeps the permission and
    // special bits.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // Nothing but the named entries: no temporary file left behind.
    void expect_only(std::initializer_list<std::string> names) {
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(dir_)) found.insert(e.path().filename().string());
        EXPECT_EQ(found, std::set<std::string>(names));
    }
    ravlon_grund::testing::TempDir tmp_{"ravlon-fil"};
    // Declared after `tmp_`, so it refers to a folder that already exists.
    const fs::path& dir_ = tmp_.path();
};

}  // namespace

TEST_F(PrivateFile, WhatIsThereBeforeDoesNotMatter) {
    const struct {
        const char* what;
        void (*before)(const fs::path& target, const fs::path& elsewhere);
    } cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"an open file",
         [](const fs::path& t, const fs::path&) {
             std::ofstream(t) << "gammalt innehåll som är längre";
             // A 0777 mode on the old file shows that its mode is not carried over.
             fs::permissions(t, fs::perms::all);
         }},
        // The link itself is replaced; the file it points at keeps its text.
        {"a link to another file", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e, t); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto target = dir_ / "hemlig";
        const auto elsewhere = dir_ / "annan";
        std::ofstream(elsewhere) << "orörd";
        c.before(target, elsewhere);
        // With a umask of 0, a mode taken from the umask would show as 0666 instead of 0600.
        const auto old_mask = ::umask(0);  // the mode must not depend on the umask
        auto r = fil::write_private_file(target, "nyckel\n");
        ::umask(old_mask);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(read(target), "nyckel\n");
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(read(elsewhere), "orörd");
        // Only the two named files remain, so no temporary file was left behind.
        expect_only({"hemlig", "annan"});
        fs::remove(target);
        fs::remove(elsewhere);
    }
}

// Fails when the parent folder is missing, and the error message says the file could not be
// created.
TEST_F(PrivateFile, MissingFolderFailsWithoutTraces) {
    auto r = fil::write_private_file(dir_ / "saknas" / "hemlig", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("kunde inte skapa"), std::string::npos) << r.error().display();
    // Nothing is left in the folder after the failure.
    expect_only({});
}

TEST_F(PrivateFile, EmptyTextMakesAnEmptyFile) {
    ASSERT_TRUE(fil::write_private_file(dir_ / "tom", ""));
    EXPECT_EQ(fs::file_size(dir_ / "tom"), 0u);
}

TEST_F(PrivateFile, AppendOpensOnlyAPlainFileAtItsOwnPath) {
    const struct {
        const char* what;
        void (*plant)(const fs::path& dir, const fs::path& target);  // what is at the target first
        bool opened;
        // Only a newly created file is checked for mode 0600; a file that already exists keeps its
        // own.
        bool created = false;  // then private to the owner
    } cases[] = {
        {"nothing: created", [](const fs::path&, const fs::path&) {}, true, true},
        {"a plain file", [](const fs::path&, const fs::path& t) { std::ofstream(t) << "rad\n"; }, true},
        {"a link to a file",
         [](const fs::path& d, const fs::path& t) {
             std::ofstream(d / "annan") << "x";
             fs::create_symlink(d / "annan", t);
         },
         false},
        {"a second hard link",
         [](const fs::path& d, const fs::path& t) {
             std::ofstream(t) << "x";
             fs::create_hard_link(t, d / "annan");
         },
         false},
        {"a FIFO", [](const fs::path&, const fs::path& t) { ::mkfifo(t.c_str(), 0600); }, false},
        {"a folder", [](const fs::path&, const fs::path& t) { fs::create_directory(t); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto target = dir_ / "logg.txt";
        c.plant(dir_, target);
        const auto fd = fil::open_append_safely(target);
        EXPECT_EQ(fd.has_value(), c.opened);
        if (fd) {
            EXPECT_EQ(::write(fd->get(), "ny\n", 3), 3);
            // The size seen through the descriptor matches the file on disk, so the descriptor is
            // the file at the target path.
            EXPECT_EQ(fil::size_of(fd->get()), fs::file_size(target));
            if (c.created) {
                EXPECT_EQ(mode_of(target), 0600u);
            }
            // The opened descriptor is close-on-exec, so started programs do not inherit it.
            EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
        // The whole folder is recreated between cases, so nothing planted by one case remains for
        // the next.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

// A link anywhere on the path is refused, not just at the last name; the real folder is accepted.
TEST_F(PrivateFile, AppendRefusesALinkedParentFolder) {
    fs::create_directory(dir_ / "verklig");
    fs::create_directory_symlink(dir_ / "verklig", dir_ / "lank");
    EXPECT_FALSE(fil::open_append_safely(dir_ / "lank" / "logg.txt"));
    EXPECT_TRUE(fil::open_append_safely(dir_ / "verklig" / "logg.txt"));
}
