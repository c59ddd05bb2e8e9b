#pragma once
// Namespace ravlon_transport::peer.
// The loop of one peer connection: once it is up, one task watches the
// session's commands, the signalling server and the WebRTC stack's events,
// trickles our candidates, adds the technician's late ones, and reports with
// one byte why the connection ended. Also the release of a connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/kanal.hpp"
#include "ravlon_transport/peer/diagnostik.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"
#include "ravlon_transport/webrtc/webrtc_stats.hpp"

namespace ravlon_transport::peer {

// What the stack's handlers post: own candidate, the technician's data
// channel, a new connection state.
using PeerEvent = webrtc::PeerEvent;

// Why a connection ended; sent once by the loop.
enum class ConnectionExit : std::uint8_t {
    TechnicianAway = 0,
    TechnicianRestarting = 1,
    Left = 2,  // the technician left, or we did
    Lost = 3,  // connection or signalling lost
};

// The one-shot signal a Leave fires once it is carried out.
using Done = std::monostate;

struct ConnectionCommand {
    struct ExpectReturn {
        bool expect;
    };
    struct Leave {
        ravlon_grund::Sender<Done> done;
    };
    std::variant<ExpectReturn, Leave> kind;
};

// ---------------------------------------------------------------------------
// The signalling side of the loop.

// One signalling connection with its one persistent reader. A Beast read
// cannot be abandoned mid-frame, so the loop never reads itself: it waits on
// the reader's queue, which a lost race leaves untouched.
class SignalLink {
public:
    virtual ~SignalLink() = default;
    // The reader's next item, or nothing once it has ended. Cancellable
    // without losing an item.
    virtual boost::asio::awaitable<std::optional<SignalItem>> next() = 0;
    // An item that is already there; `ended` is set when the reader has ended
    // and nothing is left.
    virtual std::optional<SignalItem> try_next(bool& ended) = 0;
    virtual boost::asio::awaitable<signaling::SignalingResult<void>> send(signaling::ClientMessage msg) = 0;
    // Sends leave and a close frame without status (failures ignored) and
    // drops the connection.
    virtual boost::asio::awaitable<void> leave_and_close() = 0;
    // Gives the joined client back once the reader has ended.
    virtual std::optional<SignalingClient> take_client() = 0;
};

// The link over the reader the set-up started.
std::unique_ptr<SignalLink> feed_link(SignalFeed feed);

// ---------------------------------------------------------------------------
// The loop.

struct LoopOptions {
    // The signalling wait of one turn; it starts again every turn.
    std::chrono::steady_clock::duration read_timeout = signaling::kReplyTimeout;
    // The longest a send may take before the connection counts as lost.
    std::chrono::steady_clock::duration send_timeout = signaling::kReplyTimeout;
    // The path monitor beside the loop, over the loop's statistics; it ends
    // with the loop's handle, so a finished connection keeps no timer of its
    // own waiting in the runtime. None: no monitor.
    std::optional<natvag::MonitorTiming> path_monitor;
};

struct LoopParts {
    std::unique_ptr<SignalLink> signals;
    webrtc::PeerConnectionPtr pc;
    // Read by the drop snapshot; none: no snapshot.
    std::shared_ptr<webrtc_stats::StatsSource> stats;
    ravlon_grund::Receiver<ConnectionCommand> commands;
    ravlon_grund::Sender<ConnectionExit> exit;
};

// Runs until the connection ends; sends one exit byte and gives the client
// back after TechnicianAway and TechnicianRestarting. The peer events come
// from pc->events().
boost::asio::awaitable<std::optional<SignalingClient>> run_connection_loop(LoopParts parts, LoopOptions options = {});

// ---------------------------------------------------------------------------
// The running loop as the session holds it.

class ConnectionLoop {
public:
    // Starts the loop on `executor`. `stats` may be empty.
    static std::unique_ptr<ConnectionLoop> start(boost::asio::any_io_executor executor, SignalFeed feed,
                                                 webrtc::PeerConnectionPtr pc,
                                                 std::shared_ptr<webrtc_stats::StatsSource> stats,
                                                 LoopOptions options = {});
    // The same over any link (tests).
    static std::unique_ptr<ConnectionLoop> start(boost::asio::any_io_executor executor,
                                                 std::unique_ptr<SignalLink> link, webrtc::PeerConnectionPtr pc,
                                                 std::shared_ptr<webrtc_stats::StatsSource> stats,
                                                 LoopOptions options = {});
    // The release: see drop_connection.
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    ravlon_grund::Sender<ConnectionCommand> commands;
    ravlon_grund::Receiver<ConnectionExit> exits;
    // The client the loop gave back after exit 0 or 1; the queue ends when the
    // loop ended without one.
    ravlon_grund::Receiver<SignalingClient> returned_client;

    struct Task;

private:
    ConnectionLoop(ravlon_grund::Sender<ConnectionCommand> c, ravlon_grund::Receiver<ConnectionExit> e,
                   ravlon_grund::Receiver<SignalingClient> r, std::shared_ptr<Task> task);
    std::shared_ptr<Task> task_;
    friend void drop_connection(ConnectionLoop& loop);
};

// Queues ExpectReturn without waiting; ConnectionFailed once the loop ended.
PeerResult<void> send_expect_return(ConnectionLoop& loop, bool expect);

// A Leave command and the receiver of its completion signal.
std::pair<ConnectionCommand, ravlon_grund::Receiver<Done>> make_leave();

// Aborts the loop (no exit byte) and, when called inside the runtime the loop
// runs on, closes the peer connection in the background. Run by
// ~ConnectionLoop; a second call does nothing.
void drop_connection(ConnectionLoop& loop);

// Closes a released peer connection off the runtime's threads (the pipeline's
// stop can block).
boost::asio::awaitable<void> close_in_background(webrtc::PeerConnectionPtr pc);

}  // namespace ravlon_transport::peer

namespace ravlon_transport::natvag {
// Logs the pairs ICE tried when the set-up ended in Timeout or
// ConnectionFailed; any other error passes without a request. Returns the
// error unchanged.
boost::asio::awaitable<peer::PeerError> report_ice_failure(peer::PeerError error, webrtc_stats::StatsSource& stats);
}  // namespace ravlon_transport::natvag
