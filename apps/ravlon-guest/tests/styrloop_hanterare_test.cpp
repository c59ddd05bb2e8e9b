// The control message handlers and the regulation, through the control loop.
#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"
#include "styrloop_fakes.hpp"

namespace {

using namespace fakes;
namespace c = proto::control;
namespace g = proto::guest;
using C = ui::SessionCommand;

// Renders a guest message in the form the fakes journal a sent message, so expected journals are
// built from message values rather than hand-written strings.
std::string S(const proto::GuestMessage& m) { return sent_form(m); }

// ------------------------------------------------------- control messages

std::vector<proto::MonitorInfo> two_monitors(const Harness&) { return default_monitors(); }

// One row of the control table: a fresh harness, optionally marked as the agent, is introduced,
// runs `before`, has its journal cleared, then gets `message`; its journal must then equal
// `expected`.
struct MessageCase {
    const char* what;
    // Copied into Harness::agent before the introduction; only the SendSas rows that expect the
    // service call set it.
    bool agent;
    // Runs after the introduction and before the journal is cleared, so the lines it causes are
    // never compared.
    std::function<void(Harness&)> before;
    proto::ControlMessage message;
    // A function rather than a value so that it is built after the message is handled and can read
    // the harness.
    std::function<Journal(Harness&)> expected;
};

// Every row also requires the loop to keep running: no control message here, allowed or dropped,
// may produce a result.
TEST(Styrloop, ControlMessageTable) {
    using K = proto::ConsentKind;
    // Granting View is what gives a row a running stream; rows that use `nothing` have none.
    auto view = [](Harness& h) { grant(h, K::View); };
    // View first, then Control, the order the SendSas rows need for the service call to go
    // through.
    auto view_control = [](Harness& h) {
        grant(h, K::View);
        grant(h, K::Control);
    };
    const std::vector<MessageCase> cases = {
        {"SelectMonitor before View", false, nothing, c::SelectMonitor{{0}},
         [](Harness&) {
             // With no View granted, monitor 0 is refused with the same ActionFailed text shape as
             // an unknown index (compare the "unknown" row with 7).
             return Journal{S(g::ActionFailed{"byta skärm", "skärm 0 finns inte"})};
         }},
        {"SelectMonitor known", false, view, c::SelectMonitor{{0}},
         [](Harness& h) {
             // A known index is selected and the full monitor list goes back with 0 as the
             // selected entry.
             return Journal{"monitor 0", S(g::Monitors{two_monitors(h), 0})};
         }},
        {"SelectMonitor unknown", false, view, c::SelectMonitor{{7}},
         [](Harness&) {
             // Index 7 is outside the default list, so the switch fails and nothing is journalled
             // for the monitor.
             return Journal{S(g::ActionFailed{"byta skärm", "skärm 7 finns inte"})};
         }},
        {"RequestKeyframe without a stream", false, nothing, c::RequestKeyframe{}, [](Harness&) { return Journal{}; }},
        {"RequestKeyframe with a stream", false, view, c::RequestKeyframe{},
         [](Harness&) { return Journal{"keyframe_wanted"}; }},
        {"Clipboard without consent", false, nothing, c::Clipboard{proto::clipboard::Text{"hemligt"}},
         [](Harness&) { return Journal{}; }},
        {"Clipboard with consent", false, [](Harness& h) { grant(h, K::Clipboard); },
         c::Clipboard{proto::clipboard::Text{"hemligt"}},
         [](Harness&) {
             // The clipboard content is passed on unchanged; the expected line embeds the debug
             // form of the same text wrapped as a ClipboardMessage.
             return Journal{"clipboard in " +
                            proto::debug_form(proto::ClipboardMessage{proto::clipboard::Text{"hemligt"}})};
         }},
        {"Clipboard while paused", false,
         [](Harness& h) {
             // The consent alone would let the clipboard through; pausing afterwards is what makes
             // the expected journal empty.
             grant(h, K::Clipboard);
             // Sent inside `before`, so its own "paused true" line is cleared away before the
             // compared message.
             h.control(c::SetViewPaused{true});
         },
         c::Clipboard{proto::clipboard::Text{"hemligt"}}, [](Harness&) { return Journal{}; }},
        {"pause with a stream", false, view, c::SetViewPaused{true}, [](Harness&) { return Journal{"paused true"}; }},
        {"resume with a stream: keyframe first", false,
         [](Harness& h) {
             // View gives a stream, so the resume below has something to resume.
             grant(h, K::View);
             h.control(c::SetViewPaused{true});
         },
         c::SetViewPaused{false},
         [](Harness&) {
             // The keyframe request is journalled before the unpause, so the first picture after
             // resuming is asked for as a full frame.
             return Journal{"keyframe_wanted", "paused false"};
         }},
        {"resume without a stream, View given", false,
         [](Harness& h) {
             grant(h, K::View);
             // Dropping the stream with View still granted leaves a View that has no picture;
             // resume must then start one.
             h.resources.stream.reset();
             // The wallpaper goes too, so the new stream's start is the only expected line:
             // monitor 1, preset 0, no follow.
             h.resources.wallpaper.reset();
         },
         c::SetViewPaused{false}, [](Harness&) { return Journal{"stream start monitor 1 preset 0 follow false"}; }},
        {"resume without View", false, nothing, c::SetViewPaused{false}, [](Harness&) { return Journal{}; }},
        {"Presentation on", false, view, c::Presentation{true},
         [](Harness&) {
             // Presentation pauses the stream, resets the view, starts both the tiles and
             // video_track tasks, then tells the technician the view is open.
             return Journal{"paused true", "view reset", "start tiles", "start video_track", S(g::ViewOpen{true})};
         }},
        {"Presentation on again keeps the video-track task", false,
         [](Harness& h) {
             grant(h, K::View);
             // The first presentation has already started video_track; this row checks a second
             // one does not start it again.
             h.control(c::Presentation{true});
         },
         c::Presentation{true},
         [](Harness&) {
             // Compared with a first presentation, tiles are aborted and restarted but no "start
             // video_track" appears.
             return Journal{"paused true", "abort tiles", "view reset", "start tiles", S(g::ViewOpen{true})};
         }},
        {"Presentation off resumes with a keyframe first", false,
         [](Harness& h) {
             grant(h, K::View);
             // The presentation pauses the stream, so ending it has a pause to lift.
             h.control(c::Presentation{true});
         },
         c::Presentation{false},
         [](Harness&) {
             // Ending the presentation aborts tiles and, as with SetViewPaused false, asks for a
             // keyframe before unpausing.
             return Journal{"abort tiles", "keyframe_wanted", "paused false", S(g::ViewOpen{false})};
         }},
        {"Presentation off while paused stays paused", false,
         [](Harness& h) {
             grant(h, K::View);
             h.control(c::Presentation{true});
             // The technician's own pause, given during the presentation, outlives the
             // presentation's pause.
             h.control(c::SetViewPaused{true});
         },
         c::Presentation{false},
         [](Harness&) {
             // No keyframe is asked and "paused true" is journalled again, so the stream stays
             // paused after the view closes.
             return Journal{"abort tiles", "paused true", S(g::ViewOpen{false})};
         }},
        {"Cursor without a presentation", false, nothing, c::Cursor{proto::cursor::Hidden{}},
         [](Harness&) { return Journal{}; }},
        {"Cursor during a presentation", false, [](Harness& h) { h.control(c::Presentation{true}); },
         c::Cursor{proto::cursor::Hidden{}}, [](Harness&) { return Journal{"cursor"}; }},
        {"SendSas outside the agent", false, view_control, c::SendSas{}, [](Harness&) { return Journal{}; }},
        {"SendSas without Control", true, view, c::SendSas{}, [](Harness&) { return Journal{}; }},
        {"SendSas with Control", true, view_control, c::SendSas{}, [](Harness&) { return Journal{"service SendSas"}; }},
        {"SendSas with a question open", true,
         [](Harness& h) {
             // Control is granted so SendSas would otherwise reach the service, as in the row
             // above.
             grant(h, K::View);
             grant(h, K::Control);
             // An open consent question on screen is enough for SendSas to be dropped in the
             // agent.
             h.control(c::RequestConsent{K::Clipboard});
         },
         c::SendSas{}, [](Harness&) { return Journal{}; }},
        {"SendSas while paused", true,
         [](Harness& h) {
             grant(h, K::View);
             grant(h, K::Control);
             // A paused view also drops SendSas, even with View and Control granted in the agent.
             h.control(c::SetViewPaused{true});
         },
         c::SendSas{}, [](Harness&) { return Journal{}; }},
        {"Ping", false, nothing, c::Ping{9, 8},
         [](Harness&) {
             // Ping is answered with a Pong carrying both of its values unchanged, even before any
             // consent.
             return Journal{S(g::Pong{9, 8})};
         }},
        {"RequestElevation", false, nothing, c::RequestElevation{},
         [](Harness&) { return Journal{"elevation asked"}; }},
        {"a second Introduce", false, nothing, c::Introduce{"X", "Y", std::nullopt},
         [](Harness&) { return Journal{}; }},
        {"Input on the control channel", false, nothing, c::Input{proto::input::ReleaseAll{}},
         [](Harness&) { return Journal{}; }},
    };
    // Each row gets its own Harness, so no grant, pause or presentation carries over to the next.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Harness h;
        h.agent = tc.agent;
        // Introduced before `before`, because most handlers here only run once the technician has
        // introduced himself.
        h.introduce();
        tc.before(h);
        // Only what the message itself causes is compared; the introduction's and `before`'s lines
        // are dropped.
        h.journal.clear();
        h.control(tc.message);
        // No control message in the table may end the loop.
        EXPECT_FALSE(h.result.has_value());
        EXPECT_EQ(h.journal, tc.expected(h));
    }
}

