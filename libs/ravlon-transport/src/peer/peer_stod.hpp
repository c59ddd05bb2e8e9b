#pragma once
// Namespace ravlon_transport::peer::detail. What the peer's files share: the
// error helpers and the one way a signal goes to the technician.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ravlon_transport/peer/peer.hpp"
#include "ravlon_transport/signaling/signaling.hpp"

namespace ravlon_transport::peer::detail {

inline PeerError verification(ravlon_crypto::VerificationError e) { return PeerError{PeerError::Verification{e}}; }

// One signal to the technician. The message is built as a named value and the
// call made before it is awaited: g++ 12 destroys a class temporary that is
// passed by value inside a co_await expression twice.
inline boost::asio::awaitable<signaling::SignalingResult<void>> send_payload(SignalingClient& client,
                                                                             SignalPayload payload) {
    signaling::ClientMessage msg{signaling::ClientMessage::Signal{std::move(payload)}};
    auto sending = signaling::send_client_message(client.stream, std::move(msg), client.send_timeout);
    co_return co_await std::move(sending);
}

template <typename T>
inline tl::unexpected<PeerError> failed(T kind) {
    return tl::unexpected(PeerError{std::move(kind)});
}

}  // namespace ravlon_transport::peer::detail
