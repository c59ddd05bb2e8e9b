/*
 * Checks that the error box, when the test variable names a file, writes its text there instead of
 * showing a window.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlon_plattform/felruta.hpp"

namespace fs = std::filesystem;

TEST(ErrorBox, TestSeamReceivesTheExactText) {
    // The process id keeps runs in parallel from sharing one file.
    auto file = fs::temp_directory_path() / ("ravlon-felruta-" + std::to_string(::getpid()));
    fs::remove(file);
    ::setenv(ravlon_plattform::felruta::test_file_variable, file.c_str(), 1);
    const std::string text = "Quarvell fjärrhjälp 0.9.111 kraschade.\n\nx\n\nLoggen ligger i /h/ravlon/log.";
    ravlon_plattform::felruta::show_error_box(text, "Quarvell fjärrhjälp");
    ::unsetenv(ravlon_plattform::felruta::test_file_variable);
    std::ifstream in(file);
    std::string got{std::istreambuf_iterator<char>(in), {}};
    // The file holds the exact text followed by one NUL byte.
    EXPECT_EQ(got, text + std::string(1, '\0'));
    fs::remove(file);
}
