#include <cstdlib>
#include <string>

#include <unistd.h>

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
