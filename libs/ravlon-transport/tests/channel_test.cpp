#include "ravlon_transport/peer/channel.hpp"
#include "ravlon_transport/peer/peer.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include <tl/expected.hpp>

#include "ravlon_grund/log.hpp"

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace webrtc = ravlon_transport::webrtc;
namespace channel = ravlon_transport::channel;
using webrtc::Bytes;

// A data channel whose arrivals the test writes itself.
class FakeChannel : public webrtc::DataChannel {
public:
    FakeChannel(asio::any_io_executor ex, std::string label) : label_(std::move(label)), events_(ex) {}
    ravlon_grund::Result<std::string> label() const override { return label_; }
    webrtc::DataChannelState ready_state() const override { return webrtc::DataChannelState::Open; }
    ravlon_grund::Result<std::uint64_t> buffered_amount() const override { return 0; }
    ravlon_grund::Result<void> send(std::span<const std::uint8_t>) override { return {}; }
    void close() override { events_.close(); }
    webrtc::Queue<webrtc::ChannelEvent>& events() override { return events_; }

    void arrive(Bytes data) { events_.push({webrtc::ChannelEvent::Kind::Message, std::move(data), {}}); }
    void arrive_size(std::size_t n) { arrive(Bytes(n, 0x5a)); }
    void closed() { events_.push({webrtc::ChannelEvent::Kind::Closed, {}, {}}); }

private:
    std::string label_;
    webrtc::Queue<webrtc::ChannelEvent> events_;
};

// Runs `body` as a coroutine to its end, with the reader tasks beside it.
using ravlon_grund::testing::run;

struct LimitCase {
    const char* name;
    std::size_t unread_before;
    std::size_t size;
    bool queued;
};

class UnreadLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UnreadLimit, QueuesOrDrops) {
    const auto& c = GetParam();
    asio::io_context io;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.video");
    auto unread = channel::make_unread_budget();
    ASSERT_TRUE(unread.others->take(c.unread_before));
    auto q = channel::open_channel_queue(io.get_executor(), fake, unread);
    fake->arrive_size(c.size);
    fake->closed();
    rlog::Capture capture;
    run(io, [&]() -> asio::awaitable<void> {
        auto first = co_await channel::receive_message(q);
        EXPECT_EQ(first.has_value(), c.queued);
        if (first) {
            EXPECT_EQ(first->size(), c.size);
            EXPECT_FALSE(co_await channel::receive_message(q));
        }
    });
    EXPECT_EQ(unread.others->used(), c.unread_before);
    EXPECT_EQ(capture.find("för mycket oläst på kanalen, kastar inkommande").size(), c.queued ? 0u : 1u);
}

// What a message counts beside its payload.
const std::size_t kAllowance = channel::unread_weight(Bytes{});

INSTANTIATE_TEST_SUITE_P(
    Channel, UnreadLimit,
    ::testing::Values(LimitCase{"exactly_to_limit", channel::kOthersUnread - 100 - kAllowance, 100, true},
                      LimitCase{"one_byte_over", channel::kOthersUnread - 99 - kAllowance, 100, false},
                      LimitCase{"whole_limit_into_empty", 0, channel::kOthersUnread - kAllowance, true},
                      LimitCase{"payload_at_limit_into_empty", 0, channel::kOthersUnread - kAllowance + 1, false},
                      LimitCase{"larger_than_limit_into_empty", 0, channel::kOthersUnread + 1, false},
                      LimitCase{"empty_message_fits_its_allowance", channel::kOthersUnread - kAllowance, 0, true},
                      // A flood of tiny messages is held by what each keeps alive, not by its payload.
                      LimitCase{"one_byte_counts_its_allowance", channel::kOthersUnread - 1, 1, false},
                      LimitCase{"empty_message_at_limit", channel::kOthersUnread, 0, false}),
    [](const ::testing::TestParamInfo<LimitCase>& p) { return std::string(p.param.name); });

