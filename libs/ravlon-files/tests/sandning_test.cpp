// Sending: a file is queued, a scripted technician receives it; and our own
// two halves against each other.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "prov.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_files::testing {
namespace {

using namespace proto::file;

// None sends no reply to the Offer at all.
enum class Answer { Accept, Reject, None };
// With Never, the receiver sends no Ack at all, not even in reply to a skipped chunk or a sender's
// Ack.
enum class Acks { EveryTenth, Never, BackwardsOnce };
enum class Verdict { Verified, Abort, Close };

// Each field is a deviation from a well-behaved technician. The defaults accept from zero, ack
// every tenth chunk and verify.
struct Behaviour {
    Answer answer = Answer::Accept;
    std::uint64_t resume_from = 0;
    Acks acks = Acks::EveryTenth;
    Verdict verdict = Verdict::Verified;
    bool offers_meanwhile = false;
    bool stale_ack = false;
    bool break_reads = false;
};

// Makes every later read of the sender's open file fail, as a failing disk would.
void break_reads_of(const fs::path& src) {
    // Descriptors are matched against the canonical path, because `/proc/self/fd` links resolve to
    // absolute paths.
    auto want = fs::canonical(src);
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (ec || target != want) continue;
        int fd = std::stoi(e.path().filename().string());
        // `dup2` puts a write-only descriptor of the same file under the same number, so the
        // sender's later reads on it fail while the number stays valid.
        int wronly = ::open(src.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(wronly, 0);
        ASSERT_GE(::dup2(wronly, fd), 0);
        ::close(wronly);
    }
}

// The technician's side of one file, as the behaviour says.
asio::awaitable<void> receiver(Rig& r, Behaviour b, fs::path src, std::vector<std::uint8_t>* got) {
    Peer& p = *r.peer;
    // The first message must be an Offer. `std::get` throws otherwise, and `Rig::run` rethrows
    // that as a test failure.
    auto first = co_await p.next();
    if (!first) co_return;
    auto offer = std::get<Offer>(*first);
    auto id = offer.transfer;
    // Done after the Offer has arrived and before any answer, so the sender's reads for chunk data
    // come afterwards.
    if (b.break_reads) break_reads_of(src);
    if (b.answer == Answer::Reject) p.send(Reject{id, proto::RejectReason::DeclinedByUser});
    if (b.answer == Answer::Accept) {
        p.send(Accept{id, b.resume_from});
        // A second offer with id 9 arrives while transfer 1 runs. The table expects "Reject 9
        // DeclinedByUser" for it.
        if (b.offers_meanwhile) p.send(Offer{{9}, "x", 1, {}});
        // The Ack carries an id of no running transfer but the full size, so it must not count as
        // progress for transfer 1.
        if (b.stale_ack) p.send(Ack{{99}, offer.size_bytes});
    }
    auto data = read_file(src);
    // The received bytes start as the prefix the peer claims to hold. A resume_from of 1001 on
    // 1000 bytes is clamped, pre-filling all 1000.
    got->assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(b.resume_from, data.size())));
    bool lied = false;
    for (;;) {
        auto m = co_await p.next();
        if (!m) break;
        if (auto* c = std::get_if<Chunk>(&*m)) {
            // A chunk that does not start at the end of what is held is dropped, and the current
            // position is acked so the sender can rewind.
            if (c->offset != got->size()) {
                if (b.acks != Acks::Never) p.send(Ack{id, got->size()});
                continue;
            }
            got->insert(got->end(), c->data.begin(), c->data.end());
            // Rounds up. If chunks are 14336 bytes, 143360 bytes make 10, so an Ack is due; so is
            // the last, partial chunk.
            std::uint64_t chunks = (got->size() + kChunkBytes - 1) / kChunkBytes;
            bool due = chunks % 10 == 0 || got->size() >= offer.size_bytes;
            // Once, at the twentieth chunk, the Ack claims only one chunk arrived. The chunks that
            // follow then miss the offset check and are re-acked until the sender rewinds.
            if (b.acks == Acks::BackwardsOnce && !lied && chunks == 20) {
                lied = true;
                p.send(Ack{id, kChunkBytes});
            } else if (due && b.acks != Acks::Never) {
                p.send(Ack{id, got->size()});
            }
        } else if (std::holds_alternative<Ack>(*m)) {
            // An Ack from the sender is answered with the current position. Under Never it goes
            // unanswered, which is how the stall cases run out.
            if (b.acks != Acks::Never) p.send(Ack{id, got->size()});
        } else if (std::holds_alternative<Complete>(*m)) {
            if (b.verdict == Verdict::Verified) p.send(Verified{id});
            if (b.verdict == Verdict::Abort) p.send(Abort{id, proto::AbortReason::HashMismatch});
            // Dropping the end makes the sender see the channel end with no verdict.
            if (b.verdict == Verdict::Close) p.close();
            break;
        } else if (std::holds_alternative<Abort>(*m)) {
            break;
        }
    }
    // Collects what is still in flight so seen holds every control message. It is skipped after
    // `close()` because the end is gone.
    if (p.open()) co_await p.settle();
    // Without this the engine keeps waiting for more files, and `run` would report the run as
    // stuck.
    r.files.reset();
}

