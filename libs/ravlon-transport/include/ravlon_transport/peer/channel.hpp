#pragma once
// Receive queues of the technician's data channels: one reader task per channel
// moves every incoming message into an unbounded queue. All the queues of one
// connection together may hold at most 32 MiB unread, of which the control
// channel has a share of its own; beyond that, incoming messages are thrown
// away.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/rakning.hpp"
#include "ravlon_transport/webrtc/webrtc_channel.hpp"

namespace ravlon_transport::channel {

using webrtc::Bytes;
using webrtc::DataChannelPtr;

inline constexpr std::string_view kControlLabel = "ravlon.control";

inline constexpr std::size_t kUnreadLimit = 33'554'432;   // 32 MiB for all channels of a connection
inline constexpr std::size_t kControlUnread = 8'388'608;  // of which 8 MiB are the control channel's alone
inline constexpr std::size_t kOthersUnread = kUnreadLimit - kControlUnread;

// What the channel queues of one connection draw from. The other channels
// share one budget: a technician who leaves several of them unread gets the
// one limit, not one each. The control channel has its own beside it, so
// that no channel left unread can make the session deaf to its Ping.
struct UnreadBudget {
    std::shared_ptr<webrtc::ByteBudget> control;
    std::shared_ptr<webrtc::ByteBudget> others;

    // The budget of the channel with this label.
    const std::shared_ptr<webrtc::ByteBudget>& of(std::string_view label) const {
        return label == kControlLabel ? control : others;
    }
};

inline UnreadBudget make_unread_budget() {
    return {std::make_shared<webrtc::ByteBudget>(kControlUnread), std::make_shared<webrtc::ByteBudget>(kOthersUnread)};
}

// What one queued message counts against the limit: its payload, and what
// its slot in the queue and its allocation keep alive besides, as before the
// session takes the channel over, so a flood of tiny messages is held too.
inline std::size_t unread_weight(const Bytes& message) {
    return message.size() + sizeof(Bytes) + webrtc::kPerAllocation;
}

// Messages of a channel that do not decode are logged at most once per this.
inline constexpr std::chrono::seconds kUndecodableLogInterval{5};

// The messages of one channel that did not decode, counted on its clock.
struct Undecodable {
    ravlon_grund::Clock& clock;
    ravlon_grund::LineTally lines{kUndecodableLogInterval};
};

struct ChannelQueue {
    DataChannelPtr channel;
    // Counts each message by unread_weight against its channel's share of
    // the connection's unread budget, from before it is queued until after
    // it is taken (or the queue is gone), so the budget never falls below
    // what the queues hold. The reader holds only a weak reference: when the
    // last ChannelQueue is gone the reader ends at the next message.
    std::shared_ptr<webrtc::Queue<Bytes>> messages;
    std::shared_ptr<Undecodable> undecodable;
};

// Creates the queue, drawing on the share of `unread` (one per connection)
// that the channel's label gives, and starts its reader on `executor`.
ChannelQueue open_channel_queue(boost::asio::any_io_executor executor, DataChannelPtr channel,
                                const UnreadBudget& unread, ravlon_grund::Clock& clock = ravlon_grund::real_clock());

// The reader task: ends when the channel closes or its event stream ends, or
// when the queue's receiving side is gone; then closes the queue.
boost::asio::awaitable<void> run_channel_reader(DataChannelPtr channel, std::weak_ptr<webrtc::Queue<Bytes>> messages);

// The next message's bytes, or nothing once the reader ended and the queue is empty.
boost::asio::awaitable<std::optional<Bytes>> receive_message(const ChannelQueue& queue);

// The same, settling `lines` whenever they are due while it waits, so that a
// burst's last count is logged when the burst ends, not at the next message.
boost::asio::awaitable<std::optional<Bytes>> receive_message_settling(const ChannelQueue& queue,
                                                                      ravlon_grund::LineTally& lines,
                                                                      ravlon_grund::Clock& clock);

// Drops the messages queued so far, unread, without waiting; how many.
std::size_t drop_unread(const ChannelQueue& queue);

}  // namespace ravlon_transport::channel