TEST(Channel, OneWarningPerChannel) {
    asio::io_context io;
    auto a = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.input");
    auto b = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.files");
    auto unread = channel::make_unread_budget();
    ASSERT_TRUE(unread.others->take(channel::kOthersUnread));
    auto qa = channel::open_channel_queue(io.get_executor(), a, unread);
    auto qb = channel::open_channel_queue(io.get_executor(), b, unread);
    a->arrive_size(1);
    a->arrive_size(2);
    b->arrive_size(1);
    a->closed();
    b->closed();
    rlog::Capture capture;
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await channel::receive_message(qa));
        EXPECT_FALSE(co_await channel::receive_message(qb));
    });
    auto warnings = capture.find("för mycket oläst på kanalen, kastar inkommande");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, rlog::Level::Warn);
    EXPECT_EQ(warnings[0].target, "ravlon_transport::channel");
    EXPECT_EQ(warnings[0].get("kanal"), "ravlon.input");
    EXPECT_EQ(warnings[0].get("mb"), "24");
    EXPECT_EQ(warnings[1].get("kanal"), "ravlon.files");
}

// The channels of one connection draw on one limit: a technician who leaves
// several of them unread gets it once, though each channel stays under it.
// The control channel's share is its own: no other channel left unread takes
// it, and it takes nothing of theirs.
struct SharedCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> arrivals;  // channel, payload bytes; in this order
    std::vector<std::size_t> queued;                            // per channel
    std::vector<std::string> warned;                            // the labels, in order
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedLimit : public ::testing::TestWithParam<SharedCase> {};

const char* const kLabels[] = {"ravlon.input", "ravlon.video", "ravlon.files", "ravlon.control"};
constexpr std::size_t kControl = 3;

TEST_P(SharedLimit, HoldsAllChannelsOfAConnectionTogether) {
    const auto& c = GetParam();
    asio::io_context io;
    auto unread = channel::make_unread_budget();
    std::vector<std::shared_ptr<FakeChannel>> fakes;
    std::vector<channel::ChannelQueue> queues;
    for (const char* label : kLabels) {
        fakes.push_back(std::make_shared<FakeChannel>(io.get_executor(), label));
        queues.push_back(channel::open_channel_queue(io.get_executor(), fakes.back(), unread));
    }
    rlog::Capture capture;
    for (const auto& [ch, size] : c.arrivals) {
        fakes[ch]->arrive_size(size);
        io.restart();
        io.poll();  // read as it arrives, so the order is the arrivals'
    }
    for (auto& f : fakes) f->closed();
    std::vector<std::size_t> got(fakes.size(), 0);
    std::size_t held = 0;
    run(io, [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < queues.size(); ++i)
            while (auto message = co_await channel::receive_message(queues[i])) {
                ++got[i];
                held += channel::unread_weight(*message);
            }
    });
    EXPECT_EQ(got, c.queued);
    EXPECT_LE(held, channel::kUnreadLimit);
    std::vector<std::string> warned;
    for (const auto& w : capture.find("för mycket oläst på kanalen, kastar inkommande"))
        warned.push_back(w.get("kanal"));
    EXPECT_EQ(warned, c.warned);
    EXPECT_EQ(unread.others->used(), 0u);
    EXPECT_EQ(unread.control->used(), 0u);
}

constexpr std::size_t kMiB = 1 << 20;

std::vector<std::pair<std::size_t, std::size_t>> in_turn(std::size_t channels, std::size_t count, std::size_t size) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(i % channels, size);
    return out;
}

// The three other channels filled to their limit together, then one message more on each.
std::vector<std::pair<std::size_t, std::size_t>> others_full() {
    const std::size_t third = channel::kOthersUnread / 3 - kAllowance;
    return {{0, third}, {1, third}, {2, third}, {0, 1}, {1, 1}, {2, 1}};
}

