#pragma once
// The peer connection with the technician: typed reading of the data channels.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <ravlon_grund/log.hpp>
#include <ravlon_transport/channel.hpp>

namespace ravlon_transport::peer {

// The next message of a channel decoded as one message type, or nothing at the
// end of the channel. A message that does not decode is dropped with a warning
// naming the reader (`label`) and reading goes on. `decode` takes the bytes and
// returns tl::expected<T, E> with a formattable E.
template <typename T, typename Decode>
boost::asio::awaitable<std::optional<T>> receive_decoded(const channel::ChannelQueue& queue,
                                                         std::string_view label, Decode decode) {
    for (;;) {
        auto bytes = co_await channel::receive_message(queue);
        if (!bytes) co_return std::nullopt;
        auto decoded = decode(std::span<const std::uint8_t>(*bytes));
        if (decoded) co_return std::optional<T>(std::move(*decoded));
        LOG_WARN("ravlon_transport::peer", fmt::format("kastade obegripligt {}", label),
                 ravlon_grund::log::field("err", decoded.error()));
    }
}

}  // namespace ravlon_transport::peer
