#pragma once
// The WebSocket's Beast stream over TLS. Included only by the few TUs that
// do socket work (websocket_connect.cpp, websocket_upgrade.cpp, websocket_read.cpp,
// websocket_io.cpp): its templates are
// the heaviest of the build, so each of them instantiates only its share.

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket_io.hpp"

namespace ravlon_transport::signaling {

struct WebSocket::Impl::Io {
    using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    Io(const boost::asio::strand<boost::asio::any_io_executor>& strand, std::shared_ptr<boost::asio::ssl::context> c)
        : ctx(std::move(c)), resolver(strand), ws(strand, *ctx) {}

    std::shared_ptr<boost::asio::ssl::context> ctx;  // outlives the stream
    boost::asio::ip::tcp::resolver resolver;
    Stream ws;
    boost::beast::flat_buffer buffer;
};

namespace io {
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The upgrade and the stream's settings, once TLS is up (websocket_upgrade.cpp).
// `ep` lives in the caller's frame until it ends.
boost::asio::awaitable<boost::system::error_code> upgrade(std::shared_ptr<WebSocket::Impl> im, const Endpoint& ep);
}  // namespace io

}  // namespace ravlon_transport::signaling
