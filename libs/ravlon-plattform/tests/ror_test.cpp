#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlon_plattform/ror.hpp"

namespace ror = ravlon_plattform::ror;

TEST(PipeAddress, Table) {
    using std::string_literals::operator""s;
    struct Case {
        std::string pipe;
        ror::Creator creator;
        bool ok;
        std::string display;
    } cases[] = {
        {R"(\\.\pipe\ravlon-tjanst)", ror::Creator::Root, true, "/run/ravlon/ravlon-tjanst"},
        {R"(\\.\pipe\ravlon-fonster-42-bild)", ror::Creator::Root, true, "/run/ravlon/ravlon-fonster-42-bild"},
        {R"(\\.\pipe\ravlon-kundsession)", ror::Creator::User, true, "@ravlon/ravlon-kundsession"},
        {R"(\\.\pipe\ravlon-input-7)", ror::Creator::User, true, "@ravlon/ravlon-input-7"},
        {R"(\\.\pipe\)", ror::Creator::User, false, ""},
        {R"(\\.\pipe\ravlon-../x)", ror::Creator::Root, false, ""},
        {R"(\\.\pipe\ravlon-a/b)", ror::Creator::Root, false, ""},
        {R"(\\.\pipe\ravlon-a..b)", ror::Creator::User, false, ""},
        {"\\\\.\\pipe\\ravlon-a\0b"s, ror::Creator::User, false, ""},
        {R"(\\.\pipe\ravlon-a\b)", ror::Creator::User, false, ""},
        {"/run/ravlon/ravlon-tjanst", ror::Creator::Root, false, ""},
        {R"(\\.\pipe\)" + std::string(100, 'x'), ror::Creator::User, true, "@ravlon/" + std::string(100, 'x')},
        {R"(\\.\pipe\)" + std::string(100, 'x'), ror::Creator::Root, false, ""},
        {R"(\\.\pipe\)" + std::string(120, 'x'), ror::Creator::User, false, ""},
    };
    for (const auto& c : cases) {
        auto a = ror::socket_address(c.pipe, c.creator);
        ASSERT_EQ(bool(a), c.ok) << c.pipe;
        if (!a) continue;
        EXPECT_EQ(a->display(), c.display);
        EXPECT_EQ(a->is_abstract(), c.creator == ror::Creator::User);
        // The length covers the name exactly (abstract: no terminator; path: one NUL).
        std::size_t name = c.display.size() - (c.creator == ror::Creator::User ? 1 : 0) + 1;
        EXPECT_EQ(a->length(), offsetof(sockaddr_un, sun_path) + name) << c.pipe;
        EXPECT_LE(a->path.size(), sizeof(sockaddr_un{}.sun_path)) << c.pipe;
    }
}