// The customer's control of a presentation is only taken when a presentation is open.
TEST(Styrloop, PresentationControlNeedsAnOpenView) {
    Harness h;
    h.introduce();
    // No presentation yet, so the flag must stay off in the UI state.
    h.control(c::PresentationControl{true});
    EXPECT_FALSE(h.ui.snapshot().presentation_control);
    h.control(c::Presentation{true});
    // Same message, now after Presentation true, and the flag is set.
    h.control(c::PresentationControl{true});
    EXPECT_TRUE(h.ui.snapshot().presentation_control);
    // The customer's input into the view goes out only now.
    h.journal.clear();
    h.command(C::ViewInput{proto::input::ReleaseAll{}});
    // Exactly one journal line for one ViewInput: the input is passed on once the flag is set.
    EXPECT_EQ(h.journal.size(), 1U);
    h.command(C::ViewClosed{});
    // Closing the view tells the technician with ViewOpen false as the last journalled step.
    EXPECT_EQ(h.journal.back(), S(g::ViewOpen{false}));
    h.journal.clear();
    h.command(C::ViewInput{proto::input::ReleaseAll{}});
    h.command(C::ViewClosed{});  // closed already: nothing
    // After the close, further view input and a second close both produce nothing.
    EXPECT_EQ(h.journal, Journal{});
}