struct SendCase {
    std::string name;
    std::size_t size;
    Behaviour behaviour;
    // Compared in order, so the count of repeated Acks matters.
    std::vector<std::string> control;  // what the technician got, chunks left out
    std::string outcome;               // the outcome's log line
    bool whole = true;                 // the technician has the whole file
    // Empty means no second log line is checked.
    std::string also_logged = {};
};
// gtest prints the case by its name instead of dumping its bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class Sending : public ::testing::TestWithParam<SendCase> {};

TEST_P(Sending, OutcomeMessagesAndLog) {
    const auto& c = GetParam();
    // Made before the Rig, so every line the engine logs is captured.
    ravlon_grund::log::Capture logs;
    Rig r;
    auto src = r.dir.path() / "a.bin";
    auto data = pattern(c.size);
    write_file(src, data);
    r.files->send(src);
    std::vector<std::uint8_t> got;
    r.run([&](Rig& rig) { return receiver(rig, c.behaviour, src, &got); });
    std::vector<std::string> control;
    for (auto& s : r.peer->seen)
        if (!s.starts_with("Chunk ")) control.push_back(s);
    EXPECT_EQ(control, c.control);
    // The outcome line must appear exactly once, so a duplicate also fails.
    EXPECT_EQ(logs.find(c.outcome).size(), 1U) << c.outcome;
    if (!c.also_logged.empty()) {
        EXPECT_EQ(logs.find(c.also_logged).size(), 1U) << c.also_logged;
    }
    if (c.whole) {
        EXPECT_EQ(got, data);
    }
    // Whatever the outcome, the progress shown to the host is cleared when the engine ends.
    EXPECT_FALSE(r.host.progress);
}

// The transfer id is 1 and the file name a.bin; each case appends its size.
const std::string kOffer = "Offer 1 a.bin ";

INSTANTIATE_TEST_SUITE_P(
    Table, Sending,
    ::testing::Values(
        SendCase{"acks_every_tenth", 1000000, {}, {kOffer + "1000000", "Complete 1"}, "filen skickad"},
        SendCase{"empty_file_completes_at_once", 0, {}, {kOffer + "0", "Complete 1"}, "filen skickad"},
        SendCase{"never_answers",
                 1000,
                 {.answer = Answer::None},
                 {kOffer + "1000", "Abort 1 Cancelled"},
                 "överföringen avbröts",
                 false,
                 "motparten svarade inte om filen, ger upp"},
        SendCase{"stops_acking",
                 1000000,
                 {.acks = Acks::Never},
                 {kOffer + "1000000", "Ack 1 0", "Ack 1 0", "Ack 1 0", "Abort 1 Cancelled"},
                 "överföringen avbröts",
                 false,
                 "överföringen kom ingenstans på 30 sekunder"},
        SendCase{"acks_backwards",
                 1000000,
                 {.acks = Acks::BackwardsOnce},
                 {kOffer + "1000000", "Complete 1"},
                 "filen skickad",
                 true,
                 "mottagaren ligger efter, spolar tillbaka"},
        SendCase{
            "rejects", 1000, {.answer = Answer::Reject}, {kOffer + "1000"}, "teknikern tog inte emot filen", false},
        SendCase{"resume_beyond_the_size",
                 1000,
                 {.resume_from = 1001},
                 {kOffer + "1000"},
                 "överföringen misslyckades",
                 false},
        SendCase{"resume_from_an_offset",
                 100000,
                 {.resume_from = 28672},
                 {kOffer + "100000", "Complete 1"},
                 "filen skickad"},
        SendCase{"aborts_after_complete",
                 1000,
                 {.verdict = Verdict::Abort},
                 {kOffer + "1000", "Complete 1"},
                 "överföringen avbröts",
                 true,
                 "mottagaren avvisade filen"},
        SendCase{"channel_ends_before_the_verdict",
                 1000,
                 {.verdict = Verdict::Close},
                 {kOffer + "1000", "Complete 1"},
                 "överföringen avbröts",
                 true,
                 "kanalen stängdes innan bekräftelsen kom"},
        SendCase{"offer_meanwhile_is_rejected",
                 100000,
                 {.offers_meanwhile = true},
                 {kOffer + "100000", "Reject 9 DeclinedByUser", "Complete 1"},
                 "filen skickad"},
        SendCase{"stale_ack_moves_nothing",
                 1000000,
                 {.acks = Acks::Never, .stale_ack = true},
                 {kOffer + "1000000", "Ack 1 0", "Ack 1 0", "Ack 1 0", "Abort 1 Cancelled"},
                 "överföringen avbröts",
                 false},
        SendCase{"read_error_tells_the_peer",
                 100000,
                 {.break_reads = true},
                 {kOffer + "100000", "Abort 1 Cancelled"},
                 "överföringen misslyckades",
                 false}),
    [](const auto& p) { return p.param.name; });

