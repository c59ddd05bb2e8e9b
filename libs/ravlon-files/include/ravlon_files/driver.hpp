#pragma once
// Sending one file after it was prepared (namespace ravlon_files::driver):
// the offer's answer, the window of chunks, acknowledgements, stalls and the
// receiver's verdict.

#include <chrono>
#include <cstdint>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ravlon_files/lib.hpp"
#include "ravlon_files/session.hpp"

namespace ravlon_files::driver {

namespace send_outcome {
struct Delivered {};
struct Rejected {};
struct Aborted {};
struct Failed {
    FileError err;
};
}  // namespace send_outcome
using SendOutcome =
    std::variant<send_outcome::Delivered, send_outcome::Rejected, send_outcome::Aborted, send_outcome::Failed>;

namespace ack_wait {
struct Acked {
    std::uint64_t through = 0;
};
struct TimedOut {};
struct PeerAborted {};
struct Closed {};
}  // namespace ack_wait
using AckWait = std::variant<ack_wait::Acked, ack_wait::TimedOut, ack_wait::PeerAborted, ack_wait::Closed>;

// Waits up to `wait` for the first Ack, then takes every message already
// queued, keeping the highest acknowledgement. Messages of another transfer
// are dropped.
boost::asio::awaitable<AckWait> wait_for_acks(session::FileChannel& channel, ravlon_grund::Clock& clock,
                                              ravlon_proto::proto::TransferId transfer,
                                              std::chrono::steady_clock::duration wait);

// Offers the prepared file and sends it; the outcome for the caller to log.
// An offer of the technician's that arrives meanwhile is rejected.
boost::asio::awaitable<SendOutcome> send_prepared(session::FileChannel& channel, ravlon_grund::Clock& clock,
                                                  OutgoingTransfer& t);

}  // namespace ravlon_files::driver
