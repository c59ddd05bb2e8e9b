// As root for a customer: received files are the customer's, in the
// customer's folder, and links planted there are not followed.

#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prov.hpp"
#include "ravlon_plattform/identitet.hpp"

namespace ravlon_files::testing {
namespace {

namespace id = ravlon_plattform::identitet;
using namespace proto::file;

// An unprivileged account that exists for one test, its home in a temp folder.
class TestUser {
public:
    explicit TestUser(const fs::path& home) : name_(fmt::format("rvft{}", ::getpid())) {
        std::string cmd =
            fmt::format("useradd -M -U -d '{}' -s /usr/sbin/nologin {} 2>/dev/null", home.string(), name_);
        made_ = std::system(cmd.c_str()) == 0;
    }
    ~TestUser() {
        if (made_) (void)std::system(fmt::format("userdel {} 2>/dev/null", name_).c_str());
    }
    bool made() const { return made_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
};

struct Owner {
    uid_t uid;
    unsigned mode;
};
Owner owner_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_mode & 07777};
}

class AsCustomer : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        home = dir.path() / "hem";
        user.emplace(home);
        if (!user->made()) GTEST_SKIP() << "useradd is not available";
        auto u = id::lookup_user(::getpwnam(user->name().c_str())->pw_uid);
        ASSERT_TRUE(u);
        customer = *u;
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), customer.uid, customer.gid), 0);
        ::chmod(home.c_str(), 0700);
        ::chmod(dir.path().c_str(), 0755);
    }

    // The engine on a thread of its own that acts as the customer, as the agent runs it.
    void receive_as_customer(std::string name, const std::vector<std::uint8_t>& data) {
        std::thread worker([&] {
            auto as_customer = id::ThreadIdentity::become(customer);
            ASSERT_TRUE(as_customer) << as_customer.error().display();
            chosen = session::choose_receive_folder(customer.home);
            Rig r;
            r.folder = chosen.path;
            r.host.answers = {true};
            r.run([&](Rig& rig) -> asio::awaitable<void> {
                rig.peer->send(Offer{{1}, name, data.size(), blake3(data)});
                rig.peer->send(Chunk{{1}, 0, data});
                rig.peer->send(Complete{{1}});
                co_await rig.peer->settle();
                rig.peer->close();
            });
            replies = r.peer->seen;
        });
        worker.join();
    }

    TempDir dir;
    fs::path home;
    std::optional<TestUser> user;
    id::User customer;
    session::ReceiveFolder chosen;
    std::vector<std::string> replies;
};

TEST_F(AsCustomer, ReceivedFileBelongsToTheCustomer) {
    auto data = pattern(5000);
    receive_as_customer("a.bin", data);
    EXPECT_EQ(replies, (std::vector<std::string>{"Accept 1 0", "Ack 1 5000", "Verified 1"}));
    EXPECT_EQ(chosen.path, home / "ravlon");
    EXPECT_EQ(read_file(home / "ravlon" / "a.bin"), data);
    auto file = owner_of(home / "ravlon" / "a.bin");
    EXPECT_EQ(file.uid, customer.uid);
    EXPECT_EQ(file.mode, 0600U);
    auto folder = owner_of(home / "ravlon");
    EXPECT_EQ(folder.uid, customer.uid);
    EXPECT_EQ(folder.mode, 0700U);
    EXPECT_EQ(::geteuid(), 0U);
}

TEST_F(AsCustomer, PlantedLinkIsNotFollowed) {
    // Root's file, which a link in the customer's folder points at.
    auto victim = dir.path() / "offer";
    write_file(victim, {'r', 'o', 'o', 't'});
    fs::create_directories(home / "ravlon");
    ASSERT_EQ(::chown((home / "ravlon").c_str(), customer.uid, customer.gid), 0);
    ::chmod((home / "ravlon").c_str(), 0700);
    fs::create_symlink(victim, home / "ravlon" / "a.bin");
    fs::create_symlink(victim, home / "ravlon" / "a (1).bin.ravlon-part");
    auto data = pattern(5000);
    receive_as_customer("a.bin", data);
    EXPECT_EQ(read_file(victim), (std::vector<std::uint8_t>{'r', 'o', 'o', 't'}));
    EXPECT_TRUE(fs::is_symlink(home / "ravlon" / "a.bin"));
    EXPECT_EQ(read_file(home / "ravlon" / "a (2).bin"), data);
    EXPECT_EQ(owner_of(home / "ravlon" / "a (2).bin").uid, customer.uid);
}

TEST_F(AsCustomer, FolderThatIsALinkIsNotUsed) {
    auto elsewhere = dir.path() / "annanstans";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, home / "ravlon");
    auto data = pattern(100);
    receive_as_customer("a.bin", data);
    EXPECT_TRUE(chosen.fell_back);
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
    EXPECT_EQ(read_file(home / "Documents" / "RAVLON" / "a.bin"), data);
    EXPECT_EQ(owner_of(home / "Documents" / "RAVLON" / "a.bin").uid, customer.uid);
    EXPECT_EQ(owner_of(home / "Documents").uid, customer.uid);
}

}  // namespace
}  // namespace ravlon_files::testing
