/*
 * Tests the entry that starts the program once after the next login. `entry_path` places it in the
 * user's config folder, `entry_text` writes the desktop entry with the program quoted as one
 * argument, and `write_entry` and `remove_entry` store it privately and remove it without error
 * when it is already gone.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/engangsstart.hpp"

namespace fs = std::filesystem;
namespace engangsstart = ravlon_plattform::engangsstart;

using ravlon_grund::testing::EnvSetting;

// Each case sets or clears both variables for the duration of one iteration.
TEST(RunOnce, EntryPathFollowsTheUsersConfigFolder) {
    const struct {
        const char* what;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    } cases[] = {
        {"XDG_CONFIG_HOME wins", "/x/konf", "/h/anna", "/x/konf/autostart/ravlon.desktop"},
        {"without it: ~/.config", std::nullopt, "/h/anna", "/h/anna/.config/autostart/ravlon.desktop"},
        {"a relative one is ignored", "konf", "/h/anna", "/h/anna/.config/autostart/ravlon.desktop"},
        {"an empty one is ignored", "", "/h/anna", "/h/anna/.config/autostart/ravlon.desktop"},
    };
    for (const auto& c : cases) {
        EnvSetting xdg("XDG_CONFIG_HOME", c.xdg);
        EnvSetting home("HOME", c.home);
        EXPECT_EQ(engangsstart::entry_path(), c.expected ? std::optional<fs::path>(*c.expected) : std::nullopt)
            << c.what;
    }
}

// In the third case, `"`, `$`, backtick and backslash each get a backslash before them, and `%` is
// doubled to `%%`.
TEST(RunOnce, ProgramIsQuotedAsOneArgument) {
    const struct {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/quarvell/ravlon/ravlon-guest", "Exec=\"/opt/quarvell/ravlon/ravlon-guest\" --efter-omstart\n"},
        {"/opt/x y/ravlon-guest", "Exec=\"/opt/x y/ravlon-guest\" --efter-omstart\n"},
        {"/a/\"b$`\\%c", "Exec=\"/a/\\\"b\\$\\`\\\\%%c\" --efter-omstart\n"},
        // A line break would start a new key of the entry.
        {"/a/b\nExec=/bin/false\r", "Exec=\"/a/bExec=/bin/false\" --efter-omstart\n"},
    };
    for (const auto& c : cases) {
        const auto text = engangsstart::entry_text(c.program, "--efter-omstart");
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
        EXPECT_NE(text.find(c.exec), std::string::npos) << text;
        // Equal first and last positions mean `\nExec=` occurs exactly once.
        EXPECT_EQ(text.find("\nExec="), text.rfind("\nExec=")) << text;  // one Exec line
    }
}

TEST(RunOnce, WrittenPrivatelyAndRemovedQuietly) {
    const ravlon_grund::testing::TempDir dir("ravlon-engangsstart");
    const auto entry = dir / "konf" / "autostart" / "ravlon.desktop";
    ASSERT_TRUE(engangsstart::write_entry(entry, "/opt/p", "--efter-omstart"));  // the folders are made
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // The entry is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(entry);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              engangsstart::entry_text("/opt/p", "--efter-omstart"));
    EXPECT_TRUE(engangsstart::remove_entry(entry));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(engangsstart::remove_entry(entry));  // already gone: no error
}
