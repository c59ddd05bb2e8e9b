#include "ravlon_plattform/processer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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
