#include "ravlon_plattform/processer.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