std::vector<std::pair<std::size_t, std::size_t>> then(std::vector<std::pair<std::size_t, std::size_t>> first,
                                                      std::vector<std::pair<std::size_t, std::size_t>> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Channel, SharedLimit,
    ::testing::Values(
        SharedCase{"three_of_8_mib", {{0, 8 * kMiB}, {1, 8 * kMiB}, {2, 8 * kMiB}}, {1, 1, 0, 0}, {"ravlon.files"}},
        // 23 messages of 1 MiB and their allowances fit in 24 MiB, the 24th does not.
        SharedCase{"one_mib_each_in_turn",
                   in_turn(3, 26, kMiB),
                   {8, 8, 7, 0},
                   {"ravlon.files", "ravlon.input", "ravlon.video"}},
        SharedCase{"exactly_to_the_limit_together",
                   {{0, channel::kOthersUnread / 2 - kAllowance}, {1, channel::kOthersUnread / 2 - kAllowance}, {2, 0}},
                   {1, 1, 0, 0},
                   {"ravlon.files"}},
        // Input, video and files left unread and full: the control channel is still heard.
        SharedCase{"control_heard_past_three_full_channels",
                   then(others_full(), {{kControl, 1}, {kControl, kMiB}}),
                   {1, 1, 1, 2},
                   {"ravlon.input", "ravlon.video", "ravlon.files"}},
        SharedCase{"control_heard_past_a_flood_of_tiny_messages",
                   then(std::vector<std::pair<std::size_t, std::size_t>>(
                            channel::kOthersUnread / channel::unread_weight(Bytes(1)) + 1, {1, 1}),
                        {{kControl, 1}}),
                   {0, channel::kOthersUnread / channel::unread_weight(Bytes(1)), 0, 1},
                   {"ravlon.video"}},
        // A control channel left unread fills only its own share.
        SharedCase{
            "control_full_takes_nothing_of_the_others",
            {{kControl, channel::kControlUnread - kAllowance}, {kControl, 0}, {0, channel::kOthersUnread - kAllowance}},
            {1, 0, 0, 1},
            {"ravlon.control"}},
        // All four in turn stop within the one bound of the connection, each with its own warning.
        SharedCase{"all_four_in_turn",
                   in_turn(4, 40, kMiB),
                   {8, 8, 7, 7},
                   {"ravlon.files", "ravlon.control", "ravlon.input", "ravlon.video"}}),
    [](const ::testing::TestParamInfo<SharedCase>& p) { return std::string(p.param.name); });

// A channel's queue that goes gives back what it held unread, so the other
// channels of the connection have the room again.
TEST(Channel, AQueueThatGoesGivesItsRoomBack) {
    asio::io_context io;
    auto unread = channel::make_unread_budget();
    auto a = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.video");
    auto b = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.files");
    auto qb = channel::open_channel_queue(io.get_executor(), b, unread);
    {
        auto qa = channel::open_channel_queue(io.get_executor(), a, unread);
        a->arrive_size(channel::kOthersUnread / 2);
        io.poll();
        EXPECT_GT(unread.others->used(), channel::kOthersUnread / 2);
    }
    EXPECT_EQ(unread.others->used(), 0u);
    a->closed();
    b->arrive_size(channel::kOthersUnread - kAllowance);
    b->closed();
    run(io, [&]() -> asio::awaitable<void> {
        auto got = co_await channel::receive_message(qb);
        EXPECT_TRUE(got);
    });
}

TEST(Channel, TakingFreesRoomAgain) {
    asio::io_context io;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.files");
    auto unread = channel::make_unread_budget();
    auto q = channel::open_channel_queue(io.get_executor(), fake, unread);
    const std::size_t half = channel::kOthersUnread / 2 - kAllowance;
    fake->arrive_size(half);
    fake->arrive_size(half);
    run(io, [&]() -> asio::awaitable<void> {
        auto first = co_await channel::receive_message(q);
        EXPECT_EQ(first->size(), half);
        EXPECT_EQ(unread.others->used(), half + kAllowance);
        fake->arrive_size(half);  // fits again only because the first was taken
        fake->closed();
        EXPECT_EQ((co_await channel::receive_message(q))->size(), half);
        EXPECT_EQ((co_await channel::receive_message(q))->size(), half);
        EXPECT_FALSE(co_await channel::receive_message(q));
        EXPECT_EQ(unread.others->used(), 0u);
    });
}

