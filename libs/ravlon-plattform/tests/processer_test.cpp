#include "ravlon_plattform/processer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravlon_grund/testing/barnprocess.hpp"

namespace ravlon_plattform::processer {
namespace {

using namespace std::chrono_literals;
using Child = ravlon_grund::testing::ForkedChild;

int sleep_forever() {
    for (;;) ::pause();
}

// Polls for `done` with a bound far above any real delay.
template <typename F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(EndWatch, ReportsTheEndOnce) {
    std::atomic<int> reports{0};
    std::optional<EndWatch> watch;
    {
        Child child(sleep_forever);
        auto handle = ProcessHandle::open(child.pid());
        ASSERT_TRUE(handle) << handle.error().display();
        auto started = EndWatch::start(*handle, "test-vakt", [&] { ++reports; });
        ASSERT_TRUE(started) << started.error().display();
        watch.emplace(std::move(*started));
        // The watch keeps its own handle: the caller's may go first.
    }  // kills and reaps the child
    ASSERT_TRUE(eventually([&] { return watch->finished(); }));
    EXPECT_EQ(reports.load(), 1);
}

// A watch on a process that outlives it ends with it, and reports nothing.
TEST(EndWatch, DroppingTheWatchStopsItsThread) {
    Child child(sleep_forever);
    std::atomic<int> reports{0};
    {
        auto handle = ProcessHandle::open(child.pid());
        ASSERT_TRUE(handle);
        auto watch = EndWatch::start(*handle, "test-vakt", [&] { ++reports; });
        ASSERT_TRUE(watch);
        EXPECT_FALSE(watch->finished());
    }
    EXPECT_EQ(reports.load(), 0);
}

}  // namespace
}  // namespace ravlon_plattform::processer

namespace {

namespace processer = ravlon_plattform::processer;
using namespace std::chrono_literals;

TEST(RunTool, ItsOutputAndCodeOrAnErrorWhenItOverstaysItsBound) {
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds bound;
        std::size_t limit;
        std::optional<int> code;  // none: an error
        std::string out;
    };
    const std::vector<Case> cases = {
        {"output and code", "printf 'hej\\n'; exit 3", 60s, 1024, 3, "hej\n"},
        {"only standard output is kept", "printf ut; printf fel >&2", 60s, 1024, 0, "ut"},
        // The rest is read and dropped: a full pipe would stop the tool.
        {"beyond the limit", "head -c 200000 /dev/zero | tr '\\0' a", 60s, 5, 0, "aaaaa"},
        {"killed after its bound", "sleep 600", 300ms, 1024, std::nullopt, ""},
        {"killed even when it closed its output", "exec >&-; sleep 600", 300ms, 1024, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        processer::SpawnRequest request;
        request.argv = {"/bin/sh", "-c", c.script};
        request.env = {"PATH=/usr/bin:/bin"};
        request.detached = false;
        auto done = processer::run_tool(request, c.bound, c.limit);
        if (!c.code) {
            EXPECT_FALSE(done);
            continue;
        }
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(done->code, *c.code);
        EXPECT_EQ(done->out, c.out);
    }
}

}  // namespace

