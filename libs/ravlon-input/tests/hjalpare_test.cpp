/*
 * Tests the helper side of elevated input. read_and_inject reads length-prefixed frames from a
 * pipe and injects them through a filter, reporting how the read ended and which warnings it
 * logged. run_writer waits for a forked helper to connect to a named pipe and then forwards queued
 * events; it ends as never connected, helper gone or queue closed, and in each of those tests the
 * queue is closed afterwards. serve is the helper's own role. Real pipes and forked children are
 * used throughout.
 */
#include "ravlon_input/hjalpare.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/hjalparror.hpp"

namespace {

namespace hjalpare = ravlon_input::hjalpare;
namespace input = ravlon_input::input;
namespace proto = ravlon_proto::proto;
namespace in = proto::input;
using input::InputRecord;
using input::KeyRecord;
using input::MouseRecord;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ reader

proto::Bytes frame(const proto::Bytes& body, std::uint32_t announced) {
    // Puts the announced length first as four bytes, low byte first, then the body. The length may
    // differ from the body, which lets tests send oversized or cut-off frames: 4097 becomes 01 10
    // 00 00.
    proto::Bytes out(4 + body.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(announced >> (8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

proto::Bytes event_frame(const input::InputEvent& e, std::size_t padded_to = 0) {
    proto::Bytes body = proto::encode(e);
    // Bytes after the event are ignored by its decoder: a way to fill a frame.
    if (body.size() < padded_to) body.resize(padded_to, 0);
    // The announced length equals the padded body, so the frame is well formed.
    return frame(body, static_cast<std::uint32_t>(body.size()));
}

// Ctrl as a plain key going down. Its release is what every case expects after the end.
const input::InputEvent kCtrlDown = in::Key{{0x1D, false, true}};
const input::InputEvent kMove = in::MouseMove{{0, 0}};
// A left press at the origin, which injects as a move followed by a press.
const input::InputEvent kLeftDown = in::MouseButton{ravlon_proto::proto::PointerButton::Left, true, {0, 0}};

struct ReaderCase {
    const char* name;
    std::vector<proto::Bytes> frames;
    std::vector<InputRecord> expected;  // what was sent, the final release included
    proto::ReaderEnd end;
    const char* warning;  // "" when none
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// The record a move to 0,0 gives, which a press also starts with.
const MouseRecord kMoveRecord{0, 0, 0, 0xC001};
// Ctrl's release, which appears when the reader releases what is held.
const KeyRecord kCtrlUp{0x1D, 0x000A};

// A 4096-byte frame is accepted, but an announced 4097 stops reading before the move behind it and
// still releases the held Ctrl. An undecodable frame is skipped with a warning and reading goes
// on. At the end of the pipe, keys are released before buttons, and the button is released at 0,0.
const ReaderCase kReader[] = {
    {"a frame of 4096 bytes is read", {event_frame(kMove, 4096)}, {kMoveRecord}, proto::ReaderEnd::Closed, ""},
    {"4097 ends the helper after releasing",
     {event_frame(kCtrlDown), frame({}, 4097), event_frame(kMove)},
     {KeyRecord{0x1D, 0x0008}, kCtrlUp},
     proto::ReaderEnd::TooLong,
     "orimlig meddelandelängd, avslutar"},
    {"an undecodable frame is skipped",
     {frame({0x07}, 1), event_frame(kMove)},
     {kMoveRecord},
     proto::ReaderEnd::Closed,
     "kastade obegriplig indata"},
    {"the end of the pipe releases keys and buttons",
     {event_frame(kCtrlDown), event_frame(kLeftDown)},
     {KeyRecord{0x1D, 0x0008}, kMoveRecord, MouseRecord{0, 0, 0, 0xC003}, kCtrlUp, MouseRecord{0, 0, 0, 0x0004}},
     proto::ReaderEnd::Closed,
     ""},
    {"a pipe that ends inside a frame releases too",
     {event_frame(kCtrlDown), frame({0x03}, 9)},
     {KeyRecord{0x1D, 0x0008}, kCtrlUp},
     proto::ReaderEnd::Closed,
     ""},
};

class HelperReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(HelperReader, InjectsReleasesAndEndsAsTheFramesSay) {
    const auto& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ravlon_grund::OwnedFd read_end(fds[0]), write_end(fds[1]);
    for (const auto& f : c.frames)
        ASSERT_EQ(::write(write_end.get(), f.data(), f.size()), static_cast<ssize_t>(f.size()));
    // Closing the write end lets the reader hit the end of the pipe after the frames instead of
    // blocking.
    write_end.reset();

    std::vector<InputRecord> sent;
    input::InputFilter filter;
    // Collects every record and never fails, so only the frames decide the outcome.
    filter.send = [&](std::span<const InputRecord> r) -> input::InjectResult {
        sent.insert(sent.end(), r.begin(), r.end());
        return {};
    };
    ravlon_grund::log::Capture log;
    EXPECT_EQ(hjalpare::read_and_inject(read_end.get(), filter), c.end);
    EXPECT_EQ(sent, c.expected);
    std::vector<std::string> warnings;
    for (const auto& r : log.records())
        if (r.level == ravlon_grund::log::Level::Warn) warnings.push_back(r.message);
    // An empty warning means none may be logged. Otherwise exactly that one warning is expected,
    // under the elevated target.
    if (std::string(c.warning).empty()) {
        EXPECT_TRUE(warnings.empty());
    } else {
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        EXPECT_EQ(log.find(c.warning).at(0).target, "ravlon_guest::elevated");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HelperReader, ::testing::ValuesIn(kReader));

// Only the four length bytes are written and the write end stays open. The reader must therefore
// stop on the length alone, and it logs that length in the field n.
TEST(HelperReader, TheTooLongLengthIsLogged) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ravlon_grund::OwnedFd read_end(fds[0]), write_end(fds[1]);
    const auto f = frame({}, 4097);
    ASSERT_EQ(::write(write_end.get(), f.data(), f.size()), 4);
    input::InputFilter filter;
    filter.send = [](std::span<const InputRecord>) -> input::InjectResult { return {}; };
    ravlon_grund::log::Capture log;
    hjalpare::read_and_inject(read_end.get(), filter);
    EXPECT_EQ(log.find("orimlig meddelandelängd, avslutar").at(0).get("n"), "4097");
}

// ------------------------------------------------------------------ writer

std::string unique_pipe() {
    static std::atomic<int> n{0};
    // The process id plus a per-process counter keep each test's pipe name distinct.
    return R"(\\.\pipe\ravlon-input-wtest-)" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

using Child = ravlon_grund::testing::ForkedChild;

// The helper pauses forever, so only the 100 ms bound ends the wait. The wait must log once and
// leave the queue closed for the sender.
TEST(HelperWriter, AHelperThatNeverConnectsEndsTheWaitAndClosesTheQueue) {
    const auto name = unique_pipe();
    auto listener = ravlon_plattform::hjalparror::create(name);
    ASSERT_TRUE(listener);
    Child helper([] {
        for (;;) ::pause();
        // Never reached; it gives the lambda an int return type.
        return 0;
    });
    auto [sender, receiver] = ravlon_grund::unbounded_queue<input::InputEvent>();
    ravlon_grund::log::Capture log;
    EXPECT_EQ(hjalpare::run_writer(std::move(receiver), std::move(*listener), helper.pid(), 100ms),
              hjalpare::WriterEnd::NeverConnected);
    EXPECT_EQ(log.find("indatahjälparen anslöt aldrig").size(), 1u);
    // The input task sees the queue closed and injects locally again.
    EXPECT_FALSE(sender.send(kMove));
    EXPECT_TRUE(sender.is_closed());
}

TEST(HelperWriter, AHelperThatDiesBeforeConnectingEndsTheWait) {
    const auto name = unique_pipe();
    auto listener = ravlon_plattform::hjalparror::create(name);
    ASSERT_TRUE(listener);
    // The helper exits at once, and run_writer notices its exit through its pid.
    Child helper([] { return 1; });
    auto [sender, receiver] = ravlon_grund::unbounded_queue<input::InputEvent>();
    // The default bound of 30 s is not what ends this wait.
    EXPECT_EQ(hjalpare::run_writer(std::move(receiver), std::move(*listener), helper.pid()),
              hjalpare::WriterEnd::NeverConnected);
    EXPECT_TRUE(sender.is_closed());
}

TEST(HelperWriter, TheStartedHelperInjectsTheQueuedEventsInOrderAndReleasesAtTheEnd) {
    const auto name = unique_pipe();
    auto listener = ravlon_plattform::hjalparror::create(name);
    ASSERT_TRUE(listener);
    // The helper's whole run, with its records kept; it answers with the
    // scancodes of its key records, in order, as its exit code.
    Child helper([&] {
        int code = 0;
        input::InputFilter filter;
        filter.send = [&](std::span<const InputRecord> records) -> input::InjectResult {
            for (const auto& r : records)
                if (auto* k = std::get_if<KeyRecord>(&r)) code = code * 10 + k->scancode;
            return {};
        };
        return hjalpare::serve(name, std::move(filter)) ? code : 255;
    });
    auto [sender, receiver] = ravlon_grund::unbounded_queue<input::InputEvent>();
    // Queued before the helper connects: they wait and go once it has.
    ASSERT_TRUE(sender.send(in::Key{{1, false, true}}));
    ASSERT_TRUE(sender.send(in::Key{{2, false, true}}));
    ASSERT_TRUE(sender.send(in::Key{{2, false, false}}));
    sender.close();
    ravlon_grund::log::Capture log;
    EXPECT_EQ(hjalpare::run_writer(std::move(receiver), std::move(*listener), helper.pid()),
              hjalpare::WriterEnd::QueueClosed);
    EXPECT_EQ(log.find("indatahjälparen är ansluten, indata går nu förhöjt").size(), 1u);
    // 1, 2 and 2 as sent, then the release of 1 when the pipe ended.
    EXPECT_EQ(helper.wait(), 1221 % 256);
}

// No listener exists under this name, so connecting fails. The error names the pipe, the start is
// logged with the pipe in ror, and no end line follows.
TEST(HelperRole, APipeThatCannotBeOpenedFailsTheRole) {
    ravlon_grund::log::Capture log;
    const auto name = unique_pipe();
    auto r = hjalpare::serve(name, input::InputFilter{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("kunde inte ansluta till " + name + ": ")) << r.error().display();
    EXPECT_EQ(log.find("indatahjälparen startar").at(0).get("ror"), name);
    EXPECT_TRUE(log.find("indatahjälparen avslutas").empty());
}

TEST(HelperWriter, AHelperThatGoesAwayClosesTheQueue) {
    const auto name = unique_pipe();
    auto listener = ravlon_plattform::hjalparror::create(name);
    ASSERT_TRUE(listener);
    // The helper connects and then exits at once, closing its end.
    Child helper([&] { return ravlon_plattform::hjalparror::connect_to_parent(name) ? 0 : 1; });
    // Taken before the feeder reaps the helper, which forgets its id.
    const auto helper_pid = helper.pid();
    auto [sender, receiver] = ravlon_grund::unbounded_queue<input::InputEvent>();
    // After the helper is reaped, the feeder keeps sending until a send fails. That happens only
    // once run_writer has seen the helper gone and closed the queue.
    std::thread feeder([&sender, &helper] {
        helper.wait();  // its end of the pipe is closed from here on
        while (sender.send(kMove)) {
        }
    });
    ravlon_grund::log::Capture log;
    EXPECT_EQ(hjalpare::run_writer(std::move(receiver), std::move(*listener), helper_pid),
              hjalpare::WriterEnd::HelperGone);
    feeder.join();
    EXPECT_EQ(log.find("indatahjälparen försvann").size(), 1u);
    EXPECT_TRUE(sender.is_closed());
}

}  // namespace