TEST(Styrloop, WindowRequestsForTheTechniciansScreenAreForwarded) {
    Harness h;
    h.introduce();
    // A keyframe request from the window is journalled twice: once for the view itself and once as
    // a RequestKeyframe sent to the technician.
    h.command(C::RequestKeyframe{});
    h.command(C::ViewDelay{42});
    // Code produces no journal line; the expected journal has only the keyframe lines and the
    // delay.
    h.command(C::Code{12345678});
    // The keyframe request reaches the presenting browser's encoder by RTCP too.
    EXPECT_EQ(h.journal, (Journal{"view keyframe", S(g::RequestKeyframe{}), S(g::ViewDelay{42})}));
}

// A burst already queued is taken in its order, and a window command that
// comes in the middle of it has its turn within one run of 64 (and the race
// that follows it, which may take one more of the burst first).
TEST(Styrloop, AQueuedBurstKeepsItsOrderAndLetsTheWindowIn) {
    // 200 pings are queued; the window command is sent while the pong for nonce 10 is being sent.
    constexpr std::uint64_t kBurst = 200, kCommandAfter = 10;
    Harness h;
    h.introduce();
    h.conn.takes_queued = true;
    h.conn.sent.clear();
    // Used as a hook run on each send: it always returns false so no send fails, and on pong 10 it
    // queues a RequestKeyframe from the window.
    h.conn.fail_if = [&](const proto::GuestMessage& m) {
        const auto* pong = std::get_if<g::Pong>(&m);
        if (pong && pong->nonce == kCommandAfter) h.window->send(ui::SessionCommand{C::RequestKeyframe{}});
        return false;
    };
    // Every ping is queued before the loop runs, so the whole burst is waiting at once.
    for (std::uint64_t i = 0; i < kBurst; ++i) h.conn.ctl.first.send(c::Ping{i, i});
    h.settle();
    std::vector<std::uint64_t> pongs;
    std::optional<std::size_t> keyframe_at;
    // keyframe_at records how many pongs had been sent when the RequestKeyframe message went out.
    for (const auto& m : h.conn.sent) {
        if (const auto* p = std::get_if<g::Pong>(&m)) pongs.push_back(p->nonce);
        if (std::holds_alternative<g::RequestKeyframe>(m)) keyframe_at = pongs.size();
    }
    ASSERT_EQ(pongs.size(), kBurst);
    // Nonces were sent as 0..199, so sorted pongs means the burst kept its order.
    EXPECT_TRUE(std::is_sorted(pongs.begin(), pongs.end()));
    ASSERT_TRUE(keyframe_at);
    // Bound 10 + 64 + 2 = 76: the command queued at pong 10 has its turn within one run of 64,
    // plus the race allowance, so at most 76 pongs precede it.
    EXPECT_LE(*keyframe_at, kCommandAfter + 64 + 2);
}

