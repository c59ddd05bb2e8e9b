/*
 * Table tests for cutting texts into messages, for putting parts back together, and for the
 * wording of ClipboardError. Each case runs under SCOPED_TRACE with its name, so a failure shows
 * which row failed. Log lines are caught with Capture to check warnings and their fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravlon_clipboard/delning.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_clipboard::delning {
namespace {

namespace clip = proto::clipboard;

// A text of `n` single-byte characters.
std::string as(std::size_t n) { return std::string(n, 'a'); }

// One text with the part sizes expected from it.
struct CutCase {
    const char* name;
    std::string text;
    std::vector<std::size_t> part_sizes;  // empty: one Text
};

// Each multibyte case puts a character across the 14,336-byte mark, so the cut moves to just
// before it. In the CRLF case both bytes are single characters, so the cut falls between them at
// 14,336.
TEST(Cutting, PartSizesAtTheLimits) {
    const std::vector<CutCase> cases = {
        {"largest whole text", as(14'336), {}},
        {"one byte more", as(14'337), {14'336, 1}},
        {"three-byte character on the mark", as(14'334) + "\xE2\x82\xAC", {14'334, 3}},
        {"two-byte character on the mark", as(14'335) + "\xC3\xA9", {14'335, 2}},
        {"four-byte character on the mark", as(14'333) + "\xF0\x9F\x98\x80", {14'333, 4}},
        {"CRLF on the mark", as(14'335) + "\r\n", {14'336, 1}},
        {"largest text", as(1'048'576), std::vector<std::size_t>(73, 14'336)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh counter per case, so every text in parts carries id 0.
        PartCounter counter;
        auto messages = messages_for(Seen{c.text, 0}, counter);
        if (c.part_sizes.empty()) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(std::get<clip::Text>(messages[0]).text, c.text);
            continue;
        }
        auto expected = c.part_sizes;
        // The largest text is 73 full parts plus a rest of 2,048 bytes: 74 parts in all.
        if (c.text.size() == 1'048'576) expected.push_back(2'048);
        ASSERT_EQ(messages.size(), expected.size());
        std::string joined;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& part = std::get<clip::Del>(messages[i]);
            EXPECT_EQ(part.id, 0u);
            EXPECT_EQ(part.nr, i);
            EXPECT_EQ(part.antal, messages.size());
            EXPECT_EQ(part.text.size(), expected[i]) << "part " << i;
            joined += part.text;
        }
        EXPECT_EQ(joined, c.text);
    }
}

// The whole text in between takes no id, so the second text in parts gets 1. Checking `second[1]`
// shows that later parts carry the id too.
TEST(Cutting, EachTextInPartsTakesTheNextId) {
    PartCounter counter;
    auto first = messages_for(Seen{as(20'000), 0}, counter);
    messages_for(Seen{as(100), 0}, counter);  // a whole text takes no id
    auto second = messages_for(Seen{as(20'000), 0}, counter);
    EXPECT_EQ(std::get<clip::Del>(first[0]).id, 0u);
    EXPECT_EQ(std::get<clip::Del>(second[1]).id, 1u);
}

// No text, a too-large marker, and a text one byte over kLargestText.
TEST(Cutting, NoTextOrTooLargeGoesAsUnsupported) {
    PartCounter counter;
    for (const Seen& seen : {Seen{}, Seen{std::nullopt, 2'000'000}, Seen{as(1'048'577), 0}}) {
        auto messages = messages_for(seen, counter);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<clip::Unsupported>(messages[0]));
    }
}

// One message to the receiver and what must come of it.
struct Step {
    proto::ClipboardMessage message;
    std::optional<std::string> placed;
};

// `vantade`, when not empty, is the value expected in the warning's "vantade" field.
struct AssemblyCase {
    const char* name;
    std::vector<Step> steps;
    const char* logged;  // a warning expected, or null for none
    std::string vantade;
};

// Builds a part as id, nr, antal and text.
clip::Del del(std::uint32_t id, std::uint32_t nr, std::uint32_t antal, std::string text) {
    return clip::Del{id, nr, antal, std::move(text)};
}

TEST(Assembly, Table) {
    // Two halves make exactly kLargestText, so one more byte in the second part is rejected with
    // "vantade" 1.
    const std::string half(524'288, 'h');
    const std::vector<AssemblyCase> cases = {
        {"three parts in order",
         {{del(7, 0, 3, "ett\r\n"), {}}, {del(7, 1, 3, "två\r\n"), {}}, {del(7, 2, 3, "tre"), "ett\r\ntvå\r\ntre"}},
         nullptr,
         ""},
        {"a part left out",
         {{del(7, 0, 3, "a"), {}}, {del(7, 2, 3, "c"), {}}, {del(7, 1, 3, "b"), {}}},
         "kastade en ofullständig urklippstext",
         "1"},
        {"one part announced", {{del(1, 0, 1, "a"), {}}}, "kastade en urklippstext med orimligt antal delar", ""},
        {"75 parts announced", {{del(1, 0, 75, "a"), {}}}, "kastade en urklippstext med orimligt antal delar", ""},
        {"74 parts announced", {{del(1, 0, 74, "a"), {}}}, nullptr, ""},
        {"a later part with nothing begun", {{del(1, 1, 3, "b"), {}}}, nullptr, ""},
        {"a text in the middle",
         {{del(2, 0, 2, "a"), {}}, {clip::Text{"mitt"}, "mitt"}, {del(2, 1, 2, "b"), {}}},
         nullptr,
         ""},
        {"unsupported in the middle",
         {{del(2, 0, 2, "a"), {}}, {clip::Unsupported{}, {}}, {del(2, 1, 2, "b"), {}}},
         nullptr,
         ""},
        {"a part of another text",
         {{del(3, 0, 2, "a"), {}}, {del(4, 1, 2, "b"), {}}},
         "kastade en ofullständig urklippstext",
         "1"},
        {"a part with another count",
         {{del(3, 0, 2, "a"), {}}, {del(3, 1, 3, "b"), {}}},
         "kastade en ofullständig urklippstext",
         "1"},
        {"a new part 0 starts anew",
         {{del(3, 0, 2, "a"), {}}, {del(4, 0, 2, "x"), {}}, {del(4, 1, 2, "y"), "xy"}},
         nullptr,
         ""},
        {"exactly the largest text", {{del(5, 0, 2, half), {}}, {del(5, 1, 2, half), half + half}}, nullptr, ""},
        {"one byte beyond the largest text",
         {{del(5, 0, 2, half), {}}, {del(5, 1, 2, half + "!"), {}}},
         "kastade en ofullständig urklippstext",
         "1"},
        {"an oversized first part",
         {{del(5, 0, 2, std::string(1'048'577, 'o')), {}}},
         "kastade en ofullständig urklippstext",
         "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravlon_grund::log::Capture capture;
        std::optional<Assembly> assembly;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(receive_clipboard_message(c.steps[i].message, assembly), c.steps[i].placed) << "step " << i;
        // In "a part left out", part 2 drops the text and logs once. The part 1 that follows finds
        // no assembly and is ignored without a log, which is why exactly one record is expected.
        auto records = capture.records();
        if (!c.logged) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.logged);
        EXPECT_EQ(records[0].level, ravlon_grund::log::Level::Warn);
        if (!c.vantade.empty()) {
            EXPECT_EQ(records[0].get("vantade"), c.vantade);
        }
        EXPECT_FALSE(assembly.has_value());
    }
}

// Checks that the warning carries the numbers of both the part and the assembly. No field holds
// the text of the rejected part.
TEST(Assembly, MismatchLineNamesTheMessageAndTheAssembly) {
    ravlon_grund::log::Capture capture;
    std::optional<Assembly> assembly;
    receive_clipboard_message(del(9, 0, 3, "hemligt"), assembly);
    receive_clipboard_message(del(9, 2, 3, "lösenord"), assembly);
    auto lines = capture.find("kastade en ofullständig urklippstext");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("id"), "9");
    EXPECT_EQ(lines[0].get("nr"), "2");
    EXPECT_EQ(lines[0].get("vantade"), "1");
    EXPECT_EQ(lines[0].get("antal"), "3");
    for (const auto& [name, value] : lines[0].fields) EXPECT_EQ(value.find("lösenord"), std::string::npos);
}

// The exact wording of each kind of error.
TEST(ClipboardErrorText, Display) {
    EXPECT_EQ(ClipboardError::busy().display(), "urklippet var upptaget");
    EXPECT_EQ(ClipboardError::too_large(1'048'577).display(), "texten är för stor (1048577 bytes)");
    EXPECT_EQ(ClipboardError::windows("kunde inte ta urklippet").display(), "Windows-fel: kunde inte ta urklippet");
}

}  // namespace
}  // namespace ravlon_clipboard::delning