TEST(Channel, QueuedMessagesSurviveTheClose) {
    asio::io_context io;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.control");
    auto q = channel::open_channel_queue(io.get_executor(), fake, channel::make_unread_budget());
    fake->arrive({1});
    fake->arrive({});
    fake->arrive({3, 3});
    fake->close();  // the stack's event stream ends, no Closed event
    run(io, [&]() -> asio::awaitable<void> {
        std::vector<std::optional<Bytes>> got;
        for (int i = 0; i < 5; ++i) got.push_back(co_await channel::receive_message(q));
        const std::vector<std::optional<Bytes>> want{Bytes{1}, Bytes{}, Bytes{3, 3}, std::nullopt, std::nullopt};
        EXPECT_EQ(got, want);
    });
}

// What the technician sent before the session may act on it is dropped: it no
// longer counts against the limit, and what arrives after the drop is read.
TEST(Channel, DroppingTakesOnlyWhatIsQueued) {
    asio::io_context io;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.input");
    auto unread = channel::make_unread_budget();
    auto q = channel::open_channel_queue(io.get_executor(), fake, unread);
    fake->arrive({1});
    fake->arrive({2, 2});
    io.poll();  // the reader queues both
    EXPECT_EQ(channel::drop_unread(q), 2u);
    EXPECT_EQ(unread.others->used(), 0u);
    EXPECT_EQ(channel::drop_unread(q), 0u);
    fake->arrive({3});
    fake->closed();
    run(io, [&]() -> asio::awaitable<void> {
        const auto after = co_await channel::receive_message(q);
        EXPECT_EQ(after, std::optional<Bytes>(Bytes{3}));
        EXPECT_FALSE(co_await channel::receive_message(q));
    });
}

// A decoder for the test: one byte below 0x80 is a message.
tl::expected<int, std::string> decode_small(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 1 || bytes[0] >= 0x80) return tl::unexpected(std::string("oväntat slut"));
    return bytes[0];
}

TEST(Channel, UndecodableMessagesAreSkipped) {
    asio::io_context io;
    ravlon_grund::testing::FakeClock clock;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.input");
    auto q = channel::open_channel_queue(io.get_executor(), fake, channel::make_unread_budget(), clock);
    fake->arrive({0x90});
    fake->arrive({});
    fake->arrive({7});
    fake->arrive({1, 2});
    fake->closed();
    rlog::Capture capture;
    run(io, [&]() -> asio::awaitable<void> {
        auto first = co_await ravlon_transport::peer::receive_decoded<int>(q, "indatahändelse", decode_small);
        EXPECT_EQ(first, 7);
        auto end = co_await ravlon_transport::peer::receive_decoded<int>(q, "indatahändelse", decode_small);
        EXPECT_FALSE(end);
    });
    // Within one interval only the first is logged; the others are counted.
    auto warnings = capture.find("kastade obegripligt indatahändelse");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "ravlon_transport::peer");
    EXPECT_EQ(warnings[0].get("err"), "oväntat slut");
    EXPECT_EQ(warnings[0].get("antal"), "1");
}

