/*
 * Checks the child-process and temporary-directory helpers: reading a child's output by lines and
 * then as a rest, and its exit status whether it exits or is killed. Also checks capturing a whole
 * command's output and removing a temporary directory with its contents.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

namespace t = ravlon_grund::testing;
namespace fs = std::filesystem;

TEST(ChildProcess, LinesThenTheEndThenItsExitCode) {
    t::ChildProcess child({"/bin/sh", "-c", "echo first; printf 'second\\nlast'; exit 3"});
    EXPECT_EQ(child.read_line(), "first");
    EXPECT_EQ(child.read_line(), "second");
    // A last piece without a line end is no line; read_rest still has it.
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.read_rest(), "last");
    EXPECT_EQ(child.wait(), 3);
}

TEST(ChildProcess, StoppedByASignal) {
    t::ChildProcess child({"/bin/sh", "-c", "echo ready; exec sleep 1000"});
    EXPECT_EQ(child.read_line(), "ready");
    // A child ended by a signal reports 128 plus the signal number, as a shell does.
    EXPECT_EQ(child.stop(SIGKILL), 128 + SIGKILL);
}

TEST(ChildProcess, RunCapture) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo a; echo b"}, "a\nb\n"},
        {{"/bin/sh", "-c", "echo a; exit 1"}, std::nullopt},
        {{"/nonexistent/program"}, std::nullopt},
    };
    // A nonzero exit and a program that cannot be started both give no output at all, even when
    // some output was written first.
    for (const auto& c : cases) EXPECT_EQ(t::run_capture(c.argv), c.out) << c.argv.back();
}

TEST(ChildProcess, PythonToolsAreFound) {
    EXPECT_TRUE(fs::is_directory(t::source_dir() / "tools"));
    auto out = t::run_capture({t::kPython, "-c", "print(6 * 7)"});
    EXPECT_EQ(out, "42\n");
}

TEST(TempDir, FreshAndRemovedWithItsContents) {
    fs::path kept;
    {
        t::TempDir a("ravlon-prov"), b("ravlon-prov");
        // Two directories made from the same prefix get different paths.
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        fs::create_directories(a / "inre");
        std::ofstream(a / "inre" / "fil") << "x";
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}
