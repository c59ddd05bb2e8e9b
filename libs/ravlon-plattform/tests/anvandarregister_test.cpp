/*
 * Checks that the user settings store keeps what it writes in its file. The test writes through
 * one `Store` and reads and removes through another on the same path, and it shows that a missing
 * file reads as empty rather than as an error. `read` gives an outer success together with an
 * optional value.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include "ravlon_grund/testing/tempmapp.hpp"

#include "ravlon_plattform/anvandarregister.hpp"

namespace reg = ravlon_plattform::anvandarregister;

using ravlon_grund::testing::TempDir;

TEST(UserSettings, ValuesSurviveAnotherStoreOfTheSameFile) {
    TempDir dir;
    const auto file = dir / "ravlon" / "register";
    const struct {
        const char* key;
        const char* name;
        const char* value;
    } values[] = {
        {"Software\\Quarvell\\RAVLON", "SkrivbordsbildAttAterstalla", "/home/kund/Bilder/strand.jpg"},
        {"Software\\Quarvell\\RAVLON", "Annat", "rad ett\nrad\ttvå\\"},
        {"Annan\\Nyckel", "SkrivbordsbildAttAterstalla", ""},
    };
    // Each write uses a fresh `Store`, so a value held only in memory would be lost before the
    // read.
    for (const auto& v : values) ASSERT_TRUE(reg::Store(file).write(v.key, v.name, v.value));
    const reg::Store again(file);
    for (const auto& v : values) {
        auto r = again.read(v.key, v.name);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::optional<std::string>(v.value));
    }
    ASSERT_TRUE(again.remove(values[0].key, values[0].name));
    // Removing a name that is already gone still succeeds.
    ASSERT_TRUE(again.remove(values[0].key, values[0].name));  // already gone: still fine
    EXPECT_EQ(*again.read(values[0].key, values[0].name), std::nullopt);
    // Removing one name leaves a name under the same key untouched.
    EXPECT_EQ(*again.read(values[1].key, values[1].name), std::optional<std::string>(values[1].value));
}

TEST(UserSettings, AMissingFileHoldsNothing) {
    TempDir dir;
    // Reading from a missing file succeeds and finds no value.
    auto r = reg::Store(dir / "finns-inte").read("a", "b");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
}