TEST(Pipe, UserPipeConnectsAndNamesItsPeer) {
    const std::string name = R"(\\.\pipe\ravlon-test-)" + std::to_string(::getpid());
    auto server = ror::listen_pipe(name, ror::Creator::User);
    ASSERT_TRUE(server) << server.error().display();
    // A second server on the same name is refused: the first one owns it.
    EXPECT_FALSE(ror::listen_pipe(name, ror::Creator::User));
    auto client = ror::connect_pipe(name, ror::Creator::User);
    ASSERT_TRUE(client) << client.error().display();
    ravlon_grund::OwnedFd accepted(::accept4(server->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto peer = ror::peer_credentials(accepted.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    ASSERT_EQ(::write(client->get(), "hej", 3), 3);
    char buf[3];
    ASSERT_EQ(::read(accepted.get(), buf, 3), 3);
    accepted.reset();
    client->reset();
    server->reset();
    EXPECT_FALSE(ror::connect_pipe(name, ror::Creator::User));  // nobody listens any more
    EXPECT_FALSE(ror::connect_pipe(R"(\\.\pipe\ravlon-a/b)", ror::Creator::User));
}

// Root pipes live under /run/ravlon; the test runs itself again in a private
// mount namespace with a fresh /run, so the machine's own /run stays untouched.
TEST(Pipe, RootPipeFileIsReplacedOnlyWhenStale) {
    if (!std::getenv("RAVLON_PLATTFORM_TEST_NAMNRYMD")) {
        if (::geteuid() != 0 || std::system("command -v unshare >/dev/null") != 0)
            GTEST_SKIP() << "needs root and unshare";
        char self[4096] = {};
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        std::string cmd =
            std::string(
                "RAVLON_PLATTFORM_TEST_NAMNRYMD=1 unshare --mount --propagation private sh -c "
                "'mount -t tmpfs tmpfs /run && exec \"$0\" --gtest_filter=Pipe.RootPipeFileIsReplacedOnlyWhenStale' ") +
            self + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return;
    }
    const std::string name = R"(\\.\pipe\ravlon-tjanst)";
    auto first = ror::listen_pipe(name, ror::Creator::Root);
    ASSERT_TRUE(first) << first.error().display();
    struct stat st {};
    ASSERT_EQ(::lstat("/run/ravlon", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::lstat("/run/ravlon/ravlon-tjanst", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto second = ror::listen_pipe(name, ror::Creator::Root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), R"(röret \\.\pipe\ravlon-tjanst används redan)");
    auto client = ror::connect_pipe(name, ror::Creator::Root);
    ASSERT_TRUE(client);
    client->reset();
    first->reset();
    auto again = ror::listen_pipe(name, ror::Creator::Root);  // the file left behind is stale
    ASSERT_TRUE(again);
    again->reset();
    ::unlink("/run/ravlon/ravlon-tjanst");
    ASSERT_EQ(::symlink("/tmp", "/run/ravlon/ravlon-tjanst"), 0);
    EXPECT_FALSE(ror::listen_pipe(name, ror::Creator::Root));  // not a socket: left alone
}

// The name lock of the single-customer session rests on this: one holder at a
// time, free again when the holder closes, and a bad name is an error, not "taken".
TEST(Pipe, HeldNameIsExclusiveUntilClosed) {
    const std::string name = R"(\\.\pipe\ravlon-haller-)" + std::to_string(::getpid());
    auto first = ror::hold_name(name);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->has_value());
    auto second = ror::hold_name(name);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    // Held, not listening: a client is refused.
    EXPECT_FALSE(ror::connect_pipe(name, ror::Creator::User));
    first->reset();
    auto again = ror::hold_name(name);
    ASSERT_TRUE(again && again->has_value());
    again->reset();
    EXPECT_FALSE(ror::hold_name(R"(\\.\pipe\ravlon-a/b)"));
}

// Abstract names are per socket type: a datagram socket under the lock's
// name, and a connection accepted on a listener of that name, hold nothing.
TEST(Pipe, OnlyAStreamSocketThatOwnsTheNameHoldsIt) {
    const std::string name = R"(\\.\pipe\ravlon-typ-)" + std::to_string(::getpid());
    auto address = ror::socket_address(name, ror::Creator::User);
    ASSERT_TRUE(address);
    sockaddr_un native{};
    native.sun_family = AF_UNIX;
    std::memcpy(native.sun_path, address->path.data(), address->path.size());
    ravlon_grund::OwnedFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(datagram);
    ASSERT_EQ(::bind(datagram.get(), reinterpret_cast<const sockaddr*>(&native), address->length()), 0);
    auto who = ror::holder_of(name);
    ASSERT_TRUE(who) << who.error().display();
    EXPECT_FALSE(*who) << "a datagram socket counted";

    auto listener = ror::listen_pipe(name, ror::Creator::User, 1);
    ASSERT_TRUE(listener);
    auto client = ror::connect_pipe(name, ror::Creator::User);
    ASSERT_TRUE(client);
    auto accepted = ror::accept_client(listener->get());
    ASSERT_TRUE(accepted);
    who = ror::holder_of(name);
    ASSERT_TRUE(who);
    EXPECT_EQ(*who, std::optional<std::uint32_t>(::geteuid()));
    listener->reset();
    who = ror::holder_of(name);
    ASSERT_TRUE(who);
    EXPECT_FALSE(*who) << "an accepted connection counted";
}

// Who holds a name is read from the kernel's listing: the holder's account
// while it has it, nobody once it let go, and never a name that is only alike.
TEST(Pipe, TheHolderOfANameIsKnownByItsAccount) {
    const std::string name = R"(\\.\pipe\ravlon-vem-)" + std::to_string(::getpid());
    auto none = ror::holder_of(name);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none);
    auto held = ror::hold_name(name);
    ASSERT_TRUE(held && held->has_value());
    auto who = ror::holder_of(name);
    ASSERT_TRUE(who) << who.error().display();
    EXPECT_EQ(*who, std::optional<std::uint32_t>(::geteuid()));
    auto longer = ror::holder_of(name + "0");
    ASSERT_TRUE(longer);
    EXPECT_FALSE(*longer);
    held->reset();
    auto gone = ror::holder_of(name);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

// Each wait a role's thread makes without bound on a shared pipe ends when the
// waker is woken, whether it began before or after: a read after what was
// already there, a wait for a client with a failure.
TEST(PipeWaker, EndsTheWaitsOnThePipesItShared) {
    using namespace std::chrono_literals;
    enum class Wait { Read, Accept, ClientWait };
    struct Case {
        Wait wait;
        bool woken_first;
        std::string ended;
    } cases[] = {
        {Wait::Read, false, "hej"},     {Wait::Read, true, "hej"},           {Wait::Accept, false, "failed"},
        {Wait::Accept, true, "failed"}, {Wait::ClientWait, false, "failed"}, {Wait::ClientWait, true, "failed"},
    };
    const std::string name = R"(\\.\pipe\ravlon-vacka-)" + std::to_string(::getpid());
    for (const auto& c : cases) {
        const auto label = ::testing::Message() << static_cast<int>(c.wait) << (c.woken_first ? " woken first" : "");
        ravlon_grund::OwnedFd pipe, writer;
        if (c.wait == Wait::Read) {
            auto pair = ror::connected_pair();
            ASSERT_TRUE(pair);
            pipe = std::move(pair->first);
            writer = std::move(pair->second);
            ASSERT_EQ(::write(writer.get(), "hej", 3), 3);
        } else {
            auto listener = ror::listen_pipe(name, ror::Creator::User, 1);
            ASSERT_TRUE(listener) << listener.error().display();
            pipe = std::move(*listener);
        }
        ror::PipeWaker waker;
        if (c.woken_first) waker.wake();
        auto shared = waker.share(std::move(pipe));
        auto waited = std::async(std::launch::async, [&c, fd = shared->get()]() -> std::string {
            switch (c.wait) {
                case Wait::Read: {
                    std::string got;
                    char byte = 0;
                    while (::read(fd, &byte, 1) == 1) got += byte;
                    return got;
                }
                case Wait::Accept: return ror::accept_client(fd) ? "client" : "failed";
                case Wait::ClientWait: {
                    auto w = ror::wait_for_client(fd, std::chrono::minutes(10), [](int) { return true; });
                    return w.end == ror::ClientWaitEnd::Failed ? "failed" : "other";
                }
            }
            return "";
        });
        if (!c.woken_first) waker.wake();
        if (waited.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << label << ": the wait did not end";
            // Ended the other way, so that the test itself ends.
            if (c.wait == Wait::Read)
                writer.reset();
            else
                (void)ror::connect_pipe(name, ror::Creator::User);
        }
        EXPECT_EQ(waited.get(), c.ended) << label;
        EXPECT_TRUE(waker.woken());
    }
}
