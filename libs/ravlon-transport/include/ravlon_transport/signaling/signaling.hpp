#pragma once
// The signalling protocol: JSON messages between us and the signalling server
// (one object per WebSocket text frame), the strict reader and the ordered
// writer, their debug forms, and the secure WebSocket client that carries them.

#include <array>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "ravlon_crypto/crypto.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_proto/kod.hpp"

namespace ravlon_transport::signaling {

using ravlon_crypto::FingerprintAuth;
using ravlon_proto::proto::ServerKod;

// The server's identifier of a session, a 128-bit unsigned value; on the wire
// a JSON string of decimal digits.
struct SessionId {
    ravlon_crypto::SessionIdValue value{};
    bool operator==(const SessionId&) const = default;
};

std::string format_u128(ravlon_crypto::SessionIdValue v);
// The integer reader of a session id: an optional "+", then decimal digits,
// at most 2^128 - 1. Errors carry the integer parser's fixed texts.
tl::expected<ravlon_crypto::SessionIdValue, std::string> parse_u128(std::string_view text);

enum class Role : std::uint8_t { Console, Guest };

enum class ErrorCode : std::uint8_t {
    UnsupportedVersion,
    ClientTooOld,
    Unauthorized,
    InvalidCode,
    RateLimited,
    SessionFull,
    ProtocolError,
    Internal,
};
std::string_view wire_name(ErrorCode c);
std::string_view variant_name(ErrorCode c);

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    bool operator==(const IceServer&) const = default;
};

// Message kinds carry no default member initialisers: a variant of nested
// types must see them default-constructible before the outer type is complete.

// A member of a message as the writer, the reader and the debug form see it.
// One table per type drives all three, so they cannot drift apart.
namespace member {
enum Flags : std::uint8_t {
    Plain = 0,
    Secret = 1,      // masked in debug forms
    OmitAbsent = 2,  // an absent optional is left out instead of written as null
    Token = 4,       // read only as a bounded token (is_token), as it is stored and sent back later
};
template <typename C, typename T>
struct Member {
    std::string_view name;
    T C::*ptr;
    std::uint8_t flags;
};
template <typename C, typename T>
constexpr Member<C, T> plain(std::string_view name, T C::*ptr) {
    return {name, ptr, Plain};
}
template <typename C, typename T>
constexpr Member<C, T> secret(std::string_view name, T C::*ptr, std::uint8_t more = 0) {
    return {name, ptr, static_cast<std::uint8_t>(Secret | more)};
}
}  // namespace member

// The longest token the server may hand us to keep.
inline constexpr std::size_t kMaxTokenBytes = 4096;

// A token the server gives us to keep and give back (the reconnect key): one
// to kMaxTokenBytes visible ASCII characters (0x21 to 0x7e, so no white space
// and no line break; any base64 form fits), so that it can stand in a record
// line, a file or a log field as it is.
bool is_token(std::string_view text);

// ---------------------------------------------------------------------------
// SignalPayload: the set-up signals between the technician and us. Its
// members stand in the same object as "type", with its kind in "signal".

struct SignalPayload {
    struct Offer {
        static constexpr std::string_view wire = "offer", variant = "Offer";
        std::string sdp;
        std::vector<std::uint8_t> pake;
        static constexpr auto members() {
            return std::tuple{member::secret("sdp", &Offer::sdp), member::secret("pake", &Offer::pake)};
        }
        bool operator==(const Offer&) const = default;
    };
    struct Answer {
        static constexpr std::string_view wire = "answer", variant = "Answer";
        std::string sdp;
        std::vector<std::uint8_t> pake;
        FingerprintAuth auth;
        static constexpr auto members() {
            return std::tuple{member::secret("sdp", &Answer::sdp), member::secret("pake", &Answer::pake),
                              member::plain("auth", &Answer::auth)};
        }
        bool operator==(const Answer&) const = default;
    };
    struct Bekraftelse {
        static constexpr std::string_view wire = "bekraftelse", variant = "Bekraftelse";
        FingerprintAuth auth;
        static constexpr auto members() { return std::tuple{member::plain("auth", &Bekraftelse::auth)}; }
        bool operator==(const Bekraftelse&) const = default;
    };
    struct IceCandidate {
        static constexpr std::string_view wire = "ice_candidate", variant = "IceCandidate";
        std::string candidate;
        std::optional<std::string> sdp_mid;
        std::optional<std::uint16_t> sdp_mline_index;
        static constexpr auto members() {
            return std::tuple{member::plain("candidate", &IceCandidate::candidate),
                              member::plain("sdp_mid", &IceCandidate::sdp_mid),
                              member::plain("sdp_mline_index", &IceCandidate::sdp_mline_index)};
        }
        bool operator==(const IceCandidate&) const = default;
    };

