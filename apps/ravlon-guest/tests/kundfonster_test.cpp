// The customer window without a native window: the pure texts as tables, and
// frame sequences through a headless ImGui context with a scripted mouse and
// clock, checking the commands sent, the window's close and the protection.
#include "fonster/kundfonster.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_grund/testing/tradar.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_guest::ui {
namespace {

using ::testing::ElementsAre;
using K = ConsentKind;

// countdown_text turns a count of seconds into minutes and two-digit seconds: 75 is 1 min 15 s, so
// "1:15". Minutes are not folded into hours (1800 s is "30:00"), and zero or a negative count both
// show "0:00".
TEST(CustomerWindowTexts, Countdown) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1800, "30:00"}, {75, "1:15"}, {9, "0:09"}, {0, "0:00"}, {-5, "0:00"}};
    for (auto [s, text] : cases) EXPECT_EQ(countdown_text(s), text) << s;
}

// initials takes the first letter of at most two words, upper-cased, and "?" when no word is left.
// Upper-casing follows Unicode rather than ASCII: "å" gives "Å", and "ß" widens to "SS", so "ßeta
// x" gives three letters. A leading digit is kept as it is.
TEST(CustomerWindowTexts, Initials) {
    const std::pair<const char*, const char*> cases[] = {{"anna maria berg", "AM"},
                                                         {"Anna", "A"},
                                                         {"", "?"},
                                                         {"   ", "?"},
                                                         {"  åsa  östen", "ÅÖ"},
                                                         {"ßeta x", "SSX"},
                                                         {"7eleven bo", "7B"},
                                                         // No-break and wide spaces part words as the ASCII blanks do.
                                                         {"anna\u00A0maria", "AM"},
                                                         {"\u00A0\u3000", "?"}};
    for (auto [name, text] : cases) EXPECT_EQ(initials(name), text) << name;
}

