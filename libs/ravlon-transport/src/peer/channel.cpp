#include "ravlon_transport/peer/channel.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"

namespace ravlon_transport::channel {

namespace {
constexpr const char* kTarget = "ravlon_transport::channel";

// Would `n` more bytes push the unread count over the limit? Written so that
// neither side can wrap.
bool over_limit(std::size_t unread, std::size_t n) { return n > kUnreadLimit || unread > kUnreadLimit - n; }
}  // namespace

ChannelQueue open_channel_queue(boost::asio::any_io_executor executor, DataChannelPtr channel,
                                ravlon_grund::Clock& clock) {
    // The session reads it from now on; the queue below holds it to its limit.
    if (auto* budget = channel->events().budget()) budget->set_limit(kUnreadLimit);
    ChannelQueue q{channel, std::make_shared<std::atomic<std::size_t>>(0),
                   std::make_shared<webrtc::Queue<Bytes>>(executor), std::make_shared<Undecodable>(clock)};
    boost::asio::co_spawn(executor, run_channel_reader(std::move(channel), q.messages, q.unread),
                          boost::asio::detached);
    return q;
}

boost::asio::awaitable<void> run_channel_reader(DataChannelPtr channel, std::weak_ptr<webrtc::Queue<Bytes>> messages,
                                                std::shared_ptr<std::atomic<std::size_t>> unread) {
    bool overflow_reported = false;
    for (;;) {
        auto event = co_await channel->events().pop();
        if (!event || event->kind == webrtc::ChannelEvent::Kind::Closed) break;
        if (event->kind != webrtc::ChannelEvent::Kind::Message) continue;

        const std::size_t n = unread_weight(event->data);
        if (over_limit(unread->load(), n)) {
            if (!overflow_reported) {
                overflow_reported = true;
                auto label = channel->label();
                LOG_WARN(kTarget, "för mycket oläst på kanalen, kastar inkommande",
                         ravlon_grund::log::field("kanal", label ? *label : std::string()),
                         ravlon_grund::log::field("mb", 32));
            }
            continue;
        }
        auto out = messages.lock();
        if (!out) break;
        unread->fetch_add(n);
        if (!out->push(std::move(event->data))) {
            unread->fetch_sub(n);
            break;
        }
    }
    if (auto out = messages.lock()) out->close();
}

boost::asio::awaitable<std::optional<Bytes>> receive_message(const ChannelQueue& queue) {
    auto item = co_await queue.messages->pop();
    if (item) queue.unread->fetch_sub(unread_weight(*item));
    co_return item;
}

boost::asio::awaitable<std::optional<Bytes>> receive_message_settling(const ChannelQueue& queue,
                                                                      ravlon_grund::LineTally& lines,
                                                                      ravlon_grund::Clock& clock) {
    for (;;) {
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
    while (auto item = queue.messages->try_pop()) {
        queue.unread->fetch_sub(unread_weight(*item));
        ++dropped;
    }
    return dropped;
}

}  // namespace ravlon_transport::channel
