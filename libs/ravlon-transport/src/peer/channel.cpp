/*
 * Moves a data channel's incoming messages into a budgeted queue that a session reads from.
 * open_channel_queue caps the channel's own event queue and creates the message queue, charged to
 * the channel's share of an unread budget. It then spawns run_channel_reader, which holds the
 * queue only weakly, so dropping every ChannelQueue copy stops it. Readers wait with
 * receive_message or receive_message_settling, and drop_unread empties what is left.
 */
#include "ravlon_transport/peer/channel.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"

namespace ravlon_transport::channel {

namespace {
constexpr const char* kTarget = "ravlon_transport::channel";
}  // namespace

ChannelQueue open_channel_queue(boost::asio::any_io_executor executor, DataChannelPtr channel,
                                const UnreadBudget& unread, ravlon_grund::Clock& clock) {
    // The session reads it from now on; the queues below hold it to their
    // limit. With the stack's events of the connection at most as much again,
    // a connection holds at most twice kUnreadLimit unread.
    if (const auto& budget = channel->events().budget()) budget->set_limit(kUnreadLimit);
    const auto label = channel->label();
    auto messages =
        std::make_shared<webrtc::Queue<Bytes>>(executor, unread.of(label ? *label : std::string_view()), unread_weight);
    ChannelQueue q{channel, messages, std::make_shared<Undecodable>(clock)};
    boost::asio::co_spawn(executor, run_channel_reader(std::move(channel), std::move(messages)), boost::asio::detached);
    return q;
}

boost::asio::awaitable<void> run_channel_reader(DataChannelPtr channel, std::weak_ptr<webrtc::Queue<Bytes>> messages) {
    bool overflow_reported = false;
    for (;;) {
        auto event = co_await channel->events().pop();
        if (!event || event->kind == webrtc::ChannelEvent::Kind::Closed) break;
        if (event->kind != webrtc::ChannelEvent::Kind::Message) continue;

        // Only a weak hold: once every ChannelQueue copy is gone the reader stops instead of
        // keeping the queue alive.
        auto out = messages.lock();
        if (!out) break;
        if (out->push(std::move(event->data))) continue;
        if (out->is_closed()) break;
        // Refused by the channel's share of the connection's unread limit.
        if (!overflow_reported) {
            overflow_reported = true;
            auto label = channel->label();
            LOG_WARN(kTarget, "för mycket oläst på kanalen, kastar inkommande",
                     ravlon_grund::log::field("kanal", label ? *label : std::string()),
                     ravlon_grund::log::field("mb", out->budget()->limit() >> 20));
        }
    }
    // Closing on the way out lets a waiting receive_message return nothing instead of waiting on.
    if (auto out = messages.lock()) out->close();
}

boost::asio::awaitable<std::optional<Bytes>> receive_message(const ChannelQueue& queue) {
    co_return co_await queue.messages->pop();
}

boost::asio::awaitable<std::optional<Bytes>> receive_message_settling(const ChannelQueue& queue,
                                                                      ravlon_grund::LineTally& lines,
                                                                      ravlon_grund::Clock& clock) {
    for (;;) {
        // While lines are due, each wait is cut at the due time; when that passes with no message,
        // the lines are settled and the wait starts again with the next due time.
        const auto due = lines.due();
        if (!due) co_return co_await receive_message(queue);
        auto next = receive_message(queue);
        auto got = co_await ravlon_grund::before(std::move(next), *due, clock);
        if (got) co_return std::move(*got);
        lines.settle(clock.now());
    }
}

std::size_t drop_unread(const ChannelQueue& queue) {
    std::size_t dropped = 0;
    while (queue.messages->try_pop()) ++dropped;
    return dropped;
}

}  // namespace ravlon_transport::channel