    using Kind = std::variant<Offer, Answer, Bekraftelse, IceCandidate>;
    Kind kind;

    bool operator==(const SignalPayload&) const = default;
};

// ---------------------------------------------------------------------------
// ClientMessage: what we send.

struct ClientMessage {
    struct Hello {
        static constexpr std::string_view wire = "hello", variant = "Hello";
        std::uint32_t protocol_version;
        Role role;
        std::string client_version;
        static constexpr auto members() {
            return std::tuple{member::plain("protocol_version", &Hello::protocol_version),
                              member::plain("role", &Hello::role),
                              member::plain("client_version", &Hello::client_version)};
        }
        bool operator==(const Hello&) const = default;
    };
    struct CreateSession {
        static constexpr std::string_view wire = "create_session", variant = "CreateSession";
        std::string auth_token;
        std::optional<std::string> case_reference;
        static constexpr auto members() {
            return std::tuple{member::secret("auth_token", &CreateSession::auth_token),
                              member::plain("case_reference", &CreateSession::case_reference)};
        }
        bool operator==(const CreateSession&) const = default;
    };
    struct JoinSession {
        static constexpr std::string_view wire = "join_session", variant = "JoinSession";
        ServerKod code;
        static constexpr auto members() { return std::tuple{member::plain("code", &JoinSession::code)}; }
        bool operator==(const JoinSession&) const = default;
    };
    struct Reconnect {
        static constexpr std::string_view wire = "reconnect", variant = "Reconnect";
        std::string key;
        std::optional<std::string> auth_token;
        static constexpr auto members() {
            return std::tuple{member::secret("key", &Reconnect::key),
                              member::secret("auth_token", &Reconnect::auth_token, member::OmitAbsent)};
        }
        bool operator==(const Reconnect&) const = default;
    };
    struct Signal {
        static constexpr std::string_view wire = "signal", variant = "Signal";
        SignalPayload payload;
        bool operator==(const Signal&) const = default;
    };
    struct ExpectReturn {
        static constexpr std::string_view wire = "expect_return", variant = "ExpectReturn";
        bool expect;
        static constexpr auto members() { return std::tuple{member::plain("expect", &ExpectReturn::expect)}; }
        bool operator==(const ExpectReturn&) const = default;
    };
    struct Leave {
        static constexpr std::string_view wire = "leave", variant = "Leave";
        static constexpr auto members() { return std::tuple{}; }
        bool operator==(const Leave&) const = default;
    };

    using Kind = std::variant<Hello, CreateSession, JoinSession, Reconnect, Signal, ExpectReturn, Leave>;
    Kind kind;

    bool operator==(const ClientMessage&) const = default;
};

// ---------------------------------------------------------------------------
// ServerMessage: what the server sends. Every member is required.

