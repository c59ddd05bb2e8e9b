// The window pipes' messages: hand-written bytes both ways (a field or
// variant out of order fails here even when a round trip would not), the
// rejects, both sides' mapping, and the 1 MiB ceiling on a real pipe.

#include "fonster/fonsterror.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_proto/ror.hpp"

namespace ravlon_guest::fonsterror {
namespace {

namespace rlog = ravlon_grund::log;
namespace rorram = ravlon_plattform::rorram;
using proto::Bytes;
using proto::CodecReason;
using K = ConsentKind;
using namespace std::chrono_literals;

// Copies the string's bytes unchanged, so UTF-8 text such as "Åsa" appears as its raw bytes.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins the pieces in order so each expected byte group can be written next to the field it stands
// for.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Golden bytes pin the field order, so two fields swapped in both encoder and decoder still fail
// here. An empty snapshot encodes to 19 zero bytes. The full snapshot sets one field per expected
// byte group, so a change in any field's layout moves bytes.
TEST(Snapshot, GoldenBytes) {
    Ogonblicksbild full;
    full.operator_name = "Åsa";
    full.organization = "Q";
    full.case_reference = "A1";
    // The duplicate must survive the round trip, so pending kinds travel as a list and are not
    // deduplicated.
    full.pending_kinds = {K::Control, K::Control};
    full.granted_consents = {K::View, K::FileTransfer};
    full.file_offer = ui::FileOffer{"f.txt", 300};
    full.received_files = {"a"};
    full.transfer = ui::TransferProgress{"b", 1000, 200, 1};
    full.elevated = true;
    full.view_paused = true;
    full.presentation_control = true;
    full.switch_error = "fel";
    full.reconnect_seconds = 120;
    full.log_session_ids = {"7"};
    full.file_failures = {"x"};
    struct Case {
        Ogonblicksbild snapshot;
        Bytes bytes;
    } cases[] = {
        {Ogonblicksbild{}, Bytes(19, 0)},
        {full, cat({{4, 0xC3, 0x85, 's', 'a'},
                    {1, 'Q'},
                    {1, 2, 'A', '1'},
                    {2, 1, 1},
                    {2, 0, 3},
                    {1, 5},
                    text("f.txt"),
                    {0xAC, 0x02},
                    {1, 1, 'a'},
                    {1, 1, 'b', 0xE8, 0x07, 0xC8, 0x01, 1},
                    {1, 0, 1, 0, 1, 0},
                    {1, 3, 'f', 'e', 'l'},
                    {1, 120},
                    {0},
                    {1, 1, '7'},
                    {1, 1, 'x'}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.snapshot), c.bytes) << debug_form(c.snapshot);
        EXPECT_EQ(decode_ogonblicksbild(c.bytes), c.snapshot) << debug_form(c.snapshot);
    }
}

// The first byte of each message is its variant index, 0 through 8 in the order of the cases. A
// payload, if any, follows the index byte.
TEST(WindowMessage, GoldenBytes) {
    using namespace fonster;
    struct Case {
        FonsterMeddelande message;
        Bytes bytes;
    } cases[] = {
        {ConsentAnswer{K::Clipboard, true}, {0, 2, 1}},
        {FileAnswer{true}, {1, 1}},
        {SendFile{"/h/a b"}, cat({{2, 6}, text("/h/a b")})},
        {Cancel{}, {3}},
        {ViewClosed{}, {4}},
        {ViewInput{proto::input::Key{proto::KeyEvent{0x1E, false, true}}}, {5, 3, 0x1E, 0, 1}},
        {RequestKeyframe{}, {6}},
        {ViewDelay{300}, {7, 0xAC, 0x02}},
        {SwitchTechnician{TechnicianCode{proto::SessionCode{12345}}}, cat({{8, 8}, text("00012345")})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.message), c.bytes) << debug_form(c.message);
        EXPECT_EQ(decode_fonster_meddelande(c.bytes), c.message) << debug_form(c.message);
    }
}

// Picture messages use indices 0 through 3 the same way.
TEST(PictureMessage, GoldenBytes) {
    using namespace bild;
    proto::TileFrame frame{1, 2, 3, true, 4, 5, {}};
    struct Case {
        BildMeddelande message;
        Bytes bytes;
    } cases[] = {
        {TileFrame{frame}, {0, 1, 2, 3, 1, 4, 5, 0}},
        {Cursor{proto::cursor::Hidden{}}, {1, 2}},
        {ViewReset{}, {2}},
        {VideoFrame{{1, 2, 3}, 90000, 65535}, {3, 3, 1, 2, 3, 0x90, 0xBF, 0x05, 0xFF, 0xFF, 0x03}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.message), c.bytes) << debug_form(c.message);
        EXPECT_EQ(decode_bild_meddelande(c.bytes), c.message) << debug_form(c.message);
    }
    // The tile frame keeps its data-channel layout.
    Bytes channel;
    proto::encode_tile_frame(frame, channel);
    const Bytes piped = encode(BildMeddelande{TileFrame{frame}});
    EXPECT_EQ(Bytes(piped.begin() + 1, piped.end()), channel);
}

// Each case wraps one decoder call. The result is the decode error's reason, or nullopt if
// decoding unexpectedly succeeds, so a success also fails the comparison.
TEST(Codec, Rejects) {
    struct Case {
        std::string what;
        std::function<std::optional<CodecReason>()> decode;
        CodecReason reason;
    };
    auto window = [](Bytes b) {
        // The bytes are captured by value because the returned lambda outlives the argument and
        // runs later in the loop.
        return [b] {
            auto r = decode_fonster_meddelande(b);
            return r ? std::nullopt : std::optional(r.error().reason);
        };
    };
    auto picture = [](Bytes b) {
        return [b] {
            auto r = decode_bild_meddelande(b);
            return r ? std::nullopt : std::optional(r.error().reason);
        };
    };
    auto view = [](Bytes b) {
        return [b] {
            auto r = decode_ogonblicksbild(b);
            return r ? std::nullopt : std::optional(r.error().reason);
        };
    };
    // Eighteen zeros plus the inserted kind byte give 19 bytes, the length of an empty snapshot.
    // Only the unknown kind, and not a short body, can then cause the rejection.
    Bytes bad_kind(18, 0);
    bad_kind[3] = 1;                           // one pending kind ...
    bad_kind.insert(bad_kind.begin() + 4, 6);  // ... past the last
    const Case cases[] = {
        {"a window message index past the last", window({9}), CodecReason::Rejected},
        {"a code of seven digits", window(cat({{8, 7}, text("0001234")})), CodecReason::Rejected},
        {"a code with a letter", window(cat({{8, 8}, text("0001234x")})), CodecReason::Rejected},
        {"a consent kind past the last", window({0, 6, 1}), CodecReason::Rejected},
        {"a boolean of 2", window({1, 2}), CodecReason::BadBool},
        {"a picture message index past the last", picture({4}), CodecReason::Rejected},
        {"a dropped count above 16 bits", picture({3, 0, 0, 0xFF, 0xFF, 0x04}), CodecReason::BadVarint},
        {"video data longer than the body", picture({3, 5, 1, 2}), CodecReason::UnexpectedEnd},
        {"a snapshot cut short", view(Bytes(17, 0)), CodecReason::UnexpectedEnd},
        {"a snapshot with an unknown consent kind", view(bad_kind), CodecReason::Rejected},
    };
    for (const auto& c : cases) EXPECT_EQ(c.decode(), c.reason) << c.what;
}

// The switch code shows only as its length, and the key event's scan code 0x1E (decimal 30) must
// not appear anywhere. Video data shows only as a byte count.
TEST(Codec, DebugFormsHideTheCodeAndTheKeys) {
    using namespace fonster;
    EXPECT_EQ(debug_form(FonsterMeddelande{SwitchTechnician{TechnicianCode{proto::SessionCode{12345678}}}}),
              "SwitchTechnician(<dold, 8 byte>)");
    const auto key = debug_form(FonsterMeddelande{ViewInput{proto::input::Key{proto::KeyEvent{0x1E, false, true}}}});
    EXPECT_EQ(key.find("30"), std::string::npos) << key;
    EXPECT_EQ(debug_form(BildMeddelande{bild::VideoFrame{{1, 2, 3}, 9, 0}}),
              "VideoFrame { data: <3 byte>, rtp_timestamp: 9, dropped: 0 }");
}

// ---------------------------------------------------------------------------

const Instant kNow = Instant{} + 1000h;

// The snapshot carries just the end text, so a failed and an ended window encode to identical
// bytes.
TEST(Mapping, FailedAndEndedAreTheSameOnTheWire) {
    ui::UiState failed, ended;
    failed.window_state = ui::WindowState{ui::WindowState::Failed{"x"}};
    ended.window_state = ui::WindowState{ui::WindowState::Ended{"x"}};
    EXPECT_EQ(encode(snapshot_of(failed, kNow, {})), encode(snapshot_of(ended, kNow, {})));
    EXPECT_EQ(snapshot_of(ended, kNow, {}).end_message, "x");
}

// No deadline gives no seconds, a deadline at or before now gives 0, and 120.5 s ahead gives 120,
// so part-seconds are dropped.
TEST(Mapping, ReconnectSeconds) {
    struct Case {
        std::optional<Instant> deadline;
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {kNow - 5s, 0},
        {kNow, 0},
        {kNow + 120500ms, 120},
    };
    for (const auto& c : cases) {
        ui::UiState s;
        s.reconnect_deadline = c.deadline;
        EXPECT_EQ(snapshot_of(s, kNow, {}).reconnect_seconds, c.seconds);
    }
}

TEST(Mapping, TheWindowRebuildsQuestionsAndScreen) {
    ui::UiState agent;
    agent.operator_name = "Åsa";
    // Only the kinds of pending questions cross the pipe; the window rebuilds each question's text
    // with ui::consent_question.
    agent.pending_consents = {{"fråga 1", K::Control}, {"fråga 2", K::Control}};
    agent.granted_consents = {K::View};
    agent.file_offer = ui::FileOffer{"f.txt", 3};
    agent.transfer = ui::TransferProgress{"g", 10, 5, 1};
    agent.window_state = ui::WindowState{ui::WindowState::InSession{}};
    const auto snap = snapshot_of(agent, kNow, {"7"});
    EXPECT_EQ(snap.pending_kinds, (std::vector<K>{K::Control, K::Control}));
    EXPECT_EQ(snap.log_session_ids, std::vector<std::string>{"7"});

    ui::UiState window;
    window.pending_consents = {{"gammal", K::View}};
    // Applying replaces the window's own pending list outright, which is why the old "gammal"
    // question is gone and two remain.
    apply_snapshot(snap, window, kNow);
    ASSERT_EQ(window.pending_consents.size(), 2u);
    for (const auto& q : window.pending_consents)
        EXPECT_EQ(q, (ui::PendingConsent{ui::consent_question(K::Control), K::Control}));
    EXPECT_EQ(window.operator_name, "Åsa");
    EXPECT_EQ(window.granted_consents, agent.granted_consents);
    EXPECT_EQ(window.file_offer, agent.file_offer);
    EXPECT_EQ(window.transfer, agent.transfer);

    // Screen choice in priority order: an end text gives Ended; otherwise reconnect seconds give
    // Connecting; otherwise switching with no operator name gives Connecting; otherwise InSession.
    // The deadline is set to now plus the seconds even when the end text wins. With no seconds,
    // the preset deadline of an hour ago is cleared.
    struct Case {
        std::string what;
        std::optional<std::string> end;
        std::optional<std::uint64_t> seconds;
        bool switching;
        std::string operator_name;
        ui::WindowState::Kind screen;
        std::optional<Instant> deadline;
    } cases[] = {
        {"an end text comes first", "slut", 120, true, "", ui::WindowState::Ended{"slut"}, kNow + 120s},
        {"then the reconnect time", std::nullopt, 120, false, "Åsa", ui::WindowState::Connecting{}, kNow + 120s},
        {"a passed deadline still reconnects", std::nullopt, 0, false, "Åsa", ui::WindowState::Connecting{}, kNow},
        {"switching with no technician yet", std::nullopt, std::nullopt, true, "", ui::WindowState::Connecting{},
         std::nullopt},
        {"switching while the old one is named", std::nullopt, std::nullopt, true, "Åsa", ui::WindowState::InSession{},
         std::nullopt},
        {"otherwise in session", std::nullopt, std::nullopt, false, "", ui::WindowState::InSession{}, std::nullopt},
    };
    for (const auto& c : cases) {
        Ogonblicksbild b;
        b.end_message = c.end;
        b.reconnect_seconds = c.seconds;
        b.switching_technician = c.switching;
        b.operator_name = c.operator_name;
        ui::UiState s;
        s.reconnect_deadline = kNow - 1h;
        apply_snapshot(b, s, kNow);
        EXPECT_EQ(s.window_state.kind, c.screen) << c.what;
        EXPECT_EQ(s.reconnect_deadline, c.deadline) << c.what;
    }
}

// Every mirrored field gets a non-default value. After snapshot, encode, decode and apply, the
// window's mirrored part must equal the agent's, so any field the pipe drops or alters fails here.
TEST(Mapping, EveryShownFieldCrossesThePipeAsItIs) {
    ui::UiState agent;
    // Assigning through a reference to the base lets the designated initializer set only the
    // mirrored fields of the agent state.
    ui::MirroredState& shown = agent;
    shown = ui::MirroredState{
        .operator_name = "Åsa",
        .organization = "Q",
        .case_reference = "A1",
        .granted_consents = {K::View, K::Clipboard},
        .file_offer = ui::FileOffer{"f.txt", 3},
        .received_files = {"a", "b"},
        .file_failures = {"x"},
        .transfer = ui::TransferProgress{"g", 10, 5, 1},
        .elevated = true,
        .survives_restart = true,
        .view_paused = true,
        .presenting = true,
        .presentation_control = true,
        .switching_technician = true,
        .switch_error = "fel",
    };
    agent.window_state = ui::WindowState{ui::WindowState::InSession{}};
    const auto bytes = encode(snapshot_of(agent, kNow, {}));
    const auto back = decode_ogonblicksbild(bytes);
    ASSERT_TRUE(back);
    ui::UiState window;
    apply_snapshot(*back, window, kNow);
    EXPECT_EQ(static_cast<const ui::MirroredState&>(window), shown) << debug_form(*back);
}

// Each command's position in the array equals the variant index of its window message. Each
// command must also come back unchanged after a byte round trip.
TEST(Mapping, CommandsTravelAsTheMessagesOfTheirName) {
    using C = ui::SessionCommand;
    const C carried[] = {
        C{C::ConsentAnswer{K::FileTransfer, false}},
        C{C::FileAnswer{true}},
        C{C::SendFile{"/home/kund/a b.txt"}},
        C{C::Cancel{}},
        C{C::ViewClosed{}},
        C{C::ViewInput{proto::input::MouseMove{{0.25f, 0.5f}}}},
        C{C::RequestKeyframe{}},
        C{C::ViewDelay{42}},
        C{C::SwitchTechnician{12345}},
    };
    for (std::size_t i = 0; i < std::size(carried); ++i) {
        auto m = message_for(carried[i]);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->index(), i);
        auto back = decode_fonster_meddelande(encode(*m));
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(command_for(*back), carried[i]) << i;
    }
    // Code and Resume have no window message, so message_for yields nothing for them.
    EXPECT_EQ(message_for(C{C::Code{12345678}}), std::nullopt);
    EXPECT_EQ(message_for(C{C::Resume{}}), std::nullopt);
    // The agent reads the code with the session-code parser.
    auto m = decode_fonster_meddelande(cat({{8, 8}, text("00012345")}));
    ASSERT_TRUE(m);
    EXPECT_EQ(command_for(*m), C{C::SwitchTechnician{12345}});
}