// question_counter reports where the customer stands in a run of consent questions, as {position,
// total}, or nothing at all.
TEST(CustomerWindowTexts, QuestionCounter) {
    struct Case {
        std::vector<K> pending, answered;
        std::optional<QuestionCounter> want;
    };
    // With distinct kinds, the position is the answered count plus one and the total is answered
    // plus pending. One answered and two pending give 2 of 3. A lone question with none answered
    // gets no counter.
    const Case cases[] = {
        {{K::View}, {}, std::nullopt},
        {{K::View, K::Control}, {}, QuestionCounter{1, 2}},
        {{K::Control}, {K::View}, QuestionCounter{2, 2}},
        {{K::Control, K::Clipboard}, {K::View}, QuestionCounter{2, 3}},
        // A kind asked again after its answer counts once more.
        {{K::View}, {K::View}, std::nullopt},
        {{}, {K::View}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(question_counter(c.pending, c.answered), c.want);
}

// header_line joins the organisation and the case number with a middle dot. An organisation made
// only of blanks, the no-break space among them, is dropped together with its separator.
TEST(CustomerWindowTexts, HeaderLineAndSizes) {
    EXPECT_EQ(header_line("Firma AB", std::string("42")), "Firma AB · Ärende 42");
    EXPECT_EQ(header_line("   ", std::nullopt), "");
    EXPECT_EQ(header_line("", std::string("7")), "Ärende 7");
    // Below 1024 bytes the exact count is shown. Kilobytes have no decimal, while megabytes and
    // gigabytes have one: 5242880 is 5 × 1048576, so "5.0 MB", and 1610612736 is 1.5 × 1073741824,
    // so "1.5 GB".
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 byte"}, {1023, "1023 byte"}, {3072, "3 KB"}, {5242880, "5.0 MB"}, {1610612736, "1.5 GB"}};
    for (auto [n, text] : sizes) EXPECT_EQ(size_text(n), text) << n;
    // A blank operator name falls back to the generic word for the technician. A name with real
    // letters comes back untrimmed, spaces included.
    EXPECT_EQ(technician_name("  "), "Teknikern");
    EXPECT_EQ(technician_name("\u00A0"), "Teknikern");
    EXPECT_EQ(header_line("\u00A0", std::nullopt), "");
    EXPECT_EQ(technician_name(" Bo "), " Bo ");
}

// strip_status builds the strip's one-line status from the operator name and the view flags. The
// blank-name fallback also applies here.
TEST(CustomerWindowTexts, StripStatusAndPercent) {
    UiState s;
    s.operator_name = " ";
    EXPECT_EQ(strip_status(s), "Teknikern ser din skärm");
    s.operator_name = "Bo";
    s.view_paused = true;
    EXPECT_EQ(strip_status(s), "Bo har pausat");
    // view_paused is still set at this point, so presenting wins over the pause in the status
    // text.
    s.presenting = true;
    EXPECT_EQ(strip_status(s), "Bo visar sin skärm");
    // percent_text rounds down: 1/3 is "33 %" and 999/1000 is "99 %", never 100 before the end. A
    // zero total gives "0 %" rather than a division by zero, and done above total is capped at
    // "100 %".
    const std::tuple<std::uint64_t, std::uint64_t, const char*> cases[] = {
        {0, 0, "0 %"},       {5, 0, "0 %"},         {1, 3, "33 %"},
        {999, 1000, "99 %"}, {1000, 1000, "100 %"}, {2000, 1000, "100 %"}};
    for (auto [done, total, text] : cases) EXPECT_EQ(percent_text(done, total), text) << done << "/" << total;
}

// compact_wanted picks the small strip only in a live session with View granted, nothing pending
// for the customer, and no dialog of the customer's own (the second argument).
TEST(CustomerWindowTexts, TheStripNeedsTheScreenSharedAndNothingAsked) {
    auto base = [] {
        UiState s;
        s.window_state.kind = WindowState::InSession{};
        s.operator_name = "Bo";
        s.granted_consents = {K::View};
        return s;
    };
    EXPECT_TRUE(compact_wanted(base(), false));
    EXPECT_FALSE(compact_wanted(base(), true)) << "a dialog of the customer's own";
    auto no_view = base();
    no_view.granted_consents = {K::Control};
    auto asked = base();
    asked.pending_consents = {{consent_question(K::Control), K::Control}};
    auto offer = base();
    offer.file_offer = FileOffer{"a", 1};
    auto ended = base();
    ended.window_state.kind = WindowState::Ended{"slut"};
    auto reconnecting = base();
    reconnecting.window_state.kind = WindowState::Connecting{};
    for (const auto& s : {no_view, asked, offer, ended, reconnecting}) EXPECT_FALSE(compact_wanted(s, false));
}

// Builds a state that differs from the default only in which screen kind it holds.
UiState with(WindowState::Kind k) {
    UiState s;
    s.window_state.kind = std::move(k);
    return s;
}

// screen_for maps the window state to the screen that is drawn.
TEST(CustomerWindowTexts, ScreenForEachState) {
    auto deadline = UiState{};
    deadline.window_state.kind = WindowState::Connecting{};
    // Any reconnect deadline, even the clock's epoch, turns Connecting into the Reconnecting
    // screen.
    deadline.reconnect_deadline = Instant{};
    auto named = with(WindowState::InSession{});
    named.operator_name = "Anna";
    auto too_old = with(WindowState::Failed{"x"});
    too_old.client_too_old = true;
    // A failure shows the code entry again unless the client is too old. A session whose operator
    // name is still empty shows Introducing rather than Session.
    const std::pair<UiState, Screen> cases[] = {
        {with(WindowState::CodeEntry{}), Screen::CodeEntry},
        {with(WindowState::Failed{"fel"}), Screen::CodeEntry},
        {too_old, Screen::TooOld},
        {with(WindowState::Connecting{}), Screen::Connecting},
        {deadline, Screen::Reconnecting},
        {with(WindowState::InSession{}), Screen::Introducing},
        {named, Screen::Session},
        {with(WindowState::Updating{"1.2"}), Screen::Updating},
        {with(WindowState::Ended{"slut"}), Screen::Ended},
    };
    for (const auto& [s, screen] : cases) EXPECT_EQ(screen_for(s), screen);
    // The footer shows on the code entry, failure and first-connect screens, but not while
    // reconnecting or in a named session.
    EXPECT_TRUE(footer_shown(with(WindowState::CodeEntry{})));
    EXPECT_TRUE(footer_shown(with(WindowState::Failed{"x"})));
    EXPECT_TRUE(footer_shown(with(WindowState::Connecting{})));
    EXPECT_FALSE(footer_shown(deadline));
    EXPECT_FALSE(footer_shown(named));
}

// The native window as the frames see it: it records what it is asked and
// reports the size and minimised flag the test scripts.
struct FakeNative final : ravlon_fonster::skal::NativeWindow {
    std::vector<std::string> calls;
    // Starts at the large size, so a test that never resizes matches the Harness's display size.
    std::pair<int, int> size{480, 460};
    bool is_minimised = false;
    // When false the window keeps its size whatever it is asked.
    bool obeys = true;

    // Every request is recorded. The size only changes when obeys is set, so the test can mimic a
    // window manager that ignores resizes.
    void set_inner_size(int w, int h) override {
        calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
        if (obeys) size = {w, h};
    }
    // The minimised flag follows the request, so a later minimised() call sees it. Tests also set
    // is_minimised directly to mimic the user.
    void set_minimised(bool m) override {
        calls.push_back(m ? "minimise" : "unminimise");
        is_minimised = m;
    }
    void set_always_on_top(bool on) override { calls.push_back(on ? "on top" : "normal"); }
    void focus() override { calls.push_back("focus"); }
    void request_attention(bool on) override { calls.push_back(on ? "attention" : "attention reset"); }
    void set_title(const std::string& t) override { calls.push_back("title " + t); }
    void start_drag() override { calls.push_back("drag"); }
    // Reports the scripted size, which the window compares with what it asked for.
    std::optional<std::pair<int, int>> inner_size() const override { return size; }
    bool minimised() const override { return is_minimised; }
    // Hands back the calls recorded so far and empties the list, so each check sees only what came
    // after the previous take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A headless window: ImGui with the theme, a scripted mouse and clock, the
// queue's receiving end and a recording protection.
struct Harness {
    // Harness frames read their display size from this fake's size, so a resize asked in one frame
    // shows in the next.
    FakeNative native;
    std::shared_ptr<SharedUiState> shared = std::make_shared<SharedUiState>();
    std::pair<CommandSender, CommandReceiver> queue = command_queue();
    // Members are initialised in declaration order. queue is declared before window, so the sender
    // exists when window moves it out; the receiver stays in queue.second.
    CustomerWindow window{shared, std::move(queue.first)};
    ImGuiContext* ctx = nullptr;
    Instant now{};
    // Each call to the protection's set is recorded: whether keys may pass, and the area that may
    // take input.
    std::vector<std::pair<bool, std::optional<std::pair<int, int>>>> protection;
    // Counts calls to the protection's mark hook.
    int marks = 0;

    // The window's clock, protection hooks and ImGui context are all redirected into the harness,
    // so tests drive time and see every call.
    Harness() {
        window.now = [this] { return now; };
        window.protection.set = [this](bool keys, std::optional<std::pair<int, int>> area) {
            protection.emplace_back(keys, area);
        };
        window.protection.mark = [this] { ++marks; };
        ctx = ImGui::CreateContext();
        ravlon_tema::tema::apply_theme(ctx);
        // ImGui's NewFrame needs a built font atlas. Without a renderer backend, asking for the
        // texture data builds it.
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        ImGui::GetIO().DisplaySize = ImVec2(480, 460);
        // Stops ImGui from reading or writing an ini file, so one test's window positions cannot
        // leak into another.
        ImGui::GetIO().IniFilename = nullptr;
    }
    ~Harness() { ImGui::DestroyContext(ctx); }

    // One frame. The clock moves 16 ms, the display takes the fake window's current size, and the
    // given mouse position and button state apply.
    FrameResult frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false,
                      std::vector<std::string> dropped = {}) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60;
        now += std::chrono::milliseconds(16);
        io.DisplaySize = ImVec2(static_cast<float>(native.size.first), static_cast<float>(native.size.second));
        // With no position given, the mouse is placed at -FLT_MAX, ImGui's value for no mouse, so
        // nothing is hovered.
        io.MousePos = mouse ? *mouse : ImVec2(-FLT_MAX, -FLT_MAX);
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        auto r = draw_window(window, native, dropped);
        ImGui::Render();
        return r;
    }
    // Moves there, presses and releases; closes when any of the frames asked to.
    FrameResult click(ImVec2 at) {
        FrameResult r;
        // Three frames: hover, press, release. ImGui only counts a button click when the press and
        // the release both land on a hovered item, so skipping the hover frame would lose the
        // click.
        for (bool down : {false, true, false}) r.close = frame(at, down).close || r.close;
        return r;
    }
    // Empties the command queue. Each call returns only what was sent since the previous one.
    std::vector<SessionCommand> sent() {
        std::vector<SessionCommand> out;
        while (auto c = queue.second.try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

// A named session with one pending question per kind given, asked in that order.
UiState asking(std::vector<K> kinds) {
    auto s = with(WindowState::InSession{});
    s.operator_name = "Anna";
    for (auto k : kinds) s.pending_consents.push_back({consent_question(k), k});
    return s;
}

// Where the buttons are in the 480×460 window (see the screenshots).
const ImVec2 kAllow{130, 275};
// The title bar's close button in the large window.
const ImVec2 kCloseButton{446, 28};

// Two clicks on Allow must send one answer. The window must not answer the same question twice.
TEST(CustomerWindowFrames, AConsentIsAnsweredOnceEvenOnADoubleClick) {
    Harness h;
    h.shared->modify([](UiState& s) { s = asking({K::View}); });
    h.frame();
    h.click(kAllow);
    h.click(kAllow);
    EXPECT_THAT(h.sent(), ElementsAre(SessionCommand{SessionCommand::ConsentAnswer{K::View, true}}));
    // The session takes the question away and asks the next one: that one is answered.
    h.shared->modify([](UiState& s) { s = asking({K::Control}); });
    h.frame();
    h.click(kAllow);
    EXPECT_THAT(h.sent(), ElementsAre(SessionCommand{SessionCommand::ConsentAnswer{K::Control, true}}));
}

// Each case clicks twice and checks both the close flag and the commands sent.
TEST(CustomerWindowFrames, EachScreensButtonDoesItsOneThing) {
    auto reconnect = with(WindowState::Connecting{});
    reconnect.reconnect_deadline = Instant{} + std::chrono::seconds(75);
    auto offer = asking({});
    offer.file_offer = FileOffer{"a.txt", 3};
    struct Case {
        const char* what;
        UiState state;
        ImVec2 at;
        bool close;
        std::vector<SessionCommand> sent;
    };
    // Cancel while reconnecting is sent on every click, so two clicks give two Cancel commands.
    // The file offer's accept is sent once however often it is clicked.
    const std::vector<Case> cases = {
        {"ended: Stäng", with(WindowState::Ended{"slut"}), ImVec2(240, 246), true, {}},
        {"reconnecting: Avbryt, twice",
         reconnect,
         ImVec2(240, 309),
         false,
         {SessionCommand{SessionCommand::Cancel{}}, SessionCommand{SessionCommand::Cancel{}}}},
        {"file offer: Ta emot, twice",
         offer,
         ImVec2(150, 295),
         false,
         {SessionCommand{SessionCommand::FileAnswer{true}}}},
        {"file offer: Nej tack", offer, ImVec2(330, 295), false, {SessionCommand{SessionCommand::FileAnswer{false}}}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.shared->modify([&](UiState& s) { s = c.state; });
        h.frame();
        bool closed = h.click(c.at).close;
        closed = h.click(c.at).close || closed;
        EXPECT_EQ(closed, c.close) << c.what;
        EXPECT_EQ(h.sent(), c.sent) << c.what;
    }
}

// The ended screen's new code starts a session only in the customer's own
// process; beside an agent there is none to start, so the offer is not shown.
TEST(CustomerWindowFrames, TheEndedScreenOffersANewCodeOnlyWhereOneCanStartASession) {
    // The connect button under the ended screen's code field.
    const ImVec2 connect{399, 347};
    for (const bool offer : {true, false}) {
        Harness h;
        h.window.new_code_offer = offer;
        h.window.code_text = "12345678";
        h.shared->modify([](UiState& s) { s = with(WindowState::Ended{"slut"}); });
        h.frame();
        h.click(connect);
        // With the offer off, the same click at the same place sends nothing, even with a complete
        // code in the field.
        const std::vector<SessionCommand> expected =
            offer ? std::vector<SessionCommand>{SessionCommand{SessionCommand::Code{12345678}}}
                  : std::vector<SessionCommand>{};
        EXPECT_EQ(h.sent(), expected) << offer;
    }
}

// The log tells once per ended screen when its field takes a new code, so that
// a reader of the log (and a test typing a code) knows the typing lands.
TEST(CustomerWindowFrames, TheEndedScreenSaysOnceWhenItTakesANewCode) {
    // Three frames on one ended screen must log the line once. A second ended screen after a
    // session must log it again.
    const char* line = "slutskärmen visas och tar emot en ny kod";
    for (const bool offer : {true, false}) {
        ravlon_grund::log::Capture capture;
        Harness h;
        h.window.new_code_offer = offer;
        h.shared->modify([](UiState& s) { s = with(WindowState::Ended{"slut"}); });
        for (int i = 0; i < 3; ++i) h.frame();
        EXPECT_EQ(capture.find(line).size(), offer ? 1u : 0u) << offer;
        h.shared->modify([](UiState& s) { s = asking({}); });
        h.frame();
        h.shared->modify([](UiState& s) { s = with(WindowState::Ended{"slut igen"}); });
        for (int i = 0; i < 3; ++i) h.frame();
        EXPECT_EQ(capture.find(line).size(), offer ? 2u : 0u) << "a second ended screen, offer " << offer;
    }
}

// The window asks to close only from the close button's click, and closing sends no command.
TEST(CustomerWindowFrames, TheCloseButtonClosesTheWindowAndSendsNothing) {
    Harness h;
    h.frame();
    EXPECT_FALSE(h.frame().close);
    EXPECT_TRUE(h.click(kCloseButton).close);
    EXPECT_TRUE(h.sent().empty());
}

// Protection must be set on the first frame. Keys pass, with the full 480×460 area, only where
// nothing is asked of the customer. While a question, an offer or the switch dialog is showing,
// keys are blocked and no area is given.
TEST(CustomerWindowFrames, ProtectionShutsTheWindowWhileTheCustomerIsAsked) {
    struct Case {
        const char* what;
        UiState state;
        bool switch_open;
        bool keys_allowed;
    };
    auto offer = with(WindowState::InSession{});
    offer.file_offer = FileOffer{"a.txt", 3};
    std::vector<Case> cases = {
        {"code entry", with(WindowState::CodeEntry{}), false, true},
        {"a question", asking({K::View}), false, false},
        {"a file offer", offer, false, false},
        {"the switch dialog", asking({}), true, false},
        {"in session, nothing asked", asking({}), false, true},
    };
    for (auto& c : cases) {
        Harness h;
        h.window.switch_dialog_open = c.switch_open;
        h.shared->modify([&](UiState& s) { s = c.state; });
        h.frame();
        ASSERT_FALSE(h.protection.empty()) << c.what;
        const auto& [keys, area] = h.protection.back();
        EXPECT_EQ(keys, c.keys_allowed) << c.what;
        if (c.keys_allowed)
            EXPECT_EQ(area, (std::pair{480, 460})) << c.what;
        else
            EXPECT_EQ(area, std::nullopt) << c.what;
        // Each case draws one frame, so exactly one mark is expected.
        EXPECT_EQ(h.marks, 1) << c.what;
    }
}

// Marks on the first frame, not again within a second, again once a second has passed, and again
// as soon as the keys-allowed flag flips. Here that happens because a question arrives.
TEST(CustomerWindowFrames, MarksAgainAfterASecondAndWhenTheFlagChanges) {
    Harness h;
    h.frame();
    h.frame();
    EXPECT_EQ(h.marks, 1);
    h.now += std::chrono::seconds(1);
    h.frame();
    EXPECT_EQ(h.marks, 2);
    h.shared->modify([](UiState& s) { s = asking({K::View}); });
    h.frame();
    EXPECT_EQ(h.marks, 3);
}

// Dropped files are only sent with FileTransfer granted. A relative path or an empty string is
// left out, so of three drops only the absolute path goes.
TEST(CustomerWindowFrames, DroppedFilesGoOnlyWithFileTransferAndAnAbsolutePath) {
    Harness h;
    h.frame({}, false, {"/tmp/a.txt"});
    EXPECT_TRUE(h.sent().empty());
    h.shared->modify([](UiState& s) {
        s = asking({});
        s.granted_consents = {K::FileTransfer};
    });
    h.frame({}, false, {"/tmp/a.txt", "relative.txt", ""});
    EXPECT_THAT(h.sent(), ElementsAre(SessionCommand{SessionCommand::SendFile{"/tmp/a.txt"}}));
}

// Seven digits send nothing on the connect button. Eight digits send the code as a number and also
// set joined in the shared state.
TEST(CustomerWindowFrames, ACompleteCodeIsSentByTheButtonAndSetsJoined) {
    Harness h;
    h.window.code_text = "1234567";
    h.frame();
    h.click(ImVec2(240, 262));
    EXPECT_TRUE(h.sent().empty());
    h.window.code_text = "12345678";
    h.frame();
    h.click(ImVec2(240, 262));
    EXPECT_THAT(h.sent(), ElementsAre(SessionCommand{SessionCommand::Code{12345678}}));
    EXPECT_TRUE(h.shared->snapshot().joined);
}

// ---------------------------------------------------------------------------
// The window's modes: what the native window is asked, frame by frame.

UiState sharing(std::vector<K> granted = {K::View}) {
    // A named session with the given consents, View by default, which is enough for the strip.
    auto s = with(WindowState::InSession{});
    s.operator_name = "Anna";
    s.granted_consents = std::move(granted);
    return s;
}

// The large window's title call as FakeNative records it, built from the program's version.
const std::string kTitle = "title Quarvell fjärrhjälp " + std::string(main::kProgramVersion);
// In the 460×96 strip (see the screenshots).
const ImVec2 kStripSwitch{293, 28};
// Strip controls, all on the strip's first row except the change button on the second.
const ImVec2 kStripCancel{375, 28};
const ImVec2 kStripMinimise{432, 28};
const ImVec2 kStripChange{432, 63};

// Each step changes the state, runs two frames and compares every native call of both frames. A
// step must therefore ask for each change once and not repeat it on the next frame.
TEST(CustomerWindowModes, StripWhileSharingLargeForAQuestionOrAnOffer) {
    using V = std::vector<std::string>;
    struct Step {
        const char* what;
        std::function<void(UiState&)> change;
        V calls;
        std::pair<int, int> size;
    };
    const std::vector<Step> steps = {
        {"the code entry stays large", [](UiState&) {}, {"normal"}, kLargeSize},
        {"View granted: the strip, on top", [](UiState& s) { s = sharing(); }, {"size 460x96", "on top"}, kStripSize},
        {"a file offer: larger, on top, attention",
         [](UiState& s) {
             s.file_offer = FileOffer{"a.txt", 3};
         },
         {"size 520x480", "on top", "attention"},
         kOfferSize},
        {"answered: back to the strip",
         [](UiState& s) { s.file_offer.reset(); },
         {"size 460x96", "on top", "attention reset"},
         kStripSize},
        {"a question: large, attention",
         [](UiState& s) {
             s.pending_consents = {{consent_question(K::Control), K::Control}};
         },
         {"size 480x460", "on top", "attention"},
         kLargeSize},
        {"answered",
         [](UiState& s) { s.pending_consents.clear(); },
         {"size 460x96", "on top", "attention reset"},
         kStripSize},
        {"View taken back: large and normal",
         [](UiState& s) { s.granted_consents.clear(); },
         {"size 480x460", "normal"},
         kLargeSize},
        {"the session ends", [](UiState& s) { s.window_state.kind = WindowState::Ended{"slut"}; }, {}, kLargeSize},
    };
    // One harness for all steps, so each step starts from the state and size the previous one
    // left.
    Harness h;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        h.shared->modify(step.change);
        h.frame();
        h.frame();
        EXPECT_EQ(h.native.take(), step.calls);
        EXPECT_EQ(h.native.size, step.size);
    }
}

// viewport_open is checked after one frame. A presenting flag outside InSession, whether left over
// or during a reconnect, must not open the view.
TEST(CustomerWindowModes, TheViewWindowIsWantedOnlyWhileTheTechnicianPresentsInASession) {
    struct Case {
        const char* name;
        WindowState::Kind screen;
        bool presenting;
        bool wanted;
    };
    const Case cases[] = {
        {"presenting in a session", WindowState::InSession{}, true, true},
        {"in a session, not presenting", WindowState::InSession{}, false, false},
        {"a presentation flag left from an ended session", WindowState::Ended{"Klart."}, true, false},
        {"a presentation flag while reconnecting", WindowState::Connecting{}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.shared->modify([&](UiState& s) {
            s = sharing();
            s.window_state.kind = c.screen;
            s.presenting = c.presenting;
        });
        h.frame();
        EXPECT_EQ(h.window.viewport_open, c.wanted);
    }
}

// The frame that finds the window minimised restores and focuses it and does not open the view.
// The view opens on the next frame.
TEST(CustomerWindowModes, AMinimisedWindowComesBackBeforeTheViewOpens) {
    Harness h;
    h.shared->modify([](UiState& s) { s = sharing(); });
    h.frame();
    h.native.is_minimised = true;
    h.native.take();
    h.shared->modify([](UiState& s) { s.presenting = true; });
    h.frame();
    EXPECT_FALSE(h.window.viewport_open) << "nothing opens in the frame that restores";
    const auto calls = h.native.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "unminimise"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "focus"), calls.end());
    h.frame();
    EXPECT_TRUE(h.window.viewport_open);
    // Open already: minimising the customer window leaves the view alone.
    h.native.is_minimised = true;
    h.frame();
    EXPECT_TRUE(h.window.viewport_open);
}

// screen_title adds a possessive "s" to the name and falls back to a generic phrase for a blank
// one. The view window's title puts "Du ser" before that and the product name after it.
TEST(CustomerWindowTexts, TheViewsScreenTitle) {
    EXPECT_EQ(screen_title("Anna"), "Annas skärm");
    EXPECT_EQ(screen_title("  "), "teknikerns skärm");
    EXPECT_EQ(view_window_attributes(screen_title("Anna")).title, "Du ser Annas skärm -- Quarvell fjärrhjälp");
    EXPECT_EQ(view_window_attributes(screen_title("")).title, "Du ser teknikerns skärm -- Quarvell fjärrhjälp");
}

// Minimising from the strip also changes the title. After that, five quiet frames ask nothing. A
// question then brings the window back large, focused, on top and asking for attention, with the
// normal title and two log lines.
TEST(CustomerWindowModes, AQuestionBringsBackTheStripTheCustomerMinimised) {
    ravlon_grund::log::Capture capture;
    Harness h;
    h.shared->modify([](UiState& s) { s = sharing(); });
    h.frame();
    h.frame();
    h.native.take();
    h.click(kStripMinimise);
    EXPECT_EQ(h.native.take(),
              (std::vector<std::string>{"title Anna ser din skärm -- Quarvell fjärrhjälp", "minimise"}));
    EXPECT_EQ(h.window.strip_minimised, 2);
    // Minimised, nothing needs the customer: nothing happens.
    for (int i = 0; i < 5; ++i) h.frame();
    EXPECT_TRUE(h.native.take().empty());
    h.shared->modify([](UiState& s) { s.pending_consents = {{consent_question(K::Control), K::Control}}; });
    h.frame();
    EXPECT_EQ(h.native.take(),
              (std::vector<std::string>{"size 480x460", "unminimise", "focus", "on top", "attention", kTitle}));
    EXPECT_EQ(h.window.strip_minimised, 0);
    // The log's field "varfor" carries the reason the window was brought back.
    EXPECT_EQ(capture.find("remsan är framme igen").size(), 1u);
    ASSERT_EQ(capture.find("tar fram det minimerade fönstret").size(), 1u);
    EXPECT_EQ(capture.find("tar fram det minimerade fönstret")[0].get("varfor"), "fönstret byter till en stor vy");
}

// When the customer restores the strip from the task bar, only the title is put back: no resize,
// no focus.
TEST(CustomerWindowModes, TheCustomerBringingTheStripBackRestoresItsTitle) {
    Harness h;
    h.shared->modify([](UiState& s) { s = sharing(); });
    h.frame();
    h.click(kStripMinimise);
    h.native.take();
    h.native.is_minimised = false;  // brought back from the task bar
    h.frame();
    EXPECT_EQ(h.native.take(), std::vector<std::string>{kTitle});
    EXPECT_EQ(h.window.strip_minimised, 0);
}

// A window that never takes its size is asked again. While minimised the requests are held, so 40
// frames give one request. After that, 200 frames give the first request plus ten retries, and
// there is a single warning with the wished and the actual size.
TEST(CustomerWindowModes, AWindowThatKeepsItsSizeGetsTenRetriesAndOneWarning) {
    ravlon_grund::log::Capture capture;
    Harness h;
    h.native.obeys = false;
    h.shared->modify([](UiState& s) { s = sharing(); });
    // Minimised, the retries wait without being used up.
    h.native.is_minimised = true;
    for (int i = 0; i < 40; ++i) h.frame();
    EXPECT_EQ(std::count(h.native.calls.begin(), h.native.calls.end(), "size 460x96"), 1);
    h.native.is_minimised = false;
    for (int i = 0; i < 200; ++i) h.frame();
    EXPECT_EQ(std::count(h.native.calls.begin(), h.native.calls.end(), "size 460x96"), 11);
    const auto warns = capture.find("fönstret fick inte sin storlek");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].get("onskad"), "460x96");
    EXPECT_EQ(warns[0].get("faktisk"), "480x460");
}

// A press on the large window's title bar or on empty strip area, then movement, starts one native
// drag. A press on a button that then moves away starts none.
TEST(CustomerWindowModes, DraggingTheTitleBarOrTheStripMovesTheWindow) {
    for (bool strip : {false, true}) {
        Harness h;
        if (strip) h.shared->modify([](UiState& s) { s = sharing(); });
        h.frame();
        h.frame();
        h.native.take();
        const ImVec2 from = strip ? ImVec2(150, 80) : ImVec2(200, 28);
        h.frame(from, false);
        h.frame(from, true);
        h.frame(ImVec2(from.x + 20, from.y + 5), true);
        h.frame(ImVec2(from.x + 40, from.y + 5), true);
        h.frame(ImVec2(from.x + 40, from.y + 5), false);
        EXPECT_EQ(h.native.take(), std::vector<std::string>{"drag"}) << strip;
        // A press on a control is no drag.
        h.frame(strip ? kStripSwitch : kCloseButton, false);
        h.frame(strip ? kStripSwitch : kCloseButton, true);
        h.frame(ImVec2(100, 40), true);
        h.frame(ImVec2(100, 40), false);
        auto calls = h.native.take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "drag"), 0) << strip;
    }
}

