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
// into a queue; io::read_frame() is the single place that touches the
// socket for reading, so such a reader can take it over.
//
// The socket work itself (Beast over TLS) is in websocket_io.cpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "websocket_io.hpp"

namespace ravlon_transport::signaling {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "ravlon_transport::signaling";
// The close frame is sent at once; this only bounds how long we let the
// library wait for the server's answer before the socket goes.
constexpr auto kCloseWait = std::chrono::seconds(2);
}  // namespace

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
    auto& clock = ravlon_grund::real_clock();
    for (;;) {
        // Ends with operation_aborted when the operation finished first.
        co_await clock.sleep_until(*deadline);
        if (clock.now() >= *deadline) {
            im->drop();
            co_return;
        }
    }
}

// The result of `op`, or nothing when `deadline` passed first (the socket is
// closed then, so `op` ends with an error that is not its own). Without a
// deadline the caller bounds the wait (dropping the WebSocket ends it).
template <typename T>
asio::awaitable<std::optional<T>> within(std::shared_ptr<Impl> im, asio::awaitable<T> op,
                                         const Clock::time_point* deadline) {
    if (!deadline) co_return co_await std::move(op);
    auto dog = watchdog(im, deadline);
    auto raced = co_await ravlon_grund::first_of(std::move(op), std::move(dog));
    if (raced.first != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(raced.values));
}

asio::awaitable<SignalingResult<WebSocket>> do_connect(std::shared_ptr<Impl> im, Endpoint ep, Clock::duration limit) {
    im->write_deadline = Clock::now() + limit;
    auto steps = io::connect(im, std::move(ep));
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

asio::awaitable<SignalingResult<void>> do_send(std::shared_ptr<Impl> im, std::string text, Clock::duration limit) {
    if (!im->open) co_return tl::unexpected(SignalingError{SignalingError::Disconnected{}});
    im->write_deadline = Clock::now() + limit;
    auto write = io::write_text(im, std::move(text));
    auto r = co_await within(im, std::move(write), &im->write_deadline);
    if (!r || *r) {
        im->drop();
        co_return tl::unexpected(SignalingError{SignalingError::Disconnected{}});
    }
    co_return SignalingResult<void>{};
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
        auto read = io::read_frame(im);
        auto r = co_await within(im, std::move(read), timeout ? &im->read_deadline : nullptr);
        im->read_window.reset();
        im->on_skipped = nullptr;
        if (!r || *r) {
            im->drop();
            co_return disconnected();
        }
        if (io::frame_is_binary(*im)) {  // skipped; a fresh wait
            if (on_skipped) on_skipped();
            continue;
        }
        const std::string_view text = io::frame(*im);
        auto msg = parse_server_message(text);
        if (!msg)
            co_return tl::unexpected(SignalingError{SignalingError::Malformed{malformed_text(msg.error(), text)}});
        co_return std::move(*msg);
    }
}

asio::awaitable<void> do_close(std::shared_ptr<Impl> im) {
    if (!im->open) co_return;
    // Its own deadline: a read may still be waiting.
    const Clock::time_point deadline = Clock::now() + kCloseWait;
    auto closing = io::close(im);
    co_await within(im, std::move(closing), &deadline);
    im->drop();
}

SignalingError disconnected_error() { return SignalingError{SignalingError::Disconnected{}}; }

}  // namespace

// ---------------------------------------------------------------------------

asio::awaitable<SignalingResult<WebSocket>> connect_websocket(std::string url, Clock::duration limit) {
    auto ep = parse_wss_url(url);
    if (!ep) co_return tl::unexpected(SignalingError{SignalingError::Connect{ep.error()}});
    auto made = io::make(co_await asio::this_coro::executor);
    if (!made) co_return tl::unexpected(SignalingError{SignalingError::Connect{made.error()}});
    auto im = std::move(*made);
    auto strand = im->strand;
    auto op = do_connect(std::move(im), std::move(*ep), limit);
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

asio::awaitable<SignalingResult<void>> say_hello(WebSocket& ws, std::string client_version, Role role, Limits limits) {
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
