// The user's own lock: one holder at a time, and only in a folder that is his
// alone, on a plain file of his; whatever is planted there is refused, not
// followed.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/anvandarsparr.hpp"

namespace {

namespace fs = std::filesystem;
namespace anvandarsparr = ravlon_plattform::anvandarsparr;

// The lock's name inside the user's folder.
constexpr const char* kName = "las";

// `take` looks for the lock in a folder named after the uid under the given root. The fixture
// names that folder but does not create it, so each test decides what lies there.
class UserLock : public ::testing::Test {
protected:
    const std::uint32_t uid_ = ::geteuid();
    ravlon_grund::testing::TempDir root_{"anvandarsparr-"};
    fs::path folder_ = root_ / std::to_string(::geteuid());
};

// `take` reports success or an error first, then holds the lock or nothing if another holder has
// it.
TEST_F(UserLock, IsHeldByOneAtATimeUntilClosed) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    auto first = anvandarsparr::take(uid_, kName, root_.path());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->has_value());
    auto second = anvandarsparr::take(uid_, kName, root_.path());
    ASSERT_TRUE(second) << second.error().display();
    // A second take while the first holder lives is not an error; it just gets no lock.
    EXPECT_FALSE(second->has_value());
    // Dropping the holder releases the lock, so the next take gets it again.
    first->reset();
    auto again = anvandarsparr::take(uid_, kName, root_.path());
    ASSERT_TRUE(again && again->has_value());
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / kName).c_str(), &st), 0);
    // The lock file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case is a failure of `take`, not a successful take without a lock.
TEST_F(UserLock, RefusesWhatIsNotHisAloneOrNotAPlainFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> make;
    };
    const Case cases[] = {
        {"no folder", [](const fs::path&) {}},
        {"a folder others may enter", [](const fs::path& f) { ::mkdir(f.c_str(), 0755); }},
        {"a link to a folder",
         [](const fs::path& f) {
             // The real folder is private, so the only fault left is that the user's folder is a
             // link to it.
             fs::create_directory(f.string() + "-egentlig");
             ::chmod((f.string() + "-egentlig").c_str(), 0700);
             fs::create_directory_symlink(f.string() + "-egentlig", f);
         }},
        {"a link under the name",
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             // The lock must not open a link to a file outside the folder.
             fs::create_symlink("/etc/passwd", f / kName);
         }},
        {"a FIFO under the name",
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             ::mkfifo((f / kName).c_str(), 0600);
         }},
        {"a second name of another file",
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             { std::ofstream(f / "annan") << "x"; }
             // The same file under two names does not count as a plain file of the user's.
             fs::create_hard_link(f / "annan", f / kName);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a bare root, since the previous one left its folder, link or
        // target behind.
        fs::remove_all(folder_);
        fs::remove_all(folder_.string() + "-egentlig");
        c.make(folder_);
        auto taken = anvandarsparr::take(uid_, kName, root_.path());
        EXPECT_FALSE(taken);
    }
    // A lock name that climbs out of the folder is refused.
    EXPECT_FALSE(anvandarsparr::take(uid_, "../las", root_.path()));
}

// Root takes the lock in another user's folder and gives him the file, so
// that his own processes can take the same lock.
TEST_F(UserLock, AFileRootMakesForAUserIsHis) {
    // Making a file belong to another user needs root, so without it the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A uid other than root's, for whom root takes the lock.
    const std::uint32_t other = 65534;
    const fs::path folder = root_ / std::to_string(other);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    auto taken = anvandarsparr::take(other, kName, root_.path());
    ASSERT_TRUE(taken) << taken.error().display();
    ASSERT_TRUE(taken->has_value());
    struct stat st {};
    ASSERT_EQ(::stat((folder / kName).c_str(), &st), 0);
    // The lock file is given to the user it was taken for, not left to root.
    EXPECT_EQ(st.st_uid, other);
}

}  // namespace