// ---------------------------------------------------------------------------
// The switch-technician dialog and the customer's own list of consents.

const ImVec2 kSwitchChoose{157, 265};
// Choose and cancel in the switch dialog, with no error box above them.
const ImVec2 kSwitchCancel{322, 265};

// Each case opens the dialog from the strip and checks that the window is large and blocks the
// technician's input. A seven-digit code sends nothing; the eight-digit one sends a switch. The
// case's session then acts, and the dialog's fate is checked.
TEST(CustomerWindowDialogs, SwitchingTechnician) {
    struct Case {
        const char* what;
        // What the session does after the code was sent; none: nothing.
        std::function<void(Harness&)> session;
        bool open_after;
        std::string code_after;
    };
    const std::vector<Case> cases = {
        {"the switch succeeds: closed and emptied",
         [](Harness& h) {
             h.shared->modify([](UiState& s) { s.switching_technician = true; });
             h.frame();
             h.shared->modify([](UiState& s) { s.switching_technician = false; });
         },
         false, ""},
        {"the switch fails: open with the error and the code",
         [](Harness& h) {
             h.shared->modify([](UiState& s) { s.switching_technician = true; });
             h.frame();
             h.shared->modify([](UiState& s) {
                 s.switching_technician = false;
                 s.switch_error = "fel kod";
             });
         },
         true, "87654321"},
        {"never taken up: busy for 20 s, then the dialog is usable again",
         [](Harness& h) {
             // The next frame is 16 ms on: exactly 20 s after the request.
             h.now = *h.window.switch_requested_at + std::chrono::seconds(20) - std::chrono::milliseconds(16);
             // Lands exactly 20 s after the request, which the window still counts as waiting. The
             // two frames after the case run past 20 s and clear the request.
             h.frame();
             EXPECT_TRUE(h.window.switch_requested_at.has_value()) << "20 s exactly still waits";
         },
         true, "87654321"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.shared->modify([](UiState& s) { s = sharing(); });
        h.frame();
        h.click(kStripSwitch);
        h.frame();
        EXPECT_TRUE(h.window.switch_dialog_open);
        EXPECT_FALSE(h.window.compact);
        // While the dialog is open the technician's input cannot reach the window.
        EXPECT_EQ(h.protection.back(), (std::pair<bool, std::optional<std::pair<int, int>>>{false, std::nullopt}));
        h.window.switch_code_text = "8765432";
        h.click(kSwitchChoose);
        EXPECT_TRUE(h.sent().empty()) << "seven digits";
        h.window.switch_code_text = "87654321";
        h.click(kSwitchChoose);
        EXPECT_THAT(h.sent(), ElementsAre(SessionCommand{SessionCommand::SwitchTechnician{87654321}}));
        c.session(h);
        h.frame();
        h.frame();
        // Success closes the dialog and empties the code. Failure, or no answer within the wait,
        // keeps the code for another try.
        EXPECT_EQ(h.window.switch_dialog_open, c.open_after);
        EXPECT_EQ(h.window.switch_code_text, c.code_after);
        EXPECT_FALSE(h.window.switch_requested_at.has_value());
    }
}

// Cancel closes the dialog, clears the switch error in the shared state and sends nothing. One
// more frame brings the strip back.
TEST(CustomerWindowDialogs, CancellingTheSwitchClosesItAndClearsTheError) {
    Harness h;
    h.shared->modify([](UiState& s) { s = sharing(); });
    h.frame();
    h.click(kStripSwitch);
    h.shared->modify([](UiState& s) { s.switch_error = "fel kod"; });
    h.frame();
    // The error box pushes the buttons down.
    h.click(ImVec2(kSwitchCancel.x, kSwitchCancel.y + 24));
    h.frame();
    EXPECT_FALSE(h.window.switch_dialog_open);
    EXPECT_FALSE(h.shared->snapshot().switch_error.has_value());
    EXPECT_TRUE(h.sent().empty());
    h.frame();
    EXPECT_TRUE(h.window.compact);
}

// The change button opens the consent list in the large window. Clicking a row takes that consent
// back once, even on a double click.
TEST(CustomerWindowDialogs, AConsentIsTakenBackOnceFromTheStripsList) {
    Harness h;
    h.shared->modify([](UiState& s) { s = sharing({K::View, K::Control, K::Clipboard}); });
    h.frame();
    h.click(kStripChange);
    h.frame();
    h.frame();
    ASSERT_TRUE(h.window.permissions_open);
    EXPECT_EQ(h.native.size, kLargeSize);
    // The second line is Control ("Styra"); a double click sends one answer.
    const ImVec2 second{369, 231};
    h.click(second);
    h.click(second);
    EXPECT_THAT(h.sent(), ElementsAre(SessionCommand{SessionCommand::ConsentAnswer{K::Control, false}}));
    // The session removes it; the list closes with "Klar" and the strip comes back.
    h.shared->modify([](UiState& s) { s.granted_consents = {K::View, K::Clipboard}; });
    h.frame();
    // Where "Klar" lies in the shorter list once Control is gone.
    h.click(ImVec2(240, 298));
    h.frame();
    h.frame();
    EXPECT_FALSE(h.window.permissions_open);
    EXPECT_TRUE(h.window.compact);
}

// A question that arrives while the list is open is shown and answered first. After the answer the
// list is still open.
TEST(CustomerWindowDialogs, AQuestionAskedWhileTheListIsOpenIsAnsweredFirst) {
    Harness h;
    h.shared->modify([](UiState& s) { s = sharing({K::View}); });
    h.frame();
    h.click(kStripChange);
    h.frame();
    ASSERT_TRUE(h.window.permissions_open);
    h.shared->modify([](UiState& s) { s.pending_consents = {{consent_question(K::Control), K::Control}}; });
    h.frame();
    h.click(kAllow);
    EXPECT_THAT(h.sent(), ElementsAre(SessionCommand{SessionCommand::ConsentAnswer{K::Control, true}}));
    EXPECT_TRUE(h.window.permissions_open) << "the list comes back after the answer";
}

// A row opens only if the file task reported a path for it. The second row has none. A second
// click soon after the first opens nothing; three seconds on, the same row opens again.
TEST(CustomerWindowDialogs, OnlyAFileTheFileTaskReportedIsOpenedOncePerClick) {
    Harness h;
    std::vector<std::filesystem::path> opened;
    h.window.open_file = [&](const std::filesystem::path& p) {
        opened.push_back(p);
        return true;
    };
    h.shared->modify([](UiState& s) {
        s = sharing({K::FileTransfer});
        s.received_files = {"a.pdf", "b.txt"};
        s.received_paths = {"/hem/a.pdf"};  // b.txt has no path the task reported
    });
    h.frame();
    // The rows, newest last, under "Mottagna filer:".
    const ImVec2 first{432, 378}, second{432, 414};
    h.click(first);
    h.click(first);
    h.click(second);
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{"/hem/a.pdf"});
    h.now += std::chrono::seconds(3);
    h.click(first);
    EXPECT_EQ(opened.size(), 2u);
}