// What lies queued is taken in order without waiting, what does not decode
// counted as the waiting reader counts it; nothing queued, none.
TEST(Channel, QueuedControlMessagesAreTakenWithoutWaiting) {
    namespace proto = ravlon_proto::proto;
    asio::io_context io;
    ravlon_grund::testing::FakeClock clock;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.control");
    auto q = channel::open_channel_queue(io.get_executor(), fake, channel::make_unread_budget(), clock);
    rlog::Capture capture;
    EXPECT_FALSE(ravlon_transport::peer::take_queued_control_message(q));
    fake->arrive({0x90});
    fake->arrive({9, 7, 8});  // Ping 7 8
    fake->arrive({10, 1});    // SetViewPaused true
    io.poll();                // the reader queues them
    const auto first = ravlon_transport::peer::take_queued_control_message(q);
    ASSERT_TRUE(first);
    EXPECT_EQ(proto::debug_form(*first), proto::debug_form(proto::ControlMessage{proto::control::Ping{7, 8}}));
    const auto second = ravlon_transport::peer::take_queued_control_message(q);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<proto::control::SetViewPaused>(*second));
    EXPECT_FALSE(ravlon_transport::peer::take_queued_control_message(q));
    EXPECT_EQ(capture.find("kastade obegripligt styrmeddelande").size(), 1u);
}

// A technician who floods a channel with messages that do not decode gets
// one line at once and then one line per interval with the count, however
// many he sends: the log keeps the session's start.
TEST(Channel, AFloodOfUndecodableMessagesIsCountedNotLoggedOneByOne) {
    constexpr int kFlood = 20'000;
    asio::io_context io;
    ravlon_grund::testing::FakeClock clock;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.control");
    auto q = channel::open_channel_queue(io.get_executor(), fake, channel::make_unread_budget(), clock);
    for (int i = 0; i < kFlood; ++i) fake->arrive({0x90});
    fake->arrive({1});
    rlog::Capture capture;
    run(io, [&]() -> asio::awaitable<void> {
        auto next = [&] { return ravlon_transport::peer::receive_decoded<int>(q, "styrmeddelande", decode_small); };
        auto first = co_await next();
        EXPECT_EQ(first, 1);
        EXPECT_EQ(capture.find("kastade obegripligt styrmeddelande").size(), 1u);
        clock.advance(channel::kUndecodableLogInterval);
        fake->arrive({0x90});
        fake->arrive({2});
        fake->closed();
        auto second = co_await next();
        EXPECT_EQ(second, 2);
    });
    auto warnings = capture.find("kastade obegripligt styrmeddelande");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].get("antal"), "1");
    EXPECT_EQ(warnings[1].get("antal"), std::to_string(kFlood));
}

// A flood that stops: its last count is logged once the interval has passed,
// while the reading waits for the next message, not when one comes.
TEST(Channel, TheLastCountOfAFloodIsLoggedWhenTheFloodEnds) {
    constexpr int kFlood = 20'000;
    asio::io_context io;
    ravlon_grund::testing::FakeClock clock;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.input");
    auto q = channel::open_channel_queue(io.get_executor(), fake, channel::make_unread_budget(), clock);
    for (int i = 0; i < kFlood; ++i) fake->arrive({0x90});
    io.poll();  // the reader queues them all
    rlog::Capture capture;
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got = co_await ravlon_transport::peer::receive_decoded<int>(q, "indatahändelse", decode_small);
        },
        asio::detached);
    for (io.restart(); io.poll() != 0; io.restart()) {
    }
    EXPECT_FALSE(got) << "no message came";
    auto warnings = capture.find("kastade obegripligt indatahändelse");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].get("antal"), "1");
    EXPECT_EQ(warnings[1].get("antal"), std::to_string(kFlood - 1));
    fake->arrive({5});
    fake->closed();
    io.restart();
    io.run();
    EXPECT_EQ(got, std::optional<std::optional<int>>(5));
    EXPECT_EQ(capture.find("kastade obegripligt indatahändelse").size(), 2u);
}

TEST(Channel, ReaderEndsWhenTheQueueIsGone) {
    asio::io_context io;
    auto fake = std::make_shared<FakeChannel>(io.get_executor(), "ravlon.video");
    { auto q = channel::open_channel_queue(io.get_executor(), fake, channel::make_unread_budget()); }
    fake->arrive({1});
    io.run();  // returns only because the reader ended at that message
    EXPECT_EQ(fake->events().size(), 0u);
}

}  // namespace
