// The secure WebSocket client of the signalling server on Boost.Beast.
//
// Every operation runs on the connection's strand. Arguments of co_await
// expressions are built as named values first: g++ 12 can destroy a braced
// temporary inside a co_await twice.
//
// Each wait races the operation against a watchdog that closes the socket
// when the deadline passes. A read and a send may run at the same time (the
// reader task reads while the connection loop sends), so each has its own
// deadline: a ping or pong seen during a read moves only the read's, so each
// skipped frame restarts the read's full wait whatever the sends do.
//
// Reads are issued directly by receive_server_message. A caller that must
// abandon a receive without losing a frame (a select between several
// sources) needs one long-lived reader per connection that feeds frames
// into a queue; read_frame() below is the single place that touches the
// socket for reading, so such a reader can take it over.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_transport/signaling/signaling.hpp"

namespace ravlon_transport::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "ravlon_transport::signaling";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The close frame is sent at once; this only bounds how long we let the
// library wait for the server's answer before the socket goes.
constexpr auto kCloseWait = std::chrono::seconds(2);
}  // namespace

struct WebSocket::Impl {
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    Impl(asio::strand<asio::any_io_executor> s, std::shared_ptr<asio::ssl::context> c)
        : strand(std::move(s)), ctx(std::move(c)), resolver(strand), ws(strand, *ctx) {}

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::ssl::context> ctx;  // outlives the stream
    asio::ip::tcp::resolver resolver;
    Stream ws;
    // The connect's and every send's deadline.
    Clock::time_point write_deadline{};
    // The pending read's deadline; while it waits, each control frame moves
    // it read_window ahead (no window: the read has no deadline).
    Clock::time_point read_deadline{};
    std::optional<Clock::duration> read_window;
    // The pending read's hook for skipped frames.
    SkippedFrameHook on_skipped;
    bool open = false;
    beast::flat_buffer buffer;

    void drop() {
        boost::system::error_code ec;
        resolver.cancel();
        beast::get_lowest_layer(ws).socket().close(ec);
        open = false;
    }
};

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() {
    // Dropping the connection closes the socket without a close frame. With
    // no operation under way this handle is the last owner and the stream's
    // own destructor closes it; otherwise the close is posted to the strand,
    // where the running operation uses the socket, and ends that operation.
    if (impl_ && impl_.use_count() > 1) {
        auto impl = std::move(impl_);
        asio::post(impl->strand, [impl] { impl->drop(); });
    }
}
bool WebSocket::is_open() const { return impl_ && impl_->open; }

namespace {

using Impl = WebSocket::Impl;

// `deadline` may move while the watchdog waits; it lives in `im` or in the
// frame of the operation that awaits the watchdog.
asio::awaitable<void> watchdog(std::shared_ptr<Impl> im, const Clock::time_point* deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(*deadline);
        auto [ec] = co_await timer.async_wait(kNoThrow);
        if (ec) co_return;  // the operation finished first
        if (Clock::now() >= *deadline) {
            im->drop();
            co_return;
        }
    }
}