struct ServerMessage {
    struct Welcome {
        static constexpr std::string_view wire = "welcome", variant = "Welcome";
        std::uint32_t protocol_version;
        std::string server_version;
        std::string min_client_version;
        static constexpr auto members() {
            return std::tuple{member::plain("protocol_version", &Welcome::protocol_version),
                              member::plain("server_version", &Welcome::server_version),
                              member::plain("min_client_version", &Welcome::min_client_version)};
        }
        bool operator==(const Welcome&) const = default;
    };
    struct SessionCreated {
        static constexpr std::string_view wire = "session_created", variant = "SessionCreated";
        SessionId session;
        ServerKod code;
        std::uint32_t expires_in_secs;
        std::string operator_name;
        std::string reconnect_key;
        static constexpr auto members() {
            return std::tuple{member::plain("session", &SessionCreated::session),
                              member::plain("code", &SessionCreated::code),
                              member::plain("expires_in_secs", &SessionCreated::expires_in_secs),
                              member::plain("operator_name", &SessionCreated::operator_name),
                              member::secret("reconnect_key", &SessionCreated::reconnect_key, member::Token)};
        }
        bool operator==(const SessionCreated&) const = default;
    };
    struct JoinAccepted {
        static constexpr std::string_view wire = "join_accepted", variant = "JoinAccepted";
        SessionId session;
        std::vector<IceServer> ice_servers;
        std::string reconnect_key;
        static constexpr auto members() {
            return std::tuple{member::plain("session", &JoinAccepted::session),
                              member::plain("ice_servers", &JoinAccepted::ice_servers),
                              member::secret("reconnect_key", &JoinAccepted::reconnect_key, member::Token)};
        }
        bool operator==(const JoinAccepted&) const = default;
    };
    struct PeerJoined {
        static constexpr std::string_view wire = "peer_joined", variant = "PeerJoined";
        std::vector<IceServer> ice_servers;
        static constexpr auto members() { return std::tuple{member::plain("ice_servers", &PeerJoined::ice_servers)}; }
        bool operator==(const PeerJoined&) const = default;
    };
    struct Signal {
        static constexpr std::string_view wire = "signal", variant = "Signal";
        SignalPayload payload;
        bool operator==(const Signal&) const = default;
    };
    struct PeerLeft {
        static constexpr std::string_view wire = "peer_left", variant = "PeerLeft";
        std::string reason;
        static constexpr auto members() { return std::tuple{member::plain("reason", &PeerLeft::reason)}; }
        bool operator==(const PeerLeft&) const = default;
    };
    struct PeerRestarting {
        static constexpr std::string_view wire = "peer_restarting", variant = "PeerRestarting";
        static constexpr auto members() { return std::tuple{}; }
        bool operator==(const PeerRestarting&) const = default;
    };
    struct PeerReturned {
        static constexpr std::string_view wire = "peer_returned", variant = "PeerReturned";
        std::vector<IceServer> ice_servers;
        static constexpr auto members() { return std::tuple{member::plain("ice_servers", &PeerReturned::ice_servers)}; }
        bool operator==(const PeerReturned&) const = default;
    };
    struct PeerAway {
        static constexpr std::string_view wire = "peer_away", variant = "PeerAway";
        static constexpr auto members() { return std::tuple{}; }
        bool operator==(const PeerAway&) const = default;
    };
    struct Reconnected {
        static constexpr std::string_view wire = "reconnected", variant = "Reconnected";
        SessionId session;
        std::vector<IceServer> ice_servers;
        std::string reconnect_key;
        static constexpr auto members() {
            return std::tuple{member::plain("session", &Reconnected::session),
                              member::plain("ice_servers", &Reconnected::ice_servers),
                              member::secret("reconnect_key", &Reconnected::reconnect_key, member::Token)};
        }
        bool operator==(const Reconnected&) const = default;
    };
    struct Error {
        static constexpr std::string_view wire = "error", variant = "Error";
        ErrorCode code;
        std::string message;
        static constexpr auto members() {
            return std::tuple{member::plain("code", &Error::code), member::plain("message", &Error::message)};
        }
        bool operator==(const Error&) const = default;
    };

    using Kind = std::variant<Welcome, SessionCreated, JoinAccepted, PeerJoined, Signal, PeerLeft, PeerRestarting,
                              PeerReturned, PeerAway, Reconnected, Error>;
    Kind kind;