namespace ravlon_plattform::processer {
namespace {

// A parent that ignores SIGCHLD (as the session's broker does, to have its
// children reaped for it) must not pass that on: a program it starts could
// not learn how its own children ended (Python then takes every one as 0).
TEST(Spawn, AChildLearnsHowItsOwnChildrenEndedWhateverItsParentIgnores) {
    ravlon_grund::testing::ForkedChild parent([] {
        ::signal(SIGCHLD, SIG_IGN);
        processer::SpawnRequest request;
        request.argv = {ravlon_grund::testing::kPython, "-c",
                        "import subprocess; print(subprocess.run(['/bin/sh', '-c', 'exit 7']).returncode)"};
        request.env = {"PATH=/usr/bin:/bin"};
        request.detached = false;
        auto done = processer::run_tool(request, 60s);
        return done && done->out == "7\n" ? 0 : 1;
    });
    EXPECT_EQ(parent.wait(), 0);
}

TEST(DesktopVariables, OnlyTheDesktopsCleanAndFirstOfEachName) {
    using namespace std::string_literals;
    const std::string long_value = "XDG_DATA_DIRS=" + std::string(kDesktopVariableLimit, 'a');
    const struct {
        const char* name;
        std::string block;
        std::vector<std::string> out;
    } cases[] = {
        {"desktop names kept in their order",
         "XDG_CURRENT_DESKTOP=ubuntu:GNOME\0DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\0"s,
         {"XDG_CURRENT_DESKTOP=ubuntu:GNOME", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}},
        {"other names left out",
         "PATH=/tmp\0LD_PRELOAD=/tmp/x.so\0HOME=/tmp\0XAUTHORITY=/h/.Xauthority\0"s,
         {"XAUTHORITY=/h/.Xauthority"}},
        {"the first of a name", "XDG_CURRENT_DESKTOP=XFCE\0XDG_CURRENT_DESKTOP=GNOME\0"s, {"XDG_CURRENT_DESKTOP=XFCE"}},
        {"a dirty first hides a later clean one", "XDG_CURRENT_DESKTOP=a\nb\0XDG_CURRENT_DESKTOP=GNOME\0"s, {}},
        {"control characters", "XDG_RUNTIME_DIR=/run\x1b[2J\0DESKTOP_SESSION=gnome\0"s, {"DESKTOP_SESSION=gnome"}},
        {"C1 control characters",
         "XDG_CURRENT_DESKTOP=a\xc2\x85"
         "b\0XDG_RUNTIME_DIR=/run\xc2\x9b"
         "2J\0DESKTOP_SESSION=gnome\0"s,
         {"DESKTOP_SESSION=gnome"}},
        {"DEL, and the first character past C1",
         "XDG_CURRENT_DESKTOP=a\x7f\0DESKTOP_SESSION=a\xc2\xa0"
         "b\0"s,
         {"DESKTOP_SESSION=a\xc2\xa0"
          "b"}},
        {"not UTF-8", "XDG_CURRENT_DESKTOP=\xff\xfe\0"s, {}},
        {"too long", long_value + '\0', {}},
        {"a name alone, a prefix of a name", "XDG_CURRENT_DESKTOP\0XDG_CURRENT=1\0XDG_CURRENT_DESKTOPX=1\0"s, {}},
        {"a last entry cut off", "XDG_CURRENT_DESKTOP=GNOME\0XDG_SESSION_TYPE=x1"s, {"XDG_CURRENT_DESKTOP=GNOME"}},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_variables(c.block), c.out) << c.name;
}

// A process of another user in a login session of its own, with desktop
// variables, is where they are read from; nobody else's are.
TEST(SessionDesktopEnvironment, ReadFromTheUsersOwnProcessInThatSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a login session";
    constexpr uid_t kUser = 54321;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ravlon_grund::testing::ForkedChild desktop([&] {
        ::close(ready[0]);
        {
            // Setting the login uid starts a new login session.
            std::FILE* f = std::fopen("/proc/self/loginuid", "w");
            if (!f || std::fprintf(f, "%u", kUser) < 0 || std::fclose(f) != 0) return 90;
        }
        if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) return 91;
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
        char* envp[] = {const_cast<char*>("PATH=/bin"), const_cast<char*>("XDG_CURRENT_DESKTOP=XFCE"),
                        const_cast<char*>("RAVLON_PROV=ej"), nullptr};
        // The pipe closes with the exec: from then on the environment is the new one.
        ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
        ::execve(argv[0], argv, envp);
        return 92;
    });
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    auto session = login_session(desktop.pid());
    ASSERT_TRUE(session);
    if (*session == 0 || *session == login_session(::getpid()).value_or(0)) GTEST_SKIP() << "no new login session";
    EXPECT_EQ(session_desktop_environment(*session, kUser), std::vector<std::string>{"XDG_CURRENT_DESKTOP=XFCE"});
    EXPECT_EQ(session_desktop_environment(*session, 0), std::vector<std::string>{});
    EXPECT_EQ(session_desktop_environment(*session + 1000, kUser), std::vector<std::string>{});
}

}  // namespace
}  // namespace ravlon_plattform::processer
