/*
 * Tests for hiding the desktop wallpaper during a session. FakeDesktop keeps the wallpaper, the
 * history path and the saved entry in memory, and flags can make its calls fail. The tests drive
 * hide_wallpaper, ensure_hidden and restore_leftover_wallpaper against it. They then check the
 * guard's original, the wallpaper, the saved entry and the log lines, both while a guard lives and
 * after it is dropped.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"

#include "ravlon_capture/bakgrund.hpp"

namespace bg = ravlon_capture::bakgrund;
using ravlon_grund::Result;

namespace {

// Each field is one piece of desktop state. is_regular_file returns files_exist for every path, so
// one flag decides whether the history file counts as present.
class FakeDesktop final : public bg::Environment {
public:
    std::string wallpaper;
    std::optional<std::string> history;
    std::optional<std::string> saved;
    bool files_exist = true;
    bool read_fails = false, set_fails = false, save_fails = false;

    Result<std::string> current_wallpaper() override {
        // read_fails makes the current wallpaper unreadable.
        if (read_fails) return ravlon_grund::fail("läsfel");
        return wallpaper;
    }
    std::optional<std::string> history_path() override { return history; }
    bool is_regular_file(const std::string&) override { return files_exist; }
    // A failing set leaves the wallpaper as it was. The "hiding fails" case relies on this when it
    // expects the wallpaper to still be /bild/a.jpg.
    Result<void> set_wallpaper(const std::string& path) override {
        if (set_fails) return ravlon_grund::fail("går inte");
        wallpaper = path;
        return {};
    }
    Result<std::optional<std::string>> read_saved() override { return saved; }
    // A failing save leaves the saved entry untouched.
    Result<void> save(const std::string& path) override {
        if (save_fails) return ravlon_grund::fail("fullt");
        saved = path;
        return {};
    }
    Result<void> delete_saved() override {
        saved.reset();
        return {};
    }
};

}  // namespace

// guarded is what the guard holds, and empty means nothing was hidden. For example, in "the
// history names the file behind it" the current value is /cache/transcoded, but the history file
// /bild/b.jpg exists, so /bild/b.jpg is guarded and saved, and the wallpaper is cleared. In "a
// history file that is gone", files_exist is false, so the current /bild/a.jpg is used instead.
TEST(Wallpaper, HideSavesFirstAndPrefersTheCurrentSetting) {
    const struct {
        const char* name;
        std::string wallpaper;
        std::optional<std::string> history;
        bool files_exist, save_fails, set_fails;
        std::string guarded, wallpaper_after;
        std::optional<std::string> saved_after;
        const char* line;
    } cases[] = {
        {"hidden", "/bild/a.jpg", std::nullopt, true, false, false, "/bild/a.jpg", "", "/bild/a.jpg",
         "skrivbordsbilden är dold under sessionen"},
        {"the history names the file behind it", "/cache/transcoded", "/bild/b.jpg", true, false, false, "/bild/b.jpg",
         "", "/bild/b.jpg", "skrivbordsbilden är dold under sessionen"},
        {"a history file that is gone", "/bild/a.jpg", "/bild/borta.jpg", false, false, false, "/bild/a.jpg", "",
         "/bild/a.jpg", "skrivbordsbilden är dold under sessionen"},
        {"no wallpaper now, whatever the history", "", "/bild/gammal.jpg", true, false, false, "", "", std::nullopt,
         "ingen skrivbordsbild att dölja"},
        {"saving fails", "/bild/a.jpg", std::nullopt, true, true, false, "", "/bild/a.jpg", std::nullopt,
         "kunde inte spara skrivbordsbilden, låter den vara"},
        {"hiding fails", "/bild/a.jpg", std::nullopt, true, false, true, "", "/bild/a.jpg", std::nullopt,
         "kunde inte dölja skrivbordsbilden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravlon_grund::log::Capture logs;
        auto desk = std::make_shared<FakeDesktop>();
        desk->wallpaper = c.wallpaper;
        desk->history = c.history;
        desk->files_exist = c.files_exist;
        desk->save_fails = c.save_fails;
        desk->set_fails = c.set_fails;
        {
            auto guard = bg::hide_wallpaper(desk);
            EXPECT_EQ(guard.original(), c.guarded);
            EXPECT_EQ(desk->wallpaper, c.wallpaper_after);
            EXPECT_EQ(desk->saved, c.saved_after);
            if (c.line != nullptr) {
                EXPECT_EQ(logs.find(c.line).size(), 1u);
            } else {
                EXPECT_TRUE(logs.records().empty());
            }
            // Cleared before the guard drops, so that the restore step can succeed in every case.
            desk->set_fails = false;
        }
        // Dropping puts back what was hidden, and only that.
        EXPECT_EQ(desk->wallpaper, c.guarded.empty() ? c.wallpaper_after : c.guarded);
        // After the drop no saved entry is left, even in cases that never saved one.
        EXPECT_EQ(desk->saved, std::nullopt);
    }
}

// Here only the restore fails. The saved entry must survive so that the next start can try again,
// and exactly one log line carries the original path.
TEST(Wallpaper, AFailedRestoreKeepsTheEntryForTheNextStart) {
    ravlon_grund::log::Capture logs;
    auto desk = std::make_shared<FakeDesktop>();
    desk->wallpaper = "/bild/a.jpg";
    {
        auto guard = bg::hide_wallpaper(desk);
        desk->set_fails = true;
    }
    EXPECT_EQ(desk->saved, std::optional<std::string>("/bild/a.jpg"));
    const auto lines =
        logs.find("kunde inte återställa skrivbordsbilden -- posten ligger kvar och nästa start försöker igen");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("original"), "/bild/a.jpg");
}

// A second ensure_hidden must keep the first guard. The checks expect the original to stay
// /bild/a.jpg, and resetting the slot puts that file back.
TEST(Wallpaper, AnExistingGuardIsKept) {
    auto desk = std::make_shared<FakeDesktop>();
    desk->wallpaper = "/bild/a.jpg";
    std::optional<bg::WallpaperGuard> slot;
    bg::ensure_hidden(slot, desk);
    ASSERT_TRUE(slot && !slot->empty());
    bg::ensure_hidden(slot, desk);  // a second stream start: nothing restored in between
    EXPECT_EQ(desk->wallpaper, "");
    EXPECT_EQ(slot->original(), "/bild/a.jpg");
    EXPECT_EQ(desk->saved, std::optional<std::string>("/bild/a.jpg"));
    slot.reset();
    EXPECT_EQ(desk->wallpaper, "/bild/a.jpg");
}

// A leftover entry from an earlier run is restored and then deleted. It is deleted even when the
// restore fails. An empty entry is left alone and logs nothing.
TEST(Wallpaper, LeftoverAtStartIsRestoredAndAlwaysForgotten) {
    const struct {
        const char* name;
        std::optional<std::string> saved;
        bool set_fails;
        std::string wallpaper_after;
        std::optional<std::string> saved_after;
        std::vector<const char*> lines;
    } cases[] = {
        {"none", std::nullopt, false, "", std::nullopt, {}},
        {"an empty entry stays", std::string(), false, "", std::string(), {}},
        {"restored",
         "/bild/a.jpg",
         false,
         "/bild/a.jpg",
         std::nullopt,
         {"en tidigare körning hann inte återställa skrivbordsbilden", "skrivbordsbilden är återställd"}},
        {"restore fails",
         "/bild/a.jpg",
         true,
         "",
         std::nullopt,
         {"en tidigare körning hann inte återställa skrivbordsbilden", "kunde inte återställa, glömmer posten"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravlon_grund::log::Capture logs;
        // A plain object is enough here, because restore_leftover_wallpaper takes the environment
        // by reference.
        FakeDesktop desk;
        desk.saved = c.saved;
        desk.set_fails = c.set_fails;
        bg::restore_leftover_wallpaper(desk);
        EXPECT_EQ(desk.wallpaper, c.wallpaper_after);
        EXPECT_EQ(desk.saved, c.saved_after);
        std::vector<std::string> got;
        for (const auto& r : logs.records()) got.push_back(r.message);
        // The messages must match exactly and in order, so any extra or missing log line fails the
        // case.
        EXPECT_EQ(got, std::vector<std::string>(c.lines.begin(), c.lines.end()));
    }
}