// ---------------------------------------------------------------- regulation

TEST(Styrloop, RegulationThroughTheHandlers) {
    // Reports are sent in order with the clock moved `step` after each; afterwards target_kbps and
    // frame_interval_ms are compared, and a zero in either column means it is not checked.
    struct Row {
        const char* what;
        std::vector<proto::ControlMessage> reports;
        std::chrono::milliseconds step;  // the clock moves this much after each report
        std::uint32_t kbps;
        std::uint32_t interval_ms;
    };
    // The third row shows the start is 2500 kbps: 51 per mille gives 2500 × 0.70 = 1750; two
    // delays 600 ms apart give 2500 × 0.75 × 0.75 = 1406.25, stored as 1406, while two 100 ms
    // apart count once, 1875.
    const std::vector<Row> rows = {
        {"51 per mille unrepaired backs off by 0.70", {c::VideoLoss{60, 51}}, std::chrono::milliseconds(0), 1750, 0},
        {"50 per mille unrepaired is not above 0.05", {c::VideoLoss{60, 50}}, std::chrono::milliseconds(0), 2200, 0},
        {"10 per mille is neither above nor below 0.01", {c::VideoLoss{10, 10}}, std::chrono::milliseconds(0), 2500, 0},
        {"delay 400 then within 500 ms",
         {c::VideoDelay{400}, c::VideoDelay{400}},
         std::chrono::milliseconds(100),
         1875,
         0},
        {"delay 400 twice, 600 ms apart",
         {c::VideoDelay{400}, c::VideoDelay{400}},
         std::chrono::milliseconds(600),
         1406,
         0},
        {"three low delays at the cap add 5 at the third",
         {c::VideoDelay{10}, c::VideoDelay{10}, c::VideoDelay{10}},
         std::chrono::milliseconds(10),
         0,
         50},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Harness h;
        h.introduce();
        // View starts the stream whose shared regulation values are read below.
        grant(h, proto::ConsentKind::View);
        ASSERT_NE(h.work.stream, nullptr);
        for (const auto& m : row.reports) {
            h.control(m);
            // The clock moves after the report, so with a 100 ms step the second report is seen
            // 100 ms after the first.
            h.env.clock += row.step;
        }
        // The regulation result is read from the stream's shared atomics, not from the journal.
        const auto& shared = *h.work.stream->shared;
        if (row.kbps != 0) {
            EXPECT_EQ(shared.target_kbps.load(), row.kbps);
        }
        if (row.interval_ms != 0) {
            EXPECT_EQ(shared.frame_interval_ms.load(), row.interval_ms);
        }
    }
}