// With no Acks, the expected log shows three counted stalls before giving up, at 30 virtual
// seconds, with 0 acked.
TEST(Sending, StallsAreCountedAndTheLimitIsThirtySeconds) {
    ravlon_grund::log::Capture logs;
    Rig r;
    auto src = r.dir.path() / "a.bin";
    write_file(src, pattern(1000000));
    r.files->send(src);
    std::vector<std::uint8_t> got;
    r.run([&](Rig& rig) { return receiver(rig, {.acks = Acks::Never}, src, &got); });
    EXPECT_EQ(logs.find("kvittot flyttade sig inte").size(), 1U);
    auto gave_up = logs.find("överföringen kom ingenstans på 30 sekunder");
    ASSERT_EQ(gave_up.size(), 1U);
    EXPECT_EQ(gave_up[0].get("varv"), "3");
    EXPECT_EQ(gave_up[0].get("acked"), "0");
    EXPECT_EQ(gave_up[0].target, "ravlon_files::driver");
    EXPECT_EQ(r.clock.elapsed(), std::chrono::seconds(30));
}

// The wait for an answer ends at exactly 120 virtual seconds. At least 1200 progress writes over
// that time means at least ten per virtual second.
TEST(Sending, AnswerWaitIsTwoMinutesAndProgressIsPublished) {
    Rig r;
    auto src = r.dir.path() / "a.bin";
    write_file(src, pattern(1000));
    r.files->send(src);
    std::vector<std::uint8_t> got;
    r.run([&](Rig& rig) { return receiver(rig, {.answer = Answer::None}, src, &got); });
    EXPECT_EQ(r.clock.elapsed(), std::chrono::seconds(120));
    EXPECT_GE(r.host.progress_writes, 1200);
    EXPECT_EQ(r.host.last_progress, (FileProgress{"a.bin", 1000, 0, true}));
    EXPECT_FALSE(r.host.progress);
}

// The missing file and the oversized file are each refused, yet each takes an id (1 and 2), so the
// readable file is offered as 3.
TEST(Sending, UnusableFilesUseUpTheirTransferIds) {
    ravlon_grund::log::Capture logs;
    Rig r;
    auto big = r.dir.path() / "big";
    write_file(big, {});
    // The file is grown to one byte past the limit without writing data. The expected message
    // shows 2147483649 against 2147483648.
    fs::resize_file(big, kMaxFileBytes + 1);
    auto src = r.dir.path() / "a.bin";
    write_file(src, pattern(10));
    r.files->send(r.dir.path() / "missing");
    r.files->send(big);
    r.files->send(src);
    std::vector<std::uint8_t> got;
    r.run([&](Rig& rig) -> asio::awaitable<void> {
        auto m = co_await rig.peer->next();
        EXPECT_EQ(describe(*m), "Offer 3 a.bin 10");
        rig.peer->send(Reject{{3}, proto::RejectReason::DeclinedByUser});
        co_await rig.peer->settle();
        rig.files.reset();
    });
    auto refused = logs.find("kunde inte skicka filen");
    ASSERT_EQ(refused.size(), 2U);
    EXPECT_TRUE(refused[0].get("err").starts_with("kunde inte läsa filen: ")) << refused[0].get("err");
    EXPECT_EQ(refused[1].get("err"), "filen är för stor (2147483649 bytes, taket är 2147483648)");
}

// Our own receiver against our own sender.
class BothHalves : public ::testing::TestWithParam<std::size_t> {};

