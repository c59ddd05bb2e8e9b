// The X clipboard against another program (xclip) on a virtual display.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ravlon_clipboard/urklippsvakt.hpp"
#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_plattform/urklipp.hpp"

namespace ravlon_clipboard::delning {
namespace {

using ravlon_grund::testing::run_capture;

// A text of `n` bytes with multi-byte characters and CRLF line ends in it.
std::string sample(std::size_t n) {
    // Only whole copies of the 25-byte pattern are appended, so no multi-byte character is split,
    // and ASCII 'x' pads the rest. sample(60) is two patterns (50 bytes) and ten 'x', and
    // sample(5) is all 'x'. The result is always exactly n bytes.
    static const std::string pattern = "rad med åäö och € \r\n";
    std::string s;
    while (s.size() + pattern.size() <= n) s += pattern;
    s.append(n - s.size(), 'x');
    return s;
}

class XClipboard : public ::testing::Test {
protected:
    void SetUp() override { RAVLON_NEEDS_X(display_); }

    // Copies `text` with xclip, which serves it in the background until the
    // selection is taken.
    void xclip_copy(const std::string& text, const char* target = "UTF8_STRING") {
        // The text goes through a file that xclip reads with -i; binary mode keeps the CRLF pairs
        // and every byte as given.
        auto file = dir_.path() / "in.txt";
        std::ofstream(file, std::ios::binary) << text;
        // The echo runs only when xclip exits with status 0, so the captured output is "ok\n"
        // exactly on success. xclip's own output goes to /dev/null so it never mixes into that
        // comparison, and the path is single-quoted for the shell.
        std::string command = "xclip -display " + display_.name() + " -selection clipboard -t " + target + " -i '" +
                              file.string() + "' >/dev/null 2>&1 && echo ok";
        ASSERT_EQ(run_capture({"/bin/sh", "-c", command}), "ok\n");
    }

    // Runs xclip directly, without a shell, and returns what it prints for the requested target;
    // tests compare the whole result with the expected bytes.
    std::optional<std::string> xclip_paste(const char* target = "UTF8_STRING") {
        return run_capture(
            {"/usr/bin/xclip", "-display", display_.name(), "-selection", "clipboard", "-t", target, "-o"});
    }

    std::unique_ptr<Clipboard> open() {
        auto clipboard = open_desktop_clipboard(display_.name().c_str());
        // The error's display text is streamed only on failure. A failure returns nullptr, so the
        // caller's ASSERT_TRUE ends the test.
        EXPECT_TRUE(clipboard) << (clipboard ? "" : clipboard.error().display());
        return clipboard ? std::move(*clipboard) : nullptr;
    }

