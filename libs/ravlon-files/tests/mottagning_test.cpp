// Receiving: the technician offers and sends, the engine answers.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "prov.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/barnprocess.hpp"

namespace ravlon_files::testing {
namespace {

using namespace proto::file;
using Script = std::function<asio::awaitable<void>(Rig&)>;

// The offer carries the data's size and BLAKE3 digest, which the stored file is checked against at
// Complete.
proto::FileMessage offer(std::uint64_t id, std::string name, const std::vector<std::uint8_t>& data) {
    return Offer{{id}, std::move(name), data.size(), blake3(data)};
}

// Chunks of [from, to) in order.
void send_range(Peer& p, std::uint64_t id, const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to) {
    // Chunks are kChunkBytes long except the last; with kChunkBytes at 14336, as the acks below
    // show, 40000 bytes go as 14336, 14336 and 11328.
    for (std::size_t off = from; off < to; off += kChunkBytes) {
        std::size_t end = std::min(to, off + kChunkBytes);
        proto::FileMessage c = Chunk{{id}, off, proto::Bytes(data.begin() + off, data.begin() + end)};
        p.send(std::move(c));
    }
}

void send_all(Peer& p, std::uint64_t id, const std::vector<std::uint8_t>& data) {
    send_range(p, id, data, 0, data.size());
}

proto::FileMessage complete(std::uint64_t id) { return Complete{{id}}; }

// Globals, so the scripts that hold them by reference outlive each run.
const auto k40k = pattern(40000);
const auto k150k = pattern(150000);

// Offer, all chunks, Complete, close: the usual whole file.
Script whole(std::string name, const std::vector<std::uint8_t>& data) {
    // The name is copied but data is held by reference, so it must be one of the globals here.
    return [name, &data](Rig& r) -> asio::awaitable<void> {
        r.peer->send(offer(1, name, data));
        co_await r.peer->settle();
        send_all(*r.peer, 1, data);
        r.peer->send(complete(1));
        co_await r.peer->settle();
        r.peer->close();
    };
}

struct ReceiveCase {
    std::string name;
    // The host's yes or no for each question, in order.
    std::vector<bool> answers;
    std::function<void(Rig&)> setup;
    Script script;
    // What the technician side saw, as kind, transfer id and, where present, the offset, count or
    // reason.
    std::vector<std::string> replies;
    std::vector<std::string> files;     // in the folder afterwards
    std::vector<std::string> received;  // the host's list
    // Times the host was asked; 0 where the engine refuses before asking.
    int questions = 1;
    // What the customer is told was not stored.
    std::vector<std::pair<std::string, session::NotStored>> not_stored = {};
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class Receiving : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(Receiving, RepliesAndFiles) {
    const auto& c = GetParam();
    Rig r;
    r.host.answers.assign(c.answers.begin(), c.answers.end());
    // setup runs before the engine so it can replace options or put files in the folder.
    if (c.setup) c.setup(r);
    r.run(c.script);
    // The engine must have ended by the time run returns.
    EXPECT_TRUE(r.engine_done);
    EXPECT_EQ(r.peer->seen, c.replies);
    EXPECT_EQ(names_in(r.folder), c.files);
    EXPECT_EQ(r.host.received, c.received);
    EXPECT_EQ(static_cast<int>(r.host.questions.size()), c.questions);
    EXPECT_EQ(r.host.not_stored, c.not_stored);
}

// An empty file, kept global for the same reason as k40k.
std::vector<std::uint8_t> k0;

// 40000 bytes are three chunks and get one Ack, at the end. 150000 bytes are eleven chunks and get
// one at the tenth, 10 × 14336 = 143360, and one at 150000. An empty file gets no Ack, only
// Verified.
INSTANTIATE_TEST_SUITE_P(
    Table, Receiving,
    ::testing::Values(
        ReceiveCase{"whole_file_acked_at_its_end", {true}, {}, whole("a.bin", k40k),
                    {"Accept 1 0", "Ack 1 40000", "Verified 1"}, {"a.bin"}, {"a.bin"}},
        ReceiveCase{"tenth_chunk_and_last_acked", {true}, {}, whole("b.bin", k150k),
                    {"Accept 1 0", "Ack 1 143360", "Ack 1 150000", "Verified 1"}, {"b.bin"}, {"b.bin"}},
        ReceiveCase{"empty_file", {true}, {}, whole("e.txt", k0), {"Accept 1 0", "Verified 1"}, {"e.txt"}, {"e.txt"}},
        ReceiveCase{"zero_length_chunk_is_acked",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "e.txt", k0));
                        // A chunk of no bytes at offset 0 is still answered, with an Ack of 0.
                        r.peer->send(Chunk{{1}, 0, {}});
                        r.peer->send(complete(1));
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Ack 1 0", "Verified 1"},
                    {"e.txt"},
                    {"e.txt"}},
        ReceiveCase{"wrong_digest_removes_part_file",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        // The digest offered is of other data, so the whole file arrives and is
                        // acked, yet it fails at Complete and leaves nothing behind.
                        r.peer->send(offer(1, "a.bin", pattern(40000, 7)));
                        send_all(*r.peer, 1, k40k);
                        r.peer->send(complete(1));
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Ack 1 40000", "Abort 1 HashMismatch"},
                    {},
                    {}},
        ReceiveCase{"short_file_at_complete",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", k40k));
                        // Only the first 14336 of 40000 bytes arrive. There is no Ack, as that is
                        // neither the tenth chunk nor the end, and Complete finds the file short.
                        send_range(*r.peer, 1, k40k, 0, kChunkBytes);
                        r.peer->send(complete(1));
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Abort 1 HashMismatch"},
                    {},
                    {}},
        ReceiveCase{"existing_name_gets_a_number",
                    {true},
                    [](Rig& r) {
                        fs::create_directories(r.folder);
                        // rapport.pdf already exists, so the received copy is stored as rapport
                        // (1).pdf and both remain.
                        write_file(r.folder / "rapport.pdf", {1, 2, 3});
                    },
                    whole("rapport.pdf", k40k),
                    {"Accept 1 0", "Ack 1 40000", "Verified 1"},
                    {"rapport (1).pdf", "rapport.pdf"},
                    {"rapport (1).pdf"}},
        ReceiveCase{"name_taken_during_the_transfer",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", k40k));
                        co_await r.peer->settle();
                        // The name is taken after the accept, while the part file is open, and the
                        // file still lands beside it under a number: the final name is settled
                        // when the file is stored, not at the offer.
                        write_file(r.folder / "a.bin", {9});
                        send_all(*r.peer, 1, k40k);
                        r.peer->send(complete(1));
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Ack 1 40000", "Verified 1"},
                    {"a (1).bin", "a.bin"},
                    {"a (1).bin"}},
        ReceiveCase{"stale_ids_are_dropped",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", k40k));
                        // Every message for transfer 7 is dropped without a reply while transfer 1
                        // runs, including the Ack and the Abort.
                        r.peer->send(Chunk{{7}, 0, proto::Bytes(100, 0xEE)});
                        r.peer->send(Ack{{7}, 0});
                        r.peer->send(complete(7));
                        r.peer->send(Abort{{7}, proto::AbortReason::Cancelled});
                        send_all(*r.peer, 1, k40k);
                        r.peer->send(complete(1));
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Ack 1 40000", "Verified 1"},
                    {"a.bin"},
                    {"a.bin"}},
        ReceiveCase{"customer_declines", {false}, {}, whole("a.bin", k40k), {"Reject 1 DeclinedByUser"}, {}, {}},
        ReceiveCase{"over_two_gib_refused_unasked",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        // One byte over kMaxFileBytes is refused before the host is asked.
                        r.peer->send(Offer{{1}, "big", kMaxFileBytes + 1, {}});
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Reject 1 TooLarge"},
                    {},
                    {},
                    0},
        ReceiveCase{"exactly_two_gib_is_asked",
                    {false},
                    [](Rig& r) { r.options.free_space = [](const fs::path&) { return ravlon_grund::Result<std::uint64_t>(1ULL << 40); }; },
                    [](Rig& r) -> asio::awaitable<void> {
                        // Exactly kMaxFileBytes reaches the question; free space is stubbed at
                        // 2^40 bytes so the space check passes.
                        r.peer->send(Offer{{1}, "big", kMaxFileBytes, {}});
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Reject 1 DeclinedByUser"},
                    {},
                    {}},
        ReceiveCase{"free_space_below_margin",
                    {true},
                    [](Rig& r) {
                        r.options.free_space = [](const fs::path&) {
                            // One byte under the file's size plus kFreeSpaceMargin is refused
                            // without a question, and the host hears the file was not stored for
                            // lack of space.
                            return ravlon_grund::Result<std::uint64_t>(40000 + kFreeSpaceMargin - 1);
                        };
                    },
                    whole("a.bin", k40k),
                    {"Reject 1 NotEnoughSpace"},
                    {},
                    {},
                    0,
                    {{"a.bin", session::NotStored::NoSpace}}},
        ReceiveCase{"failed_free_space_query_skips_the_check",
                    {true},
                    [](Rig& r) {
                        r.options.free_space = [](const fs::path&) -> ravlon_grund::Result<std::uint64_t> {
                            // A failed free-space query does not block the receive; the offer goes
                            // on as if there were room.
                            return ravlon_grund::fail("statvfs");
                        };
                    },
                    whole("a.bin", k40k),
                    {"Accept 1 0", "Ack 1 40000", "Verified 1"},
                    {"a.bin"},
                    {"a.bin"}},
        ReceiveCase{"folder_cannot_be_made",
                    {true},
                    [](Rig& r) {
                        r.options.prepare_folder = [](const fs::path&) -> ravlon_grund::Result<void> {
                            // A folder that cannot be prepared is answered with NotEnoughSpace,
                            // while the host is told WriteFailed.
                            return ravlon_grund::fail("nej");
                        };
                    },
                    whole("a.bin", k40k),
                    {"Reject 1 NotEnoughSpace"},
                    {},
                    {},
                    0,
                    {{"a.bin", session::NotStored::WriteFailed}}},
        ReceiveCase{"second_offer_during_a_receive",
                    {true, true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", k40k));
                        // The second offer is rejected at once, before any chunk of the first is
                        // acked, and never reaches the host: one question, though two answers are
                        // queued.
                        r.peer->send(offer(2, "b.bin", k40k));
                        send_all(*r.peer, 1, k40k);
                        r.peer->send(complete(1));
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Reject 2 DeclinedByUser", "Ack 1 40000", "Verified 1"},
                    {"a.bin"},
                    {"a.bin"}},
        ReceiveCase{"gap_and_repeat_answered_with_the_count",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", k40k));
                        // The second chunk comes first and gets Ack 0, the count held so far. The
                        // first is then taken silently, its repeat gets Ack 14336, and the rest
                        // ends with Ack 40000.
                        send_range(*r.peer, 1, k40k, kChunkBytes, 2 * kChunkBytes);
                        send_range(*r.peer, 1, k40k, 0, kChunkBytes);
                        send_range(*r.peer, 1, k40k, 0, kChunkBytes);
                        send_range(*r.peer, 1, k40k, kChunkBytes, k40k.size());
                        r.peer->send(complete(1));
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Ack 1 0", "Ack 1 14336", "Ack 1 40000", "Verified 1"},
                    {"a.bin"},
                    {"a.bin"}},
        ReceiveCase{"chunk_past_the_size",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", pattern(100)));
                        // 200 bytes against an offered 100 abort the transfer with WriteFailed and
                        // tell the host the file was not stored.
                        r.peer->send(Chunk{{1}, 0, pattern(200)});
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Accept 1 0", "Abort 1 WriteFailed"},
                    {},
                    {},
                    1,
                    {{"a.bin", session::NotStored::WriteFailed}}},
        ReceiveCase{"technician_aborts",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", k40k));
                        send_range(*r.peer, 1, k40k, 0, kChunkBytes);
                        r.peer->send(Abort{{1}, proto::AbortReason::Cancelled});
                        co_await r.peer->settle();
                        // The part file is already gone once the technician's Abort has been
                        // handled; the script then resets r.files instead of closing the channel.
                        EXPECT_EQ(names_in(r.folder), std::vector<std::string>{});
                        r.files.reset();
                    },
                    {"Accept 1 0"},
                    {},
                    {}},
        ReceiveCase{"probes_answered_with_the_count",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        // An Ack with no receive running is answered with 0 for its own id; an Ack
                        // during the receive is answered with the bytes held, here 14336.
                        r.peer->send(Ack{{5}, 99});
                        r.peer->send(offer(1, "a.bin", k40k));
                        send_range(*r.peer, 1, k40k, 0, kChunkBytes);
                        r.peer->send(Ack{{1}, 0});
                        co_await r.peer->settle();
                        r.peer->close();
                    },
                    {"Ack 5 0", "Accept 1 0", "Ack 1 14336"},
                    {},
                    {}},
        ReceiveCase{"queue_end_leaves_the_part_file",
                    {true},
                    {},
                    [](Rig& r) -> asio::awaitable<void> {
                        r.peer->send(offer(1, "a.bin", k40k));
                        send_range(*r.peer, 1, k40k, 0, kChunkBytes);
                        co_await r.peer->settle();
                        // Resetting r.files instead of closing the channel leaves the part file in
                        // the folder, unlike the channel end in ChannelEndDeletesThePartFile.
                        r.files.reset();
                    },
                    {"Accept 1 0"},
                    {"a.bin.ravlon-part"},
                    {}},
        ReceiveCase{"refused_name_is_refused_after_the_question",
                    {true},
                    {},
                    whole("..", k40k),
                    {"Reject 1 DeclinedByUser"},
                    {},
                    {}}),
    [](const auto& p) { return p.param.name; });

// A refused name such as ".." is still put to the host, shown as kPlaceholderName with the real
// size; the table case above shows that a yes still ends in DeclinedByUser.
TEST(Receiving, RefusedNameIsShownAsPlaceholder) {
    Rig r2;
    r2.run(whole("..", k40k));
    ASSERT_EQ(r2.host.questions.size(), 1U);
    EXPECT_EQ(r2.host.questions[0].first, session::kPlaceholderName);
    EXPECT_EQ(r2.host.questions[0].second, 40000U);
}

TEST(Receiving, ProgressFollowsChunksAndIsClearedAtComplete) {
    Rig r;
    r.host.answers = {true};
    std::vector<std::uint64_t> seen;
    r.run([&](Rig& rig) -> asio::awaitable<void> {
        rig.peer->send(offer(1, "a.bin", k40k));
        send_range(*rig.peer, 1, k40k, 0, 2 * kChunkBytes);
        co_await rig.peer->settle();
        // After two chunks, progress is 28672 of 40000 under the offered name, with the flag
        // false.
        EXPECT_EQ(rig.host.progress.value_or(FileProgress{}), (FileProgress{"a.bin", 40000, 2 * kChunkBytes, false}));
        send_range(*rig.peer, 1, k40k, 2 * kChunkBytes, k40k.size());
        rig.peer->send(complete(1));
        co_await rig.peer->settle();
        // Verification clears the progress entirely.
        EXPECT_FALSE(rig.host.progress);
        rig.peer->close();
    });
    EXPECT_EQ(read_file(r.folder / "a.bin"), k40k);
}

TEST(Receiving, AbortKeepsTheLastProgress) {
    Rig r;
    r.host.answers = {true};
    r.run([&](Rig& rig) -> asio::awaitable<void> {
        rig.peer->send(offer(1, "a.bin", k40k));
        send_range(*rig.peer, 1, k40k, 0, kChunkBytes);
        rig.peer->send(Abort{{1}, proto::AbortReason::Cancelled});
        co_await rig.peer->settle();
        rig.peer->close();
    });
    ASSERT_TRUE(r.host.progress);
    // An abort leaves the last figure, one chunk of 14336, in place.
    EXPECT_EQ(r.host.progress->done, kChunkBytes);
}

TEST(Receiving, ChannelEndDeletesThePartFile) {
    Rig r;
    r.host.answers = {true};
    r.run([&](Rig& rig) -> asio::awaitable<void> {
        rig.peer->send(offer(1, "a.bin", k40k));
        send_range(*rig.peer, 1, k40k, 0, kChunkBytes);
        co_await rig.peer->settle();
        // Mid-transfer, the data sits only in the part file.
        EXPECT_EQ(names_in(rig.folder), std::vector<std::string>{"a.bin.ravlon-part"});
        rig.peer->close();
    });
    EXPECT_TRUE(r.engine_done);
    // Closing the channel mid-receive ends the engine and removes the part file.
    EXPECT_EQ(names_in(r.folder), std::vector<std::string>{});
}

TEST(Receiving, LogLinesOfAFailedVerification) {
    ravlon_grund::log::Capture logs;
    Rig r;
    r.host.answers = {true};
    r.run([&](Rig& rig) -> asio::awaitable<void> {
        rig.peer->send(offer(1, "a.bin", pattern(100, 3)));
        rig.peer->send(Chunk{{1}, 0, pattern(100)});
        rig.peer->send(complete(1));
        co_await rig.peer->settle();
        rig.peer->close();
    });
    // The lookup matches the whole message: the shorter text is a prefix of the longer yet is
    // found once, as a separate line carrying the error under ravlon_files::session.
    EXPECT_EQ(logs.find("filen verifierades inte och kastades").size(), 1U);
    auto err = logs.find("filen verifierades inte");
    ASSERT_EQ(err.size(), 1U);
    EXPECT_EQ(err[0].get("err"), "filen stämmer inte med sin hash");
    EXPECT_EQ(err[0].target, "ravlon_files::session");
}

// Messages with no transfer to go to, by the thousand: the lines they give
// are counted per kind, so they cannot push the session's start out of the
// log; every one is in a count by the time the engine has ended.
TEST(Receiving, RepeatedMessagesWithoutATransferAreCountedPerKind) {
    constexpr int kRepeats = 1000;
    const struct {
        const char* line;
        proto::FileMessage message;
    } rows[] = {
        {"chunk utan pågående mottagning", Chunk{{9}, 0, {}}},
        {"teknikern avbröt överföringen", Abort{{9}, proto::AbortReason::Cancelled}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ravlon_grund::log::Capture logs;
        Rig r;
        r.run([&](Rig& rig) -> asio::awaitable<void> {
            for (int i = 0; i < kRepeats; ++i) rig.peer->send(row.message);
            co_await rig.peer->settle();
            rig.peer->close();
        });
        const auto lines = logs.find(row.line);
        // At most three lines per kind, whatever the number of messages.
        EXPECT_LE(lines.size(), 3u);
        std::uint64_t counted = 0;
        // A line without antal adds nothing, so the counts present must sum to all 1000 messages.
        for (const auto& l : lines) counted += std::stoull(l.get("antal").empty() ? "0" : l.get("antal"));
        EXPECT_EQ(counted, static_cast<std::uint64_t>(kRepeats));
    }
}

// A disk with room at the offer that fills while the file comes: a small
// tmpfs as the receive folder, in a mount namespace of a child of the test.
TEST(Receiving, ADiskThatFillsDuringTheReceiveIsToldAsAFullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const int code =
        ravlon_grund::testing::ForkedChild([] {
            Rig r;
            fs::create_directories(r.folder);
            if (::unshare(CLONE_NEWNS) != 0) return 90;
            // Marks every mount private first, so the tmpfs mounted next does not propagate out of
            // the new namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
            // 16 KiB cannot hold the 40000-byte file, while the stubbed free space of 2^40 bytes
            // lets the offer through, so the failure comes from the writes.
            if (::mount("tmpfs", r.folder.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) return 92;
            r.options.free_space = [](const fs::path&) { return ravlon_grund::Result<std::uint64_t>(1ULL << 40); };
            r.host.answers.assign({true});
            r.run(whole("a.bin", k40k));
            const bool told_full = r.host.not_stored == std::vector<std::pair<std::string, session::NotStored>>{
                                                            {"a.bin", session::NotStored::NoSpace}};
            const bool aborted = r.peer->seen == std::vector<std::string>{"Accept 1 0", "Abort 1 WriteFailed"};
            const bool empty = names_in(r.folder).empty();
            // Gone before the rig's folder is: the folder is not left behind.
            ::umount2(r.folder.c_str(), MNT_DETACH);
            // Each failed check sets its own bit, so several can show at once; 90 to 92 are set-up
            // failures.
            return (told_full ? 0 : 1) | (aborted ? 0 : 2) | (empty ? 0 : 4);
        }).wait();
    EXPECT_EQ(code, 0) << "1: not told as a full disk, 2: other replies, 4: the part file stayed, 9x: no tmpfs";
}

}  // namespace
}  // namespace ravlon_files::testing
