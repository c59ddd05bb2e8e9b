#pragma once
// Shared by the engine's two halves: reading the channel with a deadline and
// telling the messages of the running transfer from the rest.

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ravlon_files/session.hpp"

namespace ravlon_files::detail {

struct ChannelEnded {};
struct DeadlinePassed {};
using Received = std::variant<session::FileMessage, ChannelEnded, DeadlinePassed>;

boost::asio::awaitable<Received> receive_until(session::FileChannel& channel, ravlon_grund::Clock& clock,
                                               ravlon_grund::Clock::Instant deadline);

ravlon_proto::proto::TransferId transfer_of(const session::FileMessage& m);
std::string reason_text(ravlon_proto::proto::AbortReason r);
std::string reason_text(ravlon_proto::proto::RejectReason r);

// Sends a reply whose failure the engine ignores.
boost::asio::awaitable<void> reply(session::FileChannel& channel, session::FileMessage m);

// While a file is being sent: an offer is rejected at once and a message of
// another transfer is dropped with a debug line. True for a message that
// belongs to `transfer`.
boost::asio::awaitable<bool> belongs_to_send(session::FileChannel& channel, const session::FileMessage& m,
                                             ravlon_proto::proto::TransferId transfer);

}  // namespace ravlon_files::detail