    // Reads until the clipboard holds `expected`: xclip may take the
    // selection a moment after its start returned. Bounded by the tries.
    static ClipResult<std::optional<std::string>> read_until(Clipboard& clipboard, const std::string& expected) {
        ClipResult<std::optional<std::string>> got;
        // At most 100 reads 50 ms apart, about five seconds. The last result is returned even when
        // it never matched, so the caller's checks report what was actually read.
        for (int tries = 0; tries < 100; ++tries) {
            got = clipboard.read_text();
            if (got && *got == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return got;
    }

    // gtest builds a fresh fixture for each test, so every test gets its own display_ and dir_.
    ravlon_plattform::testing::VirtualDisplay display_;
    ravlon_grund::testing::TempDir dir_;
};

TEST_F(XClipboard, ACopyInAnotherProgramReachesTheTechnician) {
    // messages is how many parts the watcher must send for that many bytes. The three cases fit
    // 14,336 bytes per part: 14,337 needs two, and 1,048,576 / 14,336 ≈ 73.1 rounds up to 74.
    struct Case {
        std::size_t bytes;
        std::size_t messages;
    };
    auto clipboard = open();
    ASSERT_TRUE(clipboard);
    for (const Case& c : {Case{14'336, 1}, Case{14'337, 2}, Case{1'048'576, 74}}) {
        SCOPED_TRACE(c.bytes);
        ClipboardState state;
        PartCounter counter;
        std::vector<proto::ClipboardMessage> sent;
        // The send port only records each message and reports success, so the test can reassemble
        // exactly what would have gone out.
        ClipboardWatcher watcher(*clipboard, state, counter,
                                 WatcherPorts{[] { return true; }, [] { return false; },
                                              [&](const proto::ClipboardMessage& m) -> tl::expected<void, SendFailure> {
                                                  sent.push_back(m);
                                                  return {};
                                              }});
        watcher.begin();
        const std::string text = sample(c.bytes);
        xclip_copy(text);
        // tick() is polled until the expected number of messages has arrived or about five seconds
        // have passed. The exact count is checked afterwards, so a surplus fails as well as a
        // shortfall.
        for (int tries = 0; tries < 100 && sent.size() < c.messages; ++tries) {
            ASSERT_TRUE(watcher.tick());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(sent.size(), c.messages);
        std::optional<Assembly> assembly;
        std::optional<std::string> whole;
        // assembly carries the parts between calls; whole keeps the value returned for the last
        // message, which must be the full text.
        for (const auto& m : sent) whole = receive_clipboard_message(m, assembly);
        EXPECT_TRUE(whole == text);
    }
}

TEST_F(XClipboard, ReadsPlainStringAsLatin1) {
    auto clipboard = open();
    ASSERT_TRUE(clipboard);
    // STRING is offered as Latin-1, so the single byte above 0x7F must come back as its two-byte
    // UTF-8 form.
    xclip_copy("gr\xE5tt", "STRING");
    auto got = read_until(*clipboard, "gr\xC3\xA5tt");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "gr\xC3\xA5tt");
}

TEST_F(XClipboard, InvalidUtf8BecomesReplacementCharacters) {
    auto clipboard = open();
    ASSERT_TRUE(clipboard);
    // The literal is split so that b is not read as part of the hex escape before it. The stray
    // 0xFF byte and the lead byte cut off at the end must each become one three-byte replacement
    // sequence.
    xclip_copy(
        "a\xFF"
        "b\xC3");
    auto got = read_until(*clipboard,
                          "a\xEF\xBF\xBD"
                          "b\xEF\xBF\xBD");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST_F(XClipboard, TheTechniciansTextCanBePasted) {
    auto clipboard = open();
    ASSERT_TRUE(clipboard);
    ClipboardState state;
    // The larger ones need a transfer in steps.
    for (std::size_t bytes : {std::size_t{5}, std::size_t{14'337}, std::size_t{300 * 1024}, std::size_t{1'048'576}}) {
        SCOPED_TRACE(bytes);
        const std::string text = sample(bytes);
        ASSERT_TRUE(write_clipboard_text(*clipboard, state, text));
        EXPECT_TRUE(xclip_paste() == text);
    }
    // The same text is then asked for under three targets. STRING must give Latin-1, keeping the
    // one-byte character as a single byte and replacing the character outside Latin-1 with '?'.
    // TEXT must give the UTF-8 bytes unchanged.
    ASSERT_TRUE(write_clipboard_text(*clipboard, state, "gr\xC3\xA5tt \xE2\x82\xAC"));
    EXPECT_EQ(xclip_paste("STRING"), "gr\xE5tt ?");
    EXPECT_EQ(xclip_paste("TEXT"), "gr\xC3\xA5tt \xE2\x82\xAC");
    // TARGETS returns the list of offered targets; only the presence of UTF8_STRING is checked.
    auto targets = xclip_paste("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos);
}

TEST_F(XClipboard, OurTextIsServedUntilAnotherProgramTakesTheSelection) {
    auto selection = ravlon_plattform::urklipp::Selection::open(display_.name().c_str());
    ASSERT_TRUE(selection);
    auto& ours = **selection;
    ASSERT_TRUE(ours.write_text("vår text"));
    // Three pastes in a row show the text is still served after each request, and ownership stays
    // until another program copies.
    for (int paste = 0; paste < 3; ++paste) EXPECT_EQ(xclip_paste(), "vår text");
    EXPECT_TRUE(ours.owns());
    xclip_copy("deras text");
    // The loss of the selection is seen a moment later, so ownership is polled for up to about
    // five seconds.
    for (int tries = 0; tries < 100 && ours.owns(); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ours.owns());
    EXPECT_EQ(xclip_paste(), "deras text");
    // After losing ownership, the same Selection still reads the new owner's text.
    auto seen = ours.read_text(kLargestText);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "deras text");
}

TEST_F(XClipboard, LargeTextsGoInStepsBetweenTwoOfOurs) {
    auto writer = ravlon_plattform::urklipp::Selection::open(display_.name().c_str());
    auto reader = ravlon_plattform::urklipp::Selection::open(display_.name().c_str());
    ASSERT_TRUE(writer && reader);
    // Sizes on both sides of kLargestSingleTransfer, plus 1 MiB, must all arrive byte for byte.
    for (std::size_t bytes : {ravlon_plattform::urklipp::kLargestSingleTransfer,
                              ravlon_plattform::urklipp::kLargestSingleTransfer + 1, std::size_t{1'048'576}}) {
        SCOPED_TRACE(bytes);
        const std::string text = sample(bytes);
        ASSERT_TRUE((*writer)->write_text(text));
        auto got = (*reader)->read_text(kLargestText);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == text);
    }
    // Above the reader's limit: refused with the size seen, not kept whole.
    ASSERT_TRUE((*writer)->write_text(sample(kLargestText + 1)));
    auto refused = (*reader)->read_text(kLargestText);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ravlon_plattform::urklipp::Failure::Kind::TooLarge);
    // bytes reports the size seen, which must be above the limit rather than capped at it.
    EXPECT_GT(refused.error().bytes, kLargestText);
}

// Another program's text in steps without a size announced: refused with
// the whole size, not with what was read when the limit was passed.
TEST_F(XClipboard, ATooLargeTextInStepsIsRefusedWithItsWholeSize) {
    auto reader = ravlon_plattform::urklipp::Selection::open(display_.name().c_str());
    ASSERT_TRUE(reader);
    const std::size_t bytes = 3'000'000;
    xclip_copy(sample(bytes));
    // xclip's child takes the selection a moment after its parent returned.
    auto refused = (*reader)->read_text(kLargestText);
    // Retries while a read succeeds with nothing, which is what the clipboard gives before xclip
    // owns it. It stops at the first error or text, after at most 200 tries, about ten seconds.
    for (int tries = 0; tries < 200 && refused && !refused->has_value(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        refused = (*reader)->read_text(kLargestText);
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ravlon_plattform::urklipp::Failure::Kind::TooLarge);
    // The reported size must be the full 3,000,000, not the count reached when the limit was
    // passed.
    EXPECT_EQ(refused.error().bytes, bytes);
}

TEST_F(XClipboard, NoOwnerReadsAsNothing) {
    auto clipboard = open();
    ASSERT_TRUE(clipboard);
    // With no owner, the read succeeds and holds no value, which is distinct from an error.
    auto got = clipboard->read_text();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace ravlon_clipboard::delning