// Reports arriving with no stream are dropped, while the quality preset is kept for the stream to
// come.
TEST(Styrloop, ReportsWithoutAStreamChangeNothingAndThePresetIsRemembered) {
    Harness h;
    h.introduce();
    h.control(c::VideoDelay{400});
    h.control(c::VideoLoss{100, 100});
    h.control(c::SetQuality{proto::Quality::Smooth});
    // Neither the reports nor SetQuality journal anything when no stream runs.
    EXPECT_EQ(h.journal, Journal{});
    grant(h, proto::ConsentKind::View);
    // The stream starts with preset 2 instead of the default 0, showing SetQuality Smooth was
    // remembered.
    EXPECT_EQ(h.journal.back(), "stream start monitor 1 preset 2 follow false");
}

// A failed stream is stopped and started once; a H.264 stream started again that fails again goes
// on as tiles; a tiles stream gets one restart only.
TEST(Styrloop, AStreamThatCannotSendIsStartedAgainOnceAndVideoThenAsTiles) {
    const std::string start = "stream start monitor 1 preset 0 follow false";
    struct Row {
        const char* what;
        bool video;
        std::vector<Journal> after_each_failure;
    };
    // H.264: restart, restart as "tiles only", then stop with no restart; tiles: one restart, then
    // stop.
    const std::vector<Row> rows = {
        {"H.264", true, {{"stream stop", start}, {"stream stop", start, "tiles only"}, {"stream stop"}}},
        {"tiles", false, {{"stream stop", start}, {"stream stop"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Harness h;
        h.timings.timer = std::chrono::milliseconds(1);
        h.introduce();
        grant(h, proto::ConsentKind::View);
        ASSERT_NE(h.work.stream, nullptr);
        for (std::size_t i = 0; i < row.after_each_failure.size(); ++i) {
            const auto& expected = row.after_each_failure[i];
            h.journal.clear();
            // The third H.264 stream is the one that went on as tiles.
            h.work.stream->video = row.video && i < 2;
            h.work.stream->failed = true;
            // Waits only for as many lines as expected; the extra 20 ms then lets any surplus line
            // appear.
            h.run_until([&] { return h.journal.size() >= expected.size(); });
            h.run_for(std::chrono::milliseconds(20));  // nothing more follows
            // The wallpaper stays hidden across the restarts.
            EXPECT_EQ(h.journal, expected);
            // A journal of only "stream stop" means nothing was started again, so no further
            // failure can be injected.
            if (expected.size() == 1) break;
        }
    }
}

// Three ways of starting a stream again; each must keep the wallpaper hidden, and a later View
// refusal must still stop the stream and restore it.
TEST(Styrloop, AStreamStartedAgainKeepsTheWallpaperHiddenUntilViewEnds) {
    using K = proto::ConsentKind;
    const std::string start = "stream start monitor 1 preset 0 follow false";
    struct Row {
        const char* what;
        std::function<void(Harness&)> restart;
        Journal expected;
    };
    const std::vector<Row> rows = {
        {"after a send failure",
         [](Harness& h) {
             // A send failure triggers the stop-and-start checked in the previous test.
             h.work.stream->failed = true;
             // Waits for the two lines: the stop and the new start.
             h.run_until([&] { return h.journal.size() >= 2; });
         },
         {"stream stop", start}},
        {"resumed with no stream running",
         [](Harness& h) {
             // Destroying the stream journals "stream stop", as SessionResources' own test shows,
             // so that is the first expected line.
             h.resources.stream.reset();
             h.control(c::SetViewPaused{false});
         },
         {"stream stop", start}},
        {"View asked again with no stream running",
         [](Harness& h) {
             h.resources.stream.reset();
             // With View already given, asking again answers, lists the monitors, then starts the
             // missing stream.
             grant(h, K::View);
         },
         {"stream stop", S(g::ConsentAnswer{K::View, true}), S(g::Monitors{default_monitors(), 1}), start}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Harness h;
        h.timings.timer = std::chrono::milliseconds(1);
        h.introduce();
        grant(h, K::View);
        ASSERT_NE(h.work.stream, nullptr);
        // Granting View hid the wallpaper; the restarts below must not show it again.
        ASSERT_FALSE(h.work.wallpaper_shown);
        h.journal.clear();
        row.restart(h);
        EXPECT_EQ(h.journal, row.expected);
        EXPECT_FALSE(h.work.wallpaper_shown);
        ASSERT_TRUE(h.resources.stream);

        h.journal.clear();
        h.command(C::ConsentAnswer{K::View, false});
        // The refusal is answered first, then the stream stops and the wallpaper comes back.
        EXPECT_EQ(h.journal, (Journal{S(g::ConsentAnswer{K::View, false}), "stream stop", "wallpaper restored"}));
        EXPECT_TRUE(h.work.wallpaper_shown);
    }
}

// A technician who repeats a valid message by the thousand gets one line per
// kind at once, counted, and the rest counted in one line once his burst has
// ended: he cannot push the session's start out of the log.
TEST(Styrloop, RepeatedMessagesAreLoggedOncePerKindWithTheirCount) {
    namespace rlog = ravlon_grund::log;
    // 1000 identical messages per row; a row passes only if they give exactly two log lines.
    constexpr int kRepeats = 1000;
    struct Row {
        const char* line;
        proto::ControlMessage message;
        std::function<void(Harness&)> before;
        // For RequestConsent the first message asks the customer, so only the later 999 meet the
        // waiting question.
        int first_count;  // lines the message gave before the repeats began
    } rows[] = {
        {"teknikern ändrade kundens styrning", c::PresentationControl{true}, nothing, 0},
        {"teknikern ändrade pausläget", c::SetViewPaused{true}, nothing, 0},
        {"skickar en ny helbild på begäran", c::RequestKeyframe{},
         [](Harness& h) { grant(h, proto::ConsentKind::View); }, 0},
        {"urklipp utan samtycke, kastas", c::Clipboard{proto::clipboard::Text{"x"}}, nothing, 0},
        {"SendSas utan agent, ignoreras", c::SendSas{}, nothing, 0},
        // The first asks the customer; the others find the question waiting.
        {"frågan står redan i kön", c::RequestConsent{proto::ConsentKind::Control}, nothing, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        Harness h;
        h.timings.timer = std::chrono::milliseconds(1);
        h.introduce();
        row.before(h);
        // Capture starts after `before`, so lines from granting View are not counted.
        rlog::Capture capture;
        for (int i = 0; i < kRepeats; ++i) h.control(row.message);
        // E.g. 1000 RequestConsent with first_count 1 leaves 999 repeats of the logged line.
        const int repeats = kRepeats - row.first_count;
        auto lines = capture.find(row.line);
        ASSERT_EQ(lines.size(), 1u);
        // The first occurrence is logged at once with a count of 1.
        EXPECT_EQ(lines[0].get("antal"), "1");
        // Quiet from here: the loop's next quiet turn logs the rest.
        h.env.clock += ravlon_grund::kRepeatedLineInterval;
        h.run_until([&] { return capture.find(row.line).size() == 2; });
        lines = capture.find(row.line);
        ASSERT_EQ(lines.size(), 2u);
        // The second line counts the remainder: 999 − 1 = 998 for RequestConsent, 1000 − 1 = 999
        // for the others.
        EXPECT_EQ(lines[1].get("antal"), std::to_string(repeats - 1));
    }
}

}  // namespace
