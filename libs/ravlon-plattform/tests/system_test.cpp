/*
 * Checks the system-information calls. version_value reads named values from os-release style
 * files under RAVLON_TEST_DATA and gives "?" for an unknown name, a missing or empty value, or a
 * missing file. computer_name prefers COMPUTERNAME and otherwise uses the host name.
 * usable_processors counts the processors in the calling thread's affinity mask.
 */
#include <cstdlib>
#include <string>

#include <sched.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_plattform/system.hpp"

namespace sys = ravlon_plattform::system;

TEST(VersionValue, Table) {
    const std::string data = RAVLON_TEST_DATA;
    struct Case {
        const char* file;
        const char* name;
        const char* expected;
    } cases[] = {
        {"os-release-full", "ProductName", "Debian GNU/Linux 12 (bookworm)"},
        {"os-release-full", "EditionID", "workstation"},
        {"os-release-full", "DisplayVersion", "12"},
        {"os-release-full", "InstallationType", "?"},
        {"os-release-full", "Okand", "?"},
        {"os-release-missing", "ProductName", "Testsystem \"kvarn\""},
        {"os-release-missing", "EditionID", "?"},       // missing
        {"os-release-missing", "DisplayVersion", "?"},  // empty
        {"os-release-bad", "ProductName", "Bad \xEF\xBF\xBD name"},
        {"saknas", "ProductName", "?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys::version_value(c.name, data + "/" + c.file), c.expected) << c.file << " " << c.name;
    // Even for a missing file CurrentBuild is not "?", so that value does not come from the file.
    EXPECT_NE(sys::version_value("CurrentBuild", data + "/saknas"), "?");
}

TEST(VersionValue, LimitedTo256Characters) {
    auto path = std::string(::testing::TempDir()) + "/os-release-long";
    std::string value;
    for (int i = 0; i < 300; ++i) value += "\xC3\xA5";  // "å", two bytes each
    {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fprintf(f, "PRETTY_NAME=\"%s\"\n", value.c_str());
        std::fclose(f);
    }
    // 300 two-byte characters make 600 bytes; the limit counts characters, so 256 of them, 512
    // bytes, come back.
    EXPECT_EQ(sys::version_value("ProductName", path), value.substr(0, 512));
}

TEST(ComputerName, EnvironmentFirstThenHostName) {
    ::setenv("COMPUTERNAME", "KUNDDATORN", 1);
    EXPECT_EQ(sys::computer_name(), "KUNDDATORN");
    ::setenv("COMPUTERNAME", "\xff", 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(sys::computer_name(), host);
    ::unsetenv("COMPUTERNAME");
    EXPECT_EQ(sys::computer_name(), host);
}

// Held to some processors, a thread counts those, not the machine's.
TEST(UsableProcessors, FollowsTheAffinity) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) allowed.push_back(c);
    EXPECT_EQ(sys::usable_processors(), allowed.size());
    // This loop runs at most twice. Pinned to the first n allowed processors, for example {0,1} of
    // {0,1,2,3} when n is 2, the thread must count 2; counted stays 0 if pinning fails.
    for (std::size_t n = 1; n <= std::min<std::size_t>(allowed.size(), 2); ++n) {
        SCOPED_TRACE(n);
        // In a thread of its own, so that the test's own thread keeps every processor.
        std::uint32_t counted = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0) counted = sys::usable_processors();
        });
        t.join();
        EXPECT_EQ(counted, n);
    }
}
