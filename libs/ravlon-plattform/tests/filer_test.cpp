/*
 * Tests the file helpers in `filer`: exclusive private creation, renames that never overwrite,
 * free space for a path not yet made, private folder creation and reading opens that refuse what
 * they should. It also checks that `File::write_all` tells a full volume from other write errors.
 */
#include "ravlon_plattform/filer.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include "ravlon_grund/testing/tempmapp.hpp"
#include <fcntl.h>
#include <sys/stat.h>

namespace ravlon_plattform::filer {
namespace {

namespace fs = std::filesystem;

// `put` writes and `get` reads a whole file, with no error checks of their own.
void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string get(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(CreateNew, RefusesAnythingThatIsThere) {
    ravlon_grund::testing::TempDir d("ravlon-filer");
    put(d.path() / "fil", "gammal");
    // Creating through this dangling link would make the file it points at.
    fs::create_symlink(d.path() / "mal", d.path() / "lank");  // dangling: creating through it would make "mal"
    EXPECT_FALSE(create_new(d.path() / "fil"));
    EXPECT_FALSE(create_new(d.path() / "lank"));
    // The refused create made nothing through the link.
    EXPECT_FALSE(fs::exists(d.path() / "mal"));
    EXPECT_EQ(get(d.path() / "fil"), "gammal");
    auto f = create_new(d.path() / "ny");
    ASSERT_TRUE(f);
    struct stat st {};
    ASSERT_EQ(::stat((d.path() / "ny").c_str(), &st), 0);
    // A newly created file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(RenameNoReplace, NeverReplacesADestinationThatAppeared) {
    ravlon_grund::testing::TempDir d("ravlon-filer");
    put(d.path() / "del", "ny");
    put(d.path() / "mal", "fanns");
    // An existing destination makes the rename fail and leaves both files as they were.
    EXPECT_FALSE(rename_no_replace(d.path() / "del", d.path() / "mal"));
    EXPECT_EQ(get(d.path() / "mal"), "fanns");
    EXPECT_EQ(get(d.path() / "del"), "ny");
    ASSERT_TRUE(rename_no_replace(d.path() / "del", d.path() / "annat"));
    EXPECT_EQ(get(d.path() / "annat"), "ny");
}

TEST(FreeBytes, UsesTheNearestExistingAncestor) {
    ravlon_grund::testing::TempDir d("ravlon-filer");
    // The path does not exist, so the free space is measured on the nearest folder that does.
    auto r = free_bytes(d.path() / "finns" / "inte");
    ASSERT_TRUE(r);
    EXPECT_GT(*r, 0U);
}

TEST(EnsurePrivateFolder, CreatesParentsAndRefusesALink) {
    ravlon_grund::testing::TempDir d("ravlon-filer");
    // Creates all the missing parent folders; the last folder gets mode 0700.
    ASSERT_TRUE(ensure_private_folder(d.path() / "a" / "b" / "ravlon"));
    struct stat st {};
    // `lstat` reports the folder itself, so a link at that name would show.
    ASSERT_EQ(::lstat((d.path() / "a/b/ravlon").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    fs::create_directory(d.path() / "annan");
    fs::create_directory_symlink(d.path() / "annan", d.path() / "lank");
    // An existing link is refused even when it points to a real folder.
    EXPECT_FALSE(ensure_private_folder(d.path() / "lank"));
}

TEST(OpenForReading, RefusesAFolder) {
    ravlon_grund::testing::TempDir d("ravlon-filer");
    EXPECT_FALSE(open_for_reading(d.path()));
    // A missing path fails as well.
    EXPECT_FALSE(open_for_reading(d.path() / "saknas"));
}

TEST(WriteAll, TellsAFullVolumeFromOtherFailures) {
    // /dev/full fails every write as a full disk does; a file opened only
    // for reading fails for another reason.
    const struct {
        const char* path;
        int flags;
        bool no_space;
    } cases[] = {{"/dev/full", O_WRONLY, true}, {"/dev/null", O_RDONLY, false}};
    const std::uint8_t data[] = {1, 2, 3};
    for (const auto& c : cases) {
        File f(ravlon_grund::OwnedFd(::open(c.path, c.flags | O_CLOEXEC)));
        ASSERT_TRUE(f.is_open()) << c.path;
        auto r = f.write_all(data);
        ASSERT_FALSE(r) << c.path;
        // Only the full-disk case sets `no_space`, while both cases carry a non-empty error
        // message.
        EXPECT_EQ(r.error().no_space, c.no_space) << c.path;
        EXPECT_FALSE(r.error().error.message().empty()) << c.path;
    }
}

}  // namespace
}  // namespace ravlon_plattform::filer
