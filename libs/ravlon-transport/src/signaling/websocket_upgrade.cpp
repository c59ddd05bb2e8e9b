// The WebSocket upgrade over the TLS connection, and the stream's settings.
// It runs on the connection's strand; the deadline is the caller's.

#include "websocket_stream.hpp"

namespace ravlon_transport::signaling::io {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

asio::awaitable<boost::system::error_code> upgrade(std::shared_ptr<WebSocket::Impl> im, const Endpoint& ep) {
    auto& io = *im->io;
    io.ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The plain handshake: no header, subprotocol or origin of our own.
    io.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    io.ws.read_message_max(kMaxMessageBytes);
    io.ws.auto_fragment(false);
    io.ws.text(true);
    io.ws.control_callback([raw = im.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) return;
        if (raw->read_window) raw->read_deadline = Clock::now() + *raw->read_window;
        if (raw->on_skipped) raw->on_skipped();
    });

    std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    if (ep.port != 443) host += ":" + std::to_string(ep.port);
    auto [ec] = co_await io.ws.async_handshake(host, ep.target, kNoThrow);
    co_return ec;
}

}  // namespace ravlon_transport::signaling::io