    bool operator==(const ServerMessage&) const = default;
};

// ---------------------------------------------------------------------------
// Writing and reading.

// Appends the compact JSON of the message, members in their fixed order.
void serialize_client_message(const ClientMessage& msg, std::string& out);
std::string serialize_client_message(const ClientMessage& msg);

// Reads one frame's text strictly; the error text is the reader's wording
// followed by the line and column where reading stopped.
tl::expected<ServerMessage, std::string> parse_server_message(std::string_view text);

// Deepest nesting of arrays and objects the reader accepts (the outer object
// is level 1).
inline constexpr std::size_t kMaxDepth = 127;

// Debug forms: variant name and members; secrets print as "<dold, N byte>".
std::string debug_form(const ServerMessage& m);
std::string debug_form(const ClientMessage& m);
std::string debug_form(const SignalPayload& p);
std::string debug_form(const IceServer& s);
std::string debug_form(SessionId id);
std::string debug_form(ErrorCode c);

// ---------------------------------------------------------------------------
// Errors of the client.

struct SignalingError {
    struct Connect {
        std::string text;
        bool operator==(const Connect&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Malformed {
        std::string text;
        bool operator==(const Malformed&) const = default;
    };
    struct Unexpected {
        std::shared_ptr<const ServerMessage> message;
        bool operator==(const Unexpected& o) const {
            return message == o.message || (message && o.message && *message == *o.message);
        }
    };
    struct Refused {
        ErrorCode code;
        std::string message;
        bool operator==(const Refused&) const = default;
    };

    using Kind = std::variant<Connect, Disconnected, Malformed, Unexpected, Refused>;
    Kind kind;

    bool operator==(const SignalingError&) const = default;

    std::string display() const;
    std::string debug_form() const;
    // For callers that only pass the error on.
    ravlon_grund::Error to_error() const { return ravlon_grund::Error(display()); }
};

// The Malformed text of a frame that did not parse: the reader's text, ": ",
// then at most the first 200 characters of the frame, with the value of every
// member the message tables call secret masked.
std::string malformed_text(std::string_view parser_error, std::string_view frame);
inline constexpr std::size_t kMalformedFrameChars = 200;

template <typename T>
using SignalingResult = tl::expected<T, SignalingError>;

// ---------------------------------------------------------------------------
// The client.

// The longest wait for a server frame, a send, and the whole connect.
inline constexpr std::chrono::seconds kReplyTimeout{45};
// WebSocket messages above this size are refused: an SDP is a few KiB.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::uint32_t kProtocolVersion = 3;

// Limits of the waits before a client exists. Callers with a deadline of their
// own (the rejoin) pass what remains of it when that is shorter.
struct Limits {
    std::chrono::steady_clock::duration connect = kReplyTimeout;
    std::chrono::steady_clock::duration reply = kReplyTimeout;
    std::chrono::steady_clock::duration send = kReplyTimeout;
};

// The open secure WebSocket. Move-only; dropping it closes the socket without
// a close frame. Every operation on it runs on its own strand, so callers may
// await it from any executor. One read and one send (or the close) may run at
// the same time, each under its own deadline; not two reads or two sends.
class WebSocket {
public:
    struct Impl;
    WebSocket();
    explicit WebSocket(std::shared_ptr<Impl> impl);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    ~WebSocket();

