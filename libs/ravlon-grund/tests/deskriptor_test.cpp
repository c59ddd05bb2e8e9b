/*
 * Tests OwnedFd, an owner that closes a file descriptor when it ends. Each way of handing over or
 * giving up the descriptor is checked for whether the descriptor stays open and who holds it. A
 * stale owner must not close a number the kernel has handed out again.
 */
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlon_grund/deskriptor.hpp"

using ravlon_grund::OwnedFd;

namespace {

// Counts a descriptor as open unless fcntl fails with EBADF, so only that error means closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Returns the read end of a new pipe. Closing the write end leaves one descriptor to track, and
// O_CLOEXEC keeps it out of child processes.
int fresh_fd() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    return fds[0];
}

}  // namespace

TEST(OwnedFd, ClosedExactlyOnceByItsLastOwner) {
    struct Case {
        std::string name;
        // Does something with the owner of the descriptor and a second owner;
        // answers the descriptor the test must find closed at the end, if
        // `fd` was handed out.
        std::function<void(OwnedFd& first, OwnedFd& second)> act;
        bool open_after_act;
        bool first_holds;
        bool open_after_both_end;
    };
    // Moving onto itself must neither close nor empty the descriptor. Only release leaves it open
    // after both owners end, and the loop then closes it.
    const std::vector<Case> cases = {
        {"kept", [](OwnedFd&, OwnedFd&) {}, true, true, false},
        {"moved by construction", [](OwnedFd& a, OwnedFd& b) { b = OwnedFd(std::move(a)); }, true, false, false},
        {"moved by assignment", [](OwnedFd& a, OwnedFd& b) { b = std::move(a); }, true, false, false},
        {"moved onto itself", [](OwnedFd& a, OwnedFd&) { a = std::move(a); }, true, true, false},
        {"reset", [](OwnedFd& a, OwnedFd&) { a.reset(); }, false, false, false},
        {"closed", [](OwnedFd& a, OwnedFd&) { EXPECT_EQ(a.close(), 0); }, false, false, false},
        {"released", [](OwnedFd& a, OwnedFd&) { (void)a.release(); }, true, false, true},
    };
    for (const auto& c : cases) {
        const int fd = fresh_fd();
        {
            OwnedFd first(fd), second;
            c.act(first, second);
            EXPECT_EQ(is_open(fd), c.open_after_act) << c.name;
            EXPECT_EQ(static_cast<bool>(first), c.first_holds) << c.name;
            // An empty owner reports -1 from get.
            EXPECT_EQ(first.get(), c.first_holds ? fd : -1) << c.name;
        }
        EXPECT_EQ(is_open(fd), c.open_after_both_end) << c.name;
        // Closes whatever the case left open, so the next fresh_fd does not inherit a stray
        // descriptor.
        if (is_open(fd)) ::close(fd);
    }
}

TEST(OwnedFd, AClosedOwnerNeverClosesTheNumberAgain) {
    OwnedFd stale(fresh_fd());
    const int number = stale.get();
    EXPECT_EQ(stale.close(), 0);
    // The kernel hands the lowest free number out again.
    const int reused = fresh_fd();
    ASSERT_EQ(reused, number);
    // The second close still returns 0 and, like the reset after it, leaves the reused number
    // open.
    EXPECT_EQ(stale.close(), 0);
    stale.reset();
    EXPECT_TRUE(is_open(reused));
    ::close(reused);
}

TEST(OwnedFd, NegativeHoldsNothing) {
    OwnedFd none(-5);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), -1);
    EXPECT_EQ(none.close(), 0);
}
