// The WebSocket's sends and close on its Beast stream; the connect is in
// websocket_connect.cpp, the reads in websocket_read.cpp. Each runs on the connection's strand; the
// deadlines are the caller's.

#include "websocket_stream.hpp"

namespace ravlon_transport::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

WebSocket::Impl::Impl(asio::strand<asio::any_io_executor> s, std::unique_ptr<Io> i)
    : strand(std::move(s)), io(std::move(i)) {}
WebSocket::Impl::~Impl() = default;

void WebSocket::Impl::drop() {
    boost::system::error_code ec;
    io->resolver.cancel();
    beast::get_lowest_layer(io->ws).socket().close(ec);
    open = false;
}

namespace io {

using Impl = WebSocket::Impl;

asio::awaitable<boost::system::error_code> write_text(std::shared_ptr<Impl> im, std::string text) {
    auto [ec, n] = co_await im->io->ws.async_write(asio::buffer(text), kNoThrow);
    (void)n;
    co_return ec;
}

asio::awaitable<boost::system::error_code> close(std::shared_ptr<Impl> im) {
    const websocket::close_reason no_status{};
    auto [ec] = co_await im->io->ws.async_close(no_status, kNoThrow);
    co_return ec;
}

}  // namespace io

}  // namespace ravlon_transport::signaling