    bool is_open() const;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// The joined client: owned by one task at a time and moved between them.
struct SignalingClient {
    std::chrono::steady_clock::duration read_timeout = kReplyTimeout;
    SessionId session;
    WebSocket stream;
    std::vector<IceServer> ice_servers;
    std::string reconnect_key;
    // The limit of each send.
    std::chrono::steady_clock::duration send_timeout = kReplyTimeout;
};

struct SignalEvent {
    struct Signal {
        SignalPayload payload;
        bool operator==(const Signal&) const = default;
    };
    struct PeerAway {
        bool restarting;
        bool operator==(const PeerAway&) const = default;
    };
    struct PeerReturned {
        bool operator==(const PeerReturned&) const = default;
    };
    struct PeerLeft {
        bool operator==(const PeerLeft&) const = default;
    };
    using Kind = std::variant<Signal, PeerAway, PeerReturned, PeerLeft>;
    Kind kind;
    bool operator==(const SignalEvent&) const = default;
};

// The parts of a wss URL.
struct Endpoint {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 443;
    std::string target;  // path and query, "/ws"
};
tl::expected<Endpoint, std::string> parse_wss_url(std::string_view url);

// Resolves, connects, runs TLS (system roots, SNI, host-name check) and the
// plain WebSocket upgrade, all within `limit`.
boost::asio::awaitable<SignalingResult<WebSocket>> connect_websocket(
    std::string url, std::chrono::steady_clock::duration limit = kReplyTimeout);

boost::asio::awaitable<SignalingResult<void>> say_hello(WebSocket& ws, std::string client_version, Role role,
                                                        Limits limits = {});

// Connects, says hello as guest and joins with the server part of `code`
// (code / 1000); the last three digits never leave through here.
boost::asio::awaitable<SignalingResult<SignalingClient>> join_session(std::string url, std::string client_version,
                                                                      std::uint32_t code, Limits limits = {});

boost::asio::awaitable<SignalingResult<void>> send_client_message(
    WebSocket& ws, ClientMessage msg, std::chrono::steady_clock::duration limit = kReplyTimeout);

boost::asio::awaitable<SignalingResult<void>> send_signal(SignalingClient& client, SignalPayload payload);

// Told of each frame a read skips, so a caller bounding the wait itself can
// restart it. Called on the connection's strand while the read is pending: it
// must not block, throw or use the WebSocket (pushing onto a queue is fine).
using SkippedFrameHook = std::function<void()>;

// The next server message; binary, ping and pong frames are skipped and each
// restarts the full `timeout`.
boost::asio::awaitable<SignalingResult<ServerMessage>> receive_server_message(
    WebSocket& ws, std::chrono::steady_clock::duration timeout);
// The same, calling `on_skipped` (may be empty) for each skipped frame. With
// no `timeout` (std::nullopt) nothing here ends the wait: the caller bounds
// it, e.g. by dropping the WebSocket, which ends the read as Disconnected.
boost::asio::awaitable<SignalingResult<ServerMessage>> receive_server_message(
    WebSocket& ws, std::optional<std::chrono::steady_clock::duration> timeout, SkippedFrameHook on_skipped);

// The next event, each read bounded by client.read_timeout.
boost::asio::awaitable<SignalingResult<SignalEvent>> receive_event(SignalingClient& client);
// The same with each read bounded by `timeout` (none: by the caller);
// `on_skipped` is called for each skipped frame and for each server message
// the event mapping discards, since either restarts the wait.
boost::asio::awaitable<SignalingResult<SignalEvent>> receive_event(
    SignalingClient& client, std::optional<std::chrono::steady_clock::duration> timeout, SkippedFrameHook on_skipped);

SignalingError unexpected_reply(ServerMessage msg);

// Sends leave and a close frame without status (failures ignored), then drops
// the connection without waiting for the server's answer.
boost::asio::awaitable<void> leave_and_close(SignalingClient client);

}  // namespace ravlon_transport::signaling

template <>
struct fmt::formatter<ravlon_transport::signaling::SignalingError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_transport::signaling::SignalingError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};

template <>
struct fmt::formatter<ravlon_transport::signaling::ServerMessage> : fmt::formatter<std::string_view> {
    auto format(const ravlon_transport::signaling::ServerMessage& m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_transport::signaling::debug_form(m), ctx);
    }
};

template <>
struct fmt::formatter<ravlon_transport::signaling::SignalPayload> : fmt::formatter<std::string_view> {
    auto format(const ravlon_transport::signaling::SignalPayload& p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_transport::signaling::debug_form(p), ctx);
    }
};