// Two engines share one virtual clock and one io_context. The sender's queue is closed after one
// file, and the receiver's host accepts the single question.
TEST_P(BothHalves, FileArrivesWhole) {
    asio::io_context io;
    VirtualClock clock;
    TempDir dir;
    ScriptedHost sender_host, receiver_host;
    receiver_host.answers = {true};
    auto [a, b] = session::MemoryChannel::pair();
    auto [a_tx, a_rx] = ravlon_grund::unbounded_queue<fs::path>();
    auto [b_tx, b_rx] = ravlon_grund::unbounded_queue<fs::path>();
    auto data = pattern(GetParam(), 5);
    write_file(dir.path() / "skickas.dat", data);
    a_tx.send(dir.path() / "skickas.dat");
    a_tx.close();
    int done = 0;
    auto mark = [&](std::exception_ptr e) {
        ++done;
        if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(io, session::run_file_transfers(*a, clock, sender_host, dir.path() / "a", std::move(a_rx)), mark);
    asio::co_spawn(io, session::run_file_transfers(*b, clock, receiver_host, dir.path() / "in", std::move(b_rx)), mark);
    for (int i = 0; i < 100000 && done < 2; ++i) {
        io.restart();
        io.poll();
        // The first engine to end is expected to be the sender. Dropping its channel end lets the
        // receiver see the channel close, and `continue` polls again before any clock jump.
        if (done == 1 && a) {
            a.reset();  // the sender ended: its end of the channel goes
            continue;
        }
        if (done < 2 && !clock.advance()) break;
    }
    ASSERT_EQ(done, 2);
    EXPECT_EQ(receiver_host.received, std::vector<std::string>{"skickas.dat"});
    EXPECT_EQ(read_file(dir.path() / "in" / "skickas.dat"), data);
    EXPECT_EQ(names_in(dir.path() / "in"), std::vector<std::string>{"skickas.dat"});
    // Both halves answer at once, so no sleeper should ever have been due.
    EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(0)) << "nobody should have had to wait";
}

// A host's three operations make a channel: here the receiving engine's
// replies go through a send function and its room check fails once.
TEST(OpsChannel, CarriesTheEngineAndReportsARefusedRoom) {
    // The engine reads incoming messages from a queue, and its sends go through a function into
    // another queue. Its room check always fails.
    asio::io_context io;
    VirtualClock clock;
    TempDir dir;
    ScriptedHost host;
    auto [in_tx, in_rx] = ravlon_grund::unbounded_queue<proto::FileMessage>();
    auto [out_tx, out_rx] = ravlon_grund::unbounded_queue<proto::FileMessage>();
    auto [files_tx, files_rx] = ravlon_grund::unbounded_queue<fs::path>();
    session::OpsChannel channel(
        std::move(in_rx),
        [&out_tx = out_tx](const proto::FileMessage& m) -> session::SendResult {
            // A closed output queue turns into a send error instead of a silent drop.
            if (!out_tx.send(m)) return tl::unexpected(std::string("stängd"));
            return {};
        },
        []() -> asio::awaitable<session::SendResult> { co_return tl::unexpected(std::string("bufferten är full")); });
    write_file(dir.path() / "a.bin", pattern(100));
    files_tx.send(dir.path() / "a.bin");
    files_tx.close();
    ravlon_grund::log::Capture logs;
    bool done = false;
    asio::co_spawn(io, session::run_file_transfers(channel, clock, host, dir.path() / "in", std::move(files_rx)),
                   [&](std::exception_ptr) { done = true; });
    for (int i = 0; i < 1000 && !done; ++i) {
        io.restart();
        io.poll();
        // Injected after the first poll, so the Offer has already been sent when the Accept is
        // queued.
        if (i == 0) in_tx.send(Accept{{1}, 0});  // the answer once the offer is out
        // The clock is not advanced on the first turn, so the Accept is in the queue before any
        // timer can fire.
        if (!done && i > 0 && !clock.advance()) break;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(describe(*out_rx.try_recv()), "Offer 1 a.bin 100");
    auto refused = logs.find("kanalen tog inte emot mer");
    ASSERT_EQ(refused.size(), 1U);
    // The error from the room check is logged as is, once, and the transfer is aborted.
    EXPECT_EQ(refused[0].get("err"), "bufferten är full");
    EXPECT_EQ(logs.find("överföringen avbröts").size(), 1U);
}

// 14336 and 14337 sit on either side of the chunk size in `describe`'s example, and 573440 is
// exactly forty of those chunks. 0 and 5000000 test the empty and the long transfer.
INSTANTIATE_TEST_SUITE_P(Sizes, BothHalves, ::testing::Values(0, 1, 14336, 14337, 573440, 5000000));

}  // namespace
}  // namespace ravlon_files::testing