// The result of `op`, or nothing when `deadline` passed first. Without a
// deadline the caller bounds the wait (dropping the WebSocket ends it).
template <typename T>
asio::awaitable<std::optional<T>> within(std::shared_ptr<Impl> im, asio::awaitable<T> op,
                                         const Clock::time_point* deadline) {
    if (!deadline) co_return co_await std::move(op);
    auto dog = watchdog(im, deadline);
    auto r = co_await (std::move(op) || std::move(dog));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

std::string ssl_failure_text(Impl& im, const boost::system::error_code& ec) {
    const long verify = SSL_get_verify_result(im.ws.next_layer().native_handle());
    if (verify != X509_V_OK) return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

tl::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set; nothing
    // is built in.
    if (SSL_CTX_set_default_verify_paths(native) != 1) return tl::unexpected(std::string("inga rotcertifikat"));
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

// Resolve, TCP, TLS and the WebSocket upgrade; an error text on failure.
asio::awaitable<std::optional<std::string>> connect_steps(std::shared_ptr<Impl> im, Endpoint ep) {
    auto [rec, results] = co_await im->resolver.async_resolve(ep.host, std::to_string(ep.port), kNoThrow);
    if (rec) co_return rec.message();

    auto [cec, endpoint] = co_await beast::get_lowest_layer(im->ws).async_connect(results, kNoThrow);
    if (cec) co_return cec.message();
    (void)endpoint;

    SSL* ssl = im->ws.next_layer().native_handle();
    if (is_ip_literal(ep.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str());
    } else {
        // SNI and the host-name check: any trusted certificate for another
        // name is refused.
        SSL_set_tlsext_host_name(ssl, ep.host.c_str());
        SSL_set1_host(ssl, ep.host.c_str());
    }
    auto [hec] = co_await im->ws.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (hec) co_return ssl_failure_text(*im, hec);

    im->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                      false});
    // The plain handshake: no header, subprotocol or origin of our own.
    im->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    im->ws.read_message_max(kMaxMessageBytes);
    im->ws.auto_fragment(false);
    im->ws.text(true);
    im->ws.control_callback([raw = im.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) return;
        if (raw->read_window) raw->read_deadline = Clock::now() + *raw->read_window;
        if (raw->on_skipped) raw->on_skipped();
    });

    std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    if (ep.port != 443) host += ":" + std::to_string(ep.port);
    auto [wec] = co_await im->ws.async_handshake(host, ep.target, kNoThrow);
    if (wec) co_return wec.message();
    co_return std::nullopt;
}

asio::awaitable<SignalingResult<WebSocket>> do_connect(std::shared_ptr<Impl> im, Endpoint ep,
                                                       Clock::duration limit) {
    im->write_deadline = Clock::now() + limit;
    auto steps = connect_steps(im, std::move(ep));
    auto r = co_await within(im, std::move(steps), &im->write_deadline);
    if (!r) {
        im->drop();
        co_return tl::unexpected(SignalingError{SignalingError::Connect{"tidsgränsen för anslutningen gick ut"}});
    }
    if (*r) {
        im->drop();
        co_return tl::unexpected(SignalingError{SignalingError::Connect{std::move(**r)}});
    }
    im->open = true;
    co_return WebSocket(std::move(im));
}

asio::awaitable<boost::system::error_code> write_text(std::shared_ptr<Impl> im, std::string text) {
    auto [ec, n] = co_await im->ws.async_write(asio::buffer(text), kNoThrow);
    (void)n;
    co_return ec;
}

asio::awaitable<SignalingResult<void>> do_send(std::shared_ptr<Impl> im, std::string text, Clock::duration limit) {
    if (!im->open) co_return tl::unexpected(SignalingError{SignalingError::Disconnected{}});
    im->write_deadline = Clock::now() + limit;
    auto write = write_text(im, std::move(text));
    auto r = co_await within(im, std::move(write), &im->write_deadline);
    if (!r || *r) {
        im->drop();
        co_return tl::unexpected(SignalingError{SignalingError::Disconnected{}});
    }
    co_return SignalingResult<void>{};
}

// One data frame into im->buffer; control frames are handled inside.
asio::awaitable<boost::system::error_code> read_frame(std::shared_ptr<Impl> im) {
    im->buffer.clear();
    auto [ec, n] = co_await im->ws.async_read(im->buffer, kNoThrow);
    (void)n;
    co_return ec;
}

asio::awaitable<SignalingResult<ServerMessage>> do_receive(std::shared_ptr<Impl> im,
                                                           std::optional<Clock::duration> timeout,
                                                           SkippedFrameHook on_skipped) {
    const auto disconnected = [] { return tl::unexpected(SignalingError{SignalingError::Disconnected{}}); };
    if (!im->open) co_return disconnected();
    for (;;) {
        im->read_window = timeout;
        if (timeout) im->read_deadline = Clock::now() + *timeout;
        im->on_skipped = on_skipped;
        auto read = read_frame(im);
        auto r = co_await within(im, std::move(read), timeout ? &im->read_deadline : nullptr);
        im->read_window.reset();
        im->on_skipped = nullptr;
        if (!r || *r) {
            im->drop();
            co_return disconnected();
        }
        if (im->ws.got_binary()) {  // skipped; a fresh wait
            if (on_skipped) on_skipped();
            continue;
        }
        const auto data = im->buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        auto msg = parse_server_message(text);
        if (!msg) co_return tl::unexpected(SignalingError{SignalingError::Malformed{malformed_text(msg.error(), text)}});
        co_return std::move(*msg);
    }
}

