// Namespace ravlon_transport::peer. The rules of the connection's channels:
// taking one by its label, and sending on one before it closes or we leave.
#include "ravlon_transport/peer/peer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/vantan.hpp"

#include "peer_stod.hpp"

namespace ravlon_transport::peer {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using namespace detail;

namespace {
constexpr const char* kTarget = "ravlon_transport::peer";
}  // namespace

// Gives the first channel with a matching label, so a later one with the same label is never found
// here. With none, it fails with a Webrtc error naming the label, which take_open_channels passes
// on as it is.
PeerResult<webrtc::DataChannelPtr> take_channel_by_label(const std::vector<AnnouncedChannel>& channels,
                                                         std::string_view label) {
    for (const auto& c : channels)
        if (c.label == label) return c.channel;
    return failed(PeerError::Webrtc{fmt::format("motparten öppnade aldrig {}", label)});
}

// An amount the stack cannot report reads as 0 buffered.
asio::awaitable<std::size_t> buffered_amount(const webrtc::DataChannelPtr& channel) {
    auto amount = channel->buffered_amount();
    co_return amount ? static_cast<std::size_t>(*amount) : 0;
}

namespace {

std::uint64_t unsent_amount(const webrtc::DataChannel& channel) {
    auto amount = channel.unsent_amount();
    return amount ? *amount : 0;
}

// The stack tells neither the drain nor the close to a waiter: looked at often.
constexpr auto kLook = std::chrono::milliseconds(5);

// Waits, until `end`, for the transport to take what was sent on an open
// channel. Not the buffered amount: the stack counts a message gone once it
// passed it on, and a close that overtakes it there throws it away.
asio::awaitable<void> until_taken(const webrtc::DataChannel& channel, ravlon_grund::Clock& clock,
                                  ravlon_grund::Clock::Instant end) {
    // Stops at the first of three things: the channel leaving Open, nothing left unsent (an
    // unknown amount counts as nothing), or the clock reaching end.
    while (channel.ready_state() == webrtc::DataChannelState::Open && unsent_amount(channel) > 0 && clock.now() < end)
        co_await clock.sleep_for(kLook);
}

asio::awaitable<void> log_unsent(std::string_view line, const webrtc::DataChannelPtr& channel) {
    const std::size_t buffered = co_await buffered_amount(channel);
    auto label = channel->label();
    LOG_DEBUG(kTarget, line, rlog::field("kanal", label ? *label : std::string("?")), rlog::field("buffrat", buffered),
              rlog::field("osant", unsent_amount(*channel)));
}

}  // namespace

// True only if the channel is Closed by start + limit. A Connecting channel is left alone and
// gives false, and a Closed one gives true at once. A Closing one is not closed again but is still
// waited for.
asio::awaitable<bool> close_when_sent(const webrtc::DataChannelPtr& channel, ravlon_grund::Clock& clock,
                                      std::chrono::milliseconds limit) {
    using webrtc::DataChannelState;
    const auto start = clock.now();
    const auto end = start + limit;
    auto state = channel->ready_state();
    if (state == DataChannelState::Connecting || state == DataChannelState::Closed)
        co_return state == DataChannelState::Closed;
    co_await log_unsent("kanalen stängs när det sista har gått", channel);
    co_await until_taken(*channel, clock, end);
    // Read before the close, so the log shows what was still unsent when the close went out.
    const std::uint64_t left = unsent_amount(*channel);
    if ((state = channel->ready_state()) == DataChannelState::Open) channel->close();
    // The drain and the close share one end, so the whole call waits about limit at most, plus one
    // kLook.
    while ((state = channel->ready_state()) != DataChannelState::Closed && clock.now() < end)
        co_await clock.sleep_for(kLook);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    LOG_DEBUG(kTarget, "kanalens stängning", rlog::field("stangd", state == DataChannelState::Closed),
              rlog::field("osant_vid_stangning", left), rlog::field("ms", waited.count()));
    co_return state == DataChannelState::Closed;
}

// With the barrier not Open, channel is drained and closed itself. Otherwise channel is only
// drained and the barrier is closed instead, with the one limit covering both steps.
asio::awaitable<bool> deliver_before_leaving(const webrtc::DataChannelPtr& channel,
                                             const webrtc::DataChannelPtr& barrier, ravlon_grund::Clock& clock,
                                             std::chrono::milliseconds limit) {
    if (barrier->ready_state() != webrtc::DataChannelState::Open)
        co_return co_await close_when_sent(channel, clock, limit);
    co_await log_unsent("det sista på kanalen ska fram", channel);
    const auto start = clock.now();
    // The close's reset carries the last message number handed out: it must
    // come after the channel's last message has one.
    co_await until_taken(*channel, clock, start + limit);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    // The barrier gets what the drain left: with 500 ms and 120 ms spent, 380 ms. With 600 ms
    // spent it gets 0, and close_when_sent then closes it if Open and returns without waiting for
    // Closed.
    co_return co_await close_when_sent(barrier, clock, std::max(limit - spent, std::chrono::milliseconds(0)));
}

asio::awaitable<std::optional<ravlon_proto::proto::ControlMessage>> receive_control_messages(
    const channel::ChannelQueue& queue) {
    co_return co_await receive_decoded<ravlon_proto::proto::ControlMessage>(
        queue, ravlon_proto::proto::kLabelControl, ravlon_proto::proto::decode_control_message);
}

// Never waits. It pops until an item decodes and returns that message; items that do not decode
// are handed to decoded_or_counted and are gone from the queue, and an empty queue gives nullopt.
std::optional<ravlon_proto::proto::ControlMessage> take_queued_control_message(const channel::ChannelQueue& queue) {
    auto decode = ravlon_proto::proto::decode_control_message;
    while (auto bytes = queue.messages->try_pop()) {
        if (auto message = decoded_or_counted<ravlon_proto::proto::ControlMessage>(
                queue, ravlon_proto::proto::kLabelControl, decode, *bytes))
            return message;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<ravlon_proto::proto::InputEvent>> receive_input_events(
    const channel::ChannelQueue& queue) {
    co_return co_await receive_decoded<ravlon_proto::proto::InputEvent>(queue, ravlon_proto::proto::kLabelInput,
                                                                        ravlon_proto::proto::decode_input_event);
}

// A message encode_for_data_channel refuses becomes TooLarge with its reported size and cap before
// anything is sent; a refused send becomes a Webrtc error.
PeerResult<void> send_guest_message(webrtc::DataChannel& channel, const ravlon_proto::proto::GuestMessage& msg) {
    auto bytes = ravlon_proto::proto::encode_for_data_channel(msg);
    if (!bytes) return failed(PeerError::TooLarge{bytes.error().size, bytes.error().max});
    if (auto sent = channel.send(*bytes); !sent) return tl::unexpected(peer_error_from_webrtc(sent.error()));
    return {};
}

}  // namespace ravlon_transport::peer
