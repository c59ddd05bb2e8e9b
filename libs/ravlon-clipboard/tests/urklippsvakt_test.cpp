/*
 * Drives ClipboardWatcher step by step against a fake clipboard and a fake session, then checks
 * one WatcherThread running on a real thread. The fixtures share one ClipboardState between the
 * watcher and write_clipboard_text, as the session does. Log Capture checks which lines appear and
 * that no clipboard text reaches a field.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ravlon_clipboard/urklippsvakt.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_clipboard::delning {
namespace {

namespace clip = proto::clipboard;

// `read_error` wins over the content. Content over kLargestText reads as TooLarge with its size.
// The mutex lets the WatcherThread test change the content while the watcher thread reads it.
class FakeClipboard final : public Clipboard {
public:
    ClipResult<std::optional<std::string>> read_text() override {
        std::lock_guard lock(mutex);
        if (read_error) return tl::unexpected(*read_error);
        if (content && content->size() > kLargestText)
            return tl::unexpected(ClipboardError::too_large(content->size()));
        return content;
    }
    ClipResult<void> write_text(const std::string& text) override {
        std::lock_guard lock(mutex);
        if (write_error) return tl::unexpected(*write_error);
        content = text;
        return {};
    }
    // Changes the content directly, bypassing `write_error`.
    void set(std::optional<std::string> text) {
        std::lock_guard lock(mutex);
        content = std::move(text);
    }

    std::mutex mutex;
    std::optional<std::string> content;
    std::optional<ClipboardError> read_error;
    std::optional<ClipboardError> write_error;
};

// The session side: what was sent, and the switches the watcher reads.
struct FakeSession {
    bool consent = true;
    bool paused = false;
    std::optional<SendFailure> fail_next;
    std::vector<proto::ClipboardMessage> sent;

    WatcherPorts ports() {
        return WatcherPorts{
            [this] { return consent; },
            [this] { return paused; },
            [this](const proto::ClipboardMessage& m) -> tl::expected<void, SendFailure> {
                if (fail_next) return tl::unexpected(*std::exchange(fail_next, std::nullopt));
                sent.push_back(m);
                return {};
            },
        };
    }
};

// The watcher is declared last and refers to the members before it. The ports capture a pointer to
// `session`, so a Fixture must stay where it was built.
struct Fixture {
    FakeClipboard clipboard;
    ClipboardState state;
    PartCounter counter;
    FakeSession session;
    ClipboardWatcher watcher{clipboard, state, counter, session.ports()};
};

// Throws std::bad_variant_access if the message is not a `Text`.
std::string text_of(const proto::ClipboardMessage& m) { return std::get<clip::Text>(m).text; }

// The text present at `begin` is never sent. An unchanged clipboard sends nothing on the second
// tick. An emptied clipboard sends `Unsupported` once.
TEST(Watcher, WhatWasThereBeforeIsNotSentAndACopyGoesOnce) {
    Fixture f;
    f.clipboard.set("före samtycket");
    f.watcher.begin();
    EXPECT_TRUE(f.watcher.tick());
    EXPECT_TRUE(f.session.sent.empty());
    f.clipboard.set("kopierat");
    EXPECT_TRUE(f.watcher.tick());
    EXPECT_TRUE(f.watcher.tick());
    ASSERT_EQ(f.session.sent.size(), 1u);
    EXPECT_EQ(text_of(f.session.sent[0]), "kopierat");
    f.clipboard.set(std::nullopt);
    f.watcher.tick();
    f.watcher.tick();
    ASSERT_EQ(f.session.sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<clip::Unsupported>(f.session.sent[1]));
}

// write_clipboard_text stores the text as seen, so the next tick finds no change.
TEST(Watcher, TextFromTheTechnicianIsNotEchoed) {
    Fixture f;
    f.watcher.begin();
    ASSERT_TRUE(write_clipboard_text(f.clipboard, f.state, "från teknikern"));
    f.watcher.tick();
    EXPECT_TRUE(f.session.sent.empty());
}

// The busy write restores "gammalt" as last seen. The oversized text fails before the fake is
// reached.
TEST(Watcher, FailedWriteRestoresTheLastSeen) {
    Fixture f;
    f.clipboard.set("gammalt");
    f.watcher.begin();
    f.clipboard.write_error = ClipboardError::busy();
    ravlon_grund::log::Capture capture;
    EXPECT_FALSE(write_clipboard_text(f.clipboard, f.state, "nytt"));
    EXPECT_EQ(capture.find("kunde inte skriva till urklippet").size(), 1u);
    EXPECT_EQ(f.state.last_seen(), (Seen{"gammalt", 0}));
    EXPECT_EQ(write_clipboard_text(f.clipboard, f.state, std::string(kLargestText + 1, 'x')).error(),
              ClipboardError::too_large(kLargestText + 1));
}

TEST(Watcher, ACopyWhilePausedIsNeverSent) {
    Fixture f;
    f.watcher.begin();
    f.session.paused = true;
    f.clipboard.set("under pausen");
    f.watcher.tick();
    f.session.paused = false;
    f.watcher.tick();
    EXPECT_TRUE(f.session.sent.empty());
    f.clipboard.set("efter pausen");
    f.watcher.tick();
    ASSERT_EQ(f.session.sent.size(), 1u);
    EXPECT_EQ(text_of(f.session.sent[0]), "efter pausen");
}

// With consent gone, `tick` answers false before reading, so the clipboard's text is not even
// looked at.
TEST(Watcher, WithdrawnConsentEndsTheWatcherBeforeAnySend) {
    Fixture f;
    f.watcher.begin();
    f.session.consent = false;
    f.clipboard.set("lösenord");
    EXPECT_FALSE(f.watcher.tick());
    EXPECT_TRUE(f.session.sent.empty());
}

// 30,000 bytes make three parts: 14,336, 14,336 and 1,328. Consent holds only while no send has
// happened. The first part goes, the check before the second fails, and `tick` answers false.
TEST(Watcher, WithdrawnConsentStopsTheRestOfALongText) {
    Fixture f;
    f.watcher.begin();
    f.clipboard.set(std::string(30'000, 'p'));
    auto ports = f.session.ports();
    int sends = 0;
    ClipboardWatcher watcher(f.clipboard, f.state, f.counter,
                             WatcherPorts{[&] { return sends == 0; }, ports.view_paused,
                                          [&](const proto::ClipboardMessage& m) {
                                              ++sends;
                                              return ports.send(m);
                                          }});
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(f.session.sent.size(), 1u);
}

// The first of the three parts fails. Either way nothing is delivered and the other two parts are
// dropped. Only a too-large failure keeps the watcher going.
TEST(Watcher, SendFailures) {
    struct Case {
        const char* name;
        bool too_large;
        bool goes_on;
        const char* logged;
    };
    for (const Case& c : {Case{"too large", true, true, "kunde inte skicka urklippet"},
                          Case{"channel gone", false, false, "styrkanalen är borta, slutar bevaka urklippet"}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.watcher.begin();
        f.clipboard.set(std::string(30'000, 'q'));  // three parts
        f.session.fail_next = SendFailure{c.too_large, ravlon_grund::Error("fel")};
        ravlon_grund::log::Capture capture;
        EXPECT_EQ(f.watcher.tick(), c.goes_on);
        EXPECT_TRUE(f.session.sent.empty());  // the rest of the text is dropped
        EXPECT_EQ(capture.find(c.logged).size(), 1u);
    }
}

// A busy read is skipped quietly. The oversized text is recorded once, so the second tick sends
// nothing more and warns no more. The warning carries the byte count.
TEST(Watcher, ReadErrorsAreSkippedAndTooLargeGoesAsUnsupportedOnce) {
    Fixture f;
    f.watcher.begin();
    f.clipboard.read_error = ClipboardError::busy();
    EXPECT_TRUE(f.watcher.tick());
    EXPECT_TRUE(f.session.sent.empty());
    f.clipboard.read_error.reset();
    f.clipboard.set(std::string(kLargestText + 1, 'z'));
    ravlon_grund::log::Capture capture;
    f.watcher.tick();
    f.watcher.tick();
    ASSERT_EQ(f.session.sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<clip::Unsupported>(f.session.sent[0]));
    auto warned = capture.find("urklippet är för stort för att skickas");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("err"), "texten är för stor (1048577 bytes)");
}

// Covers a failed send, a write and a rejected part, then checks that no field of any record
// contains the text.
TEST(Watcher, TheTextNeverReachesALogLine) {
    Fixture f;
    ravlon_grund::log::Capture capture;
    f.watcher.begin();
    f.clipboard.set(std::string(20'000, 'x') + "hemligt");
    f.session.fail_next = SendFailure{true, ravlon_grund::Error("för stort")};
    f.watcher.tick();
    write_clipboard_text(f.clipboard, f.state, "hemligt-igen");
    std::optional<Assembly> assembly;
    receive_clipboard_message(clip::Del{1, 0, 3, "hemligt"}, assembly);
    receive_clipboard_message(clip::Del{1, 2, 3, "hemligt"}, assembly);
    EXPECT_FALSE(capture.records().empty());
    for (const auto& record : capture.records())
        for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find("hemligt"), std::string::npos) << name;
}

// Uses a real thread and clock. After `stop` returns, "två" must never be sent. `finished` turns
// true quickly because `stop` wakes the wait on `wake_`.
TEST(WatcherThread, SendsACopyAndEndsOnStop) {
    auto clipboard = std::make_shared<FakeClipboard>();
    auto state = std::make_shared<ClipboardState>();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> sent;
    WatcherPorts ports{[] { return true; }, [] { return false; },
                       [&](const proto::ClipboardMessage& m) -> tl::expected<void, SendFailure> {
                           std::lock_guard lock(mutex);
                           sent.push_back(text_of(m));
                           cv.notify_all();
                           return {};
                       }};
    WatcherThread thread(clipboard, state, std::move(ports));
    // Wait until the first look has been taken (the state holds it), then copy.
    while (!state->last_seen()) std::this_thread::yield();
    clipboard->set("ett");
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !sent.empty(); });
    }
    thread.stop();
    clipboard->set("två");
    // The thread ends without waiting out its period.
    while (!thread.finished()) std::this_thread::yield();
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent, std::vector<std::string>{"ett"});
}

}  // namespace
}  // namespace ravlon_clipboard::delning