// ---------------------------------------------------------------------------

TEST(PipeNames, BaseAndSuffixes) {
    // The base is a Windows named-pipe path ending in the number passed in; the three pipes differ
    // only by suffix.
    const auto base = main::window_pipe_base(4242);
    EXPECT_EQ(base, R"(\\.\pipe\ravlon-fonster-4242)");
    EXPECT_EQ(main::window_pipe_name(base), base + "-vy");
    EXPECT_EQ(main::message_pipe_name(base), base + "-msg");
    EXPECT_EQ(main::picture_pipe_name(base), base + "-bild");
}

// A frame of `length` whose body is a video frame filling it, written from a
// thread of its own; what the picture reader makes of it.
proto::ReaderEnd read_one(std::uint32_t length, int& frames) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    // The writer runs on its own thread so the reader drains the pipe meanwhile. Otherwise a
    // mebibyte frame, larger than a pipe's buffer, would block a single-threaded write.
    std::thread writer([&] {
        // Four-byte length prefix, least significant byte first.
        Bytes frame = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                       static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
        // Only the ceiling length gets a body. For one byte more, only the header is sent, so the
        // reader must stop on the length alone.
        if (length == proto::kWindowCeiling) {
            // 1 index + 3 length + data + 1 + 1 bytes.
            const auto body = encode(BildMeddelande{bild::VideoFrame{Bytes(length - 6, 7), 0, 0}});
            EXPECT_EQ(body.size(), length);
            frame.insert(frame.end(), body.begin(), body.end());
        }
        std::size_t done = 0;
        // Loops over partial writes and gives up on an error. Closing the write end then gives the
        // reader end-of-file.
        while (done < frame.size()) {
            const auto n = ::write(ends[1], frame.data() + done, frame.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    const auto end = rorram::read_frames<BildMeddelande>(ends[0], proto::Ror::Bild, "test", [&](BildMeddelande m) {
        frames += std::holds_alternative<bild::VideoFrame>(m) ? 1 : 0;
        return true;
    });
    writer.join();
    ::close(ends[0]);
    return end;
}

// The frame count is shared across both calls. It stays at 1, so the over-long frame delivers
// nothing, and exactly one warning carries its length.
TEST(PipeCeiling, OneMebibyteIsReadOneByteMoreStopsTheReader) {
    rlog::Capture capture;
    int frames = 0;
    EXPECT_EQ(read_one(1048576, frames), proto::ReaderEnd::Closed);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(read_one(1048577, frames), proto::ReaderEnd::TooLong);
    EXPECT_EQ(frames, 1);
    const auto warned = capture.find("orimlig bildlängd från agenten, slutar lyssna");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("n"), "1048577");
}

TEST(PipeCeiling, AWriterRefusesWhatTheReaderWouldStopAt) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // 1 index + 3 length + data + 1 + 1 bytes: one byte above the ceiling.
    const BildMeddelande too_big{bild::VideoFrame{Bytes(proto::kWindowCeiling - 5, 7), 0, 0}};
    EXPECT_EQ(encode(too_big).size(), proto::kWindowCeiling + 1);
    EXPECT_FALSE(rorram::write_message(ends[1], proto::Ror::Bild, too_big));
    ::close(ends[1]);
    std::uint8_t byte = 0;
    // A read of 0 after the write end is closed means the pipe holds no bytes: the refusal
    // happened before anything was written.
    EXPECT_EQ(::read(ends[0], &byte, 1), 0);  // nothing was written
    ::close(ends[0]);
}

}  // namespace
}  // namespace ravlon_guest::fonsterror
