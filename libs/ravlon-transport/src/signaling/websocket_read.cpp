// The WebSocket's reads on its Beast stream. It runs on the connection's
// strand; the deadline is the caller's.

#include "websocket_stream.hpp"

namespace ravlon_transport::signaling::io {

namespace asio = boost::asio;
using Impl = WebSocket::Impl;

asio::awaitable<boost::system::error_code> read_frame(std::shared_ptr<Impl> im) {
    im->io->buffer.clear();
    auto [ec, n] = co_await im->io->ws.async_read(im->io->buffer, kNoThrow);
    (void)n;
    co_return ec;
}

bool frame_is_binary(const Impl& im) { return im.io->ws.got_binary(); }

std::string_view frame(const Impl& im) {
    const auto data = im.io->buffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace ravlon_transport::signaling::io