asio::awaitable<void> do_close(std::shared_ptr<Impl> im) {
    if (!im->open) co_return;
    // Its own deadline: a read may still be waiting.
    const Clock::time_point deadline = Clock::now() + kCloseWait;
    auto close = [](std::shared_ptr<Impl> i) -> asio::awaitable<boost::system::error_code> {
        const websocket::close_reason no_status{};
        auto [ec] = co_await i->ws.async_close(no_status, kNoThrow);
        co_return ec;
    };
    auto closing = close(im);
    co_await within(im, std::move(closing), &deadline);
    im->drop();
}

SignalingError disconnected_error() { return SignalingError{SignalingError::Disconnected{}}; }

}  // namespace

// ---------------------------------------------------------------------------

asio::awaitable<SignalingResult<WebSocket>> connect_websocket(std::string url, Clock::duration limit) {
    auto ep = parse_wss_url(url);
    if (!ep) co_return tl::unexpected(SignalingError{SignalingError::Connect{ep.error()}});
    auto ctx = make_tls_context();
    if (!ctx) co_return tl::unexpected(SignalingError{SignalingError::Connect{ctx.error()}});
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto im = std::make_shared<Impl>(strand, std::move(*ctx));
    auto op = do_connect(im, std::move(*ep), limit);
    co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

asio::awaitable<SignalingResult<void>> send_client_message(WebSocket& ws, ClientMessage msg, Clock::duration limit) {
    if (!ws.impl()) co_return tl::unexpected(disconnected_error());
    std::string text;
    text.reserve(128);
    serialize_client_message(msg, text);
    auto op = do_send(ws.impl(), std::move(text), limit);
    co_return co_await asio::co_spawn(ws.impl()->strand, std::move(op), asio::use_awaitable);
}

asio::awaitable<SignalingResult<ServerMessage>> receive_server_message(WebSocket& ws,
                                                                       std::optional<Clock::duration> timeout,
                                                                       SkippedFrameHook on_skipped) {
    if (!ws.impl()) co_return tl::unexpected(disconnected_error());
    auto op = do_receive(ws.impl(), timeout, std::move(on_skipped));
    co_return co_await asio::co_spawn(ws.impl()->strand, std::move(op), asio::use_awaitable);
}

asio::awaitable<SignalingResult<ServerMessage>> receive_server_message(WebSocket& ws, Clock::duration timeout) {
    const std::optional<Clock::duration> limit = timeout;
    SkippedFrameHook none;
    co_return co_await receive_server_message(ws, limit, std::move(none));
}

asio::awaitable<SignalingResult<void>> say_hello(WebSocket& ws, std::string client_version, Role role,
                                                 Limits limits) {
    ClientMessage hello{ClientMessage::Hello{kProtocolVersion, role, std::move(client_version)}};
    auto sent = co_await send_client_message(ws, std::move(hello), limits.send);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    auto reply = co_await receive_server_message(ws, limits.reply);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // Whatever versions the server names, a welcome is a welcome.
    if (std::holds_alternative<ServerMessage::Welcome>(reply->kind)) co_return SignalingResult<void>{};
    co_return tl::unexpected(unexpected_reply(std::move(*reply)));
}

asio::awaitable<SignalingResult<SignalingClient>> join_session(std::string url, std::string client_version,
                                                               std::uint32_t code, Limits limits) {
    auto ws = co_await connect_websocket(std::move(url), limits.connect);
    if (!ws) co_return tl::unexpected(std::move(ws.error()));
    // From here on a failure drops the connection as it is: no leave, no
    // close frame (the WebSocket's destructor only closes the socket).
    auto hello = co_await say_hello(*ws, std::move(client_version), Role::Guest, limits);
    if (!hello) co_return tl::unexpected(std::move(hello.error()));
    // Only the server part of the code leaves us; the pairing part stays.
    const ServerKod kod = ravlon_proto::proto::SessionCode{code}.server();
    ClientMessage join{ClientMessage::JoinSession{kod}};
    auto sent = co_await send_client_message(*ws, std::move(join), limits.send);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    auto reply = co_await receive_server_message(*ws, limits.reply);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    auto* accepted = std::get_if<ServerMessage::JoinAccepted>(&reply->kind);
    if (!accepted) co_return tl::unexpected(unexpected_reply(std::move(*reply)));
    SignalingClient client;
    client.read_timeout = kReplyTimeout;
    client.session = accepted->session;
    client.stream = std::move(*ws);
    client.ice_servers = std::move(accepted->ice_servers);
    client.reconnect_key = std::move(accepted->reconnect_key);
    client.send_timeout = limits.send;
    co_return client;
}

asio::awaitable<SignalingResult<void>> send_signal(SignalingClient& client, SignalPayload payload) {
    ClientMessage msg{ClientMessage::Signal{std::move(payload)}};
    co_return co_await send_client_message(client.stream, std::move(msg), client.send_timeout);
}

asio::awaitable<SignalingResult<SignalEvent>> receive_event(SignalingClient& client) {
    const std::optional<Clock::duration> limit = client.read_timeout;
    SkippedFrameHook none;
    co_return co_await receive_event(client, limit, std::move(none));
}

asio::awaitable<SignalingResult<SignalEvent>> receive_event(SignalingClient& client,
                                                            std::optional<Clock::duration> timeout,
                                                            SkippedFrameHook on_skipped) {
    for (;;) {
        auto msg = co_await receive_server_message(client.stream, timeout, on_skipped);
        if (!msg) co_return tl::unexpected(std::move(msg.error()));
        auto& kind = msg->kind;
        if (auto* sig = std::get_if<ServerMessage::Signal>(&kind)) {
            co_return SignalEvent{SignalEvent::Signal{std::move(sig->payload)}};
        }
        if (auto* left = std::get_if<ServerMessage::PeerLeft>(&kind)) {
            LOG_INFO(kTarget, "motparten lämnade", ravlon_grund::log::field("reason", left->reason));
            co_return SignalEvent{SignalEvent::PeerLeft{}};
        }
        if (std::holds_alternative<ServerMessage::PeerRestarting>(kind)) {
            LOG_INFO(kTarget, "kunden startar om sin dator");
            co_return SignalEvent{SignalEvent::PeerAway{true}};
        }
        if (auto* back = std::get_if<ServerMessage::PeerReturned>(&kind)) {
            LOG_INFO(kTarget, "båda parter är på plats igen");
            client.ice_servers = std::move(back->ice_servers);
            co_return SignalEvent{SignalEvent::PeerReturned{}};
        }
        if (std::holds_alternative<ServerMessage::PeerAway>(kind)) {
            LOG_INFO(kTarget, "motparten tappade anslutningen och väntas tillbaka");
            co_return SignalEvent{SignalEvent::PeerAway{false}};
        }
        if (auto* err = std::get_if<ServerMessage::Error>(&kind)) {
            co_return tl::unexpected(SignalingError{SignalingError::Refused{err->code, std::move(err->message)}});
        }
        LOG_DEBUG(kTarget, "oväntat meddelande under signalering, kastas",
                  ravlon_grund::log::field("other", debug_form(*msg)));
        // A discarded message restarts the wait like a skipped frame.
        if (on_skipped) on_skipped();
    }
}

asio::awaitable<void> leave_and_close(SignalingClient client) {
    if (!client.stream.impl()) co_return;
    ClientMessage leave{ClientMessage::Leave{}};
    auto left = co_await send_client_message(client.stream, std::move(leave), client.send_timeout);
    (void)left;  // leaving goes on whatever happened
    auto op = do_close(client.stream.impl());
    co_await asio::co_spawn(client.stream.impl()->strand, std::move(op), asio::use_awaitable);
}

}  // namespace ravlon_transport::signaling