// The download button hands the address to open_download. A click on the text above it does
// nothing.
TEST(CustomerWindowDialogs, TheTooOldScreenOpensTheDownloadAddressOnAClick) {
    Harness h;
    std::vector<std::string> opened;
    h.window.download_address = "https://nedladdning.test/uppdatering/ravlon.exe";
    h.window.open_download = [&](const std::string& address) { opened.push_back(address); };
    h.shared->show_connect_error("för gammal", true);
    h.frame();
    h.click(ImVec2(240, 280));  // "Ladda ner RAVLON"
    EXPECT_EQ(opened, std::vector<std::string>{"https://nedladdning.test/uppdatering/ravlon.exe"});
    h.click(ImVec2(240, 200));  // the text above it
    EXPECT_EQ(opened.size(), 1u);
}

TEST(CustomerWindowDialogs, TheSystemOpenerHandsThePathToXdgOpenAsOneArgument) {
    ravlon_grund::testing::TempDir dir("ravlon-oppna");
    const auto out = dir / "argv";
    {
        std::ofstream stub(dir / "xdg-open");
        // The stub writes each argument on its own line to a temporary file, then renames it. The
        // reader sees the file only once it is complete.
        stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << out.string() << ".tmp\"\nmv \""
             << out.string() << ".tmp\" \"" << out.string() << "\"\n";
    }
    // Makes the stub executable for its owner, or PATH lookup would skip it.
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    // A name a shell would split and run.
    const auto file = dir / "rapport; touch pwned $(id).pdf";
    std::ofstream(file) << "x";
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    // The stub's folder goes first on PATH so it is found before any real xdg-open. The old PATH
    // is put back right after the two calls.
    setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
    const auto open = system_file_opener();
    // A path that does not exist is refused without running the opener.
    EXPECT_FALSE(open(dir / "saknas.pdf")) << "only a file that is there";
    EXPECT_TRUE(open(file));
    setenv("PATH", saved.c_str(), 1);
    // The stub runs on its own; its answer is waited for here, not in the window.
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    EXPECT_EQ(args, std::vector<std::string>{file.string()});
    // A shell that split the name would have run the touch command and created this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// In a process of its own: 7 when the window goes on without its waker.
[[noreturn]] void start_a_waker_without_room() {
    // Runs in the death test's child process. The exit code reports whether the waker claimed to
    // run while threads could not be started.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    bool running = true;
    {
        // For as long as this object lives, no new thread can start.
        ravlon_grund::testing::NoRoomForThreads no_room;
        WindowWaker waker(alive);
        running = waker.running();
    }
    // _Exit ends the child at once, without destructors or atexit handlers. Only the exit code, 7
    // or 2, reaches the parent.
    std::_Exit(running ? 2 : 7);
}

// A waker whose thread cannot start must report not running rather than fail. The child must exit
// with 7.
TEST(CustomerWindowWaker, AWakerThatCannotStartIsLeftOut) {
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer, starting a thread needs room the test takes away, so the run is
    // skipped.
    GTEST_SKIP() << "the address sanitizer needs room of its own for a thread";
#endif
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_a_waker_without_room(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace ravlon_guest::ui
