#pragma once
// namespace ravlon_guest::main: the session runner, one connection's life. It
// joins with the code, or rejoins with the reconnect key and waits for the
// technician; keeps the return record current; brings the peer connection up,
// runs the control loop and then decides whether the session is over, must
// reconnect, or goes on with a new technician.
//
// The signalling client, the peer connection and the control loop are reached
// through the ports below, so that the runner can be driven by fakes and a
// clock the tests control.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "aterkomst.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_transport/peer/channel.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "sessionstyper.hpp"

namespace ravlon_guest::main {

namespace signaling = ravlon_transport::signaling;

inline constexpr std::chrono::seconds kRejoinPause{2};
inline constexpr std::chrono::milliseconds kEndSessionWait{300};
inline constexpr std::chrono::seconds kLeaveConfirmWait{2};
// How long the control channel's last message (the EndSession) gets to reach
// the technician before the connection is left and closed.
inline constexpr std::chrono::milliseconds kLastMessageWait{1000};
// Shown to the customer when the connection is not the one the technician
// offered; it says "försök" so the session screen shows it as it stands.
inline constexpr std::string_view kCertificateMismatchText =
    "Förbindelsen kunde inte säkras: teknikerns certifikat stämmer inte med erbjudandet. Be teknikern försöka igen";

using ravlon_grund::Clock;

// The signalling operations the runner composes.
class SignalingPort {
public:
    virtual ~SignalingPort() = default;
    virtual boost::asio::awaitable<signaling::SignalingResult<SignalingClient>> join_session(std::string url,
                                                                                             std::uint32_t code) = 0;
    virtual boost::asio::awaitable<signaling::SignalingResult<signaling::WebSocket>> connect_websocket(
        std::string url, std::chrono::steady_clock::duration limit) = 0;
    virtual boost::asio::awaitable<signaling::SignalingResult<void>> say_hello(
        signaling::WebSocket& ws, std::chrono::steady_clock::duration limit) = 0;
    virtual boost::asio::awaitable<signaling::SignalingResult<void>> send_client_message(
        signaling::WebSocket& ws, signaling::ClientMessage msg) = 0;
    virtual boost::asio::awaitable<signaling::SignalingResult<signaling::ServerMessage>> receive_server_message(
        signaling::WebSocket& ws, std::chrono::steady_clock::duration timeout) = 0;
    virtual boost::asio::awaitable<void> leave_and_close(SignalingClient client) = 0;
};
// The real client, speaking as this program's version.
SignalingPort& real_signaling();

// The connected peer connection as the runner holds it, with the session it
// carries.
class LivePeer {
public:
    virtual ~LivePeer() = default;
    // Runs the control loop on this connection.
    virtual boost::asio::awaitable<RunResult> run_session_loop(ReturnData& data, RunContext& ctx) = 0;
    // Stops what the control loop started on this connection (the screen
    // stream, the wallpaper guard, the session's tasks), then the desktop it
    // started them on.
    virtual void stop_session_resources() = 0;
    // True when the technician's EndSession arrives within `limit`.
    virtual boost::asio::awaitable<bool> wait_for_end_session(Clock& clock, std::chrono::milliseconds limit) = 0;
    // Lets what the control channel still holds reach the technician (at most
    // kLastMessageWait), then sends the connection loop the leave command and
    // waits at most `limit` for its confirmation.
    virtual boost::asio::awaitable<void> leave(Clock& clock, std::chrono::milliseconds limit) = 0;
    // Closes the peer connection and waits for the close to finish.
    virtual boost::asio::awaitable<void> close() = 0;
};

// Bringing the connection up.
class PeerPort {
public:
    virtual ~PeerPort() = default;
    // A failure carries a PeerFailure origin.
    virtual boost::asio::awaitable<tl::expected<std::unique_ptr<LivePeer>, SessionError>> connect(
        SignalingClient client, std::uint32_t code) = 0;
};

struct RunnerDeps {
    SignalingPort* signaling = nullptr;
    PeerPort* connection = nullptr;
    Clock* clock = nullptr;
    std::string endpoint;  // the compiled signalling endpoint
    ReconnectWindows windows;
    // The agent's record in the protected directory.
    std::optional<std::filesystem::path> protected_return_file = reboot::return_file_path();
    // The customer process's restart traces.
    reboot::RestartTraces traces = reboot::RestartTraces::of_this_program();
    // Puts consents given back into the window state and queues them for the
    // control loop as granted answers.
    std::function<void(ui::SharedUiState&, const ui::WeakCommandSender&, const std::vector<ConsentKind>&)>
        restore_given_consents;
};

// The runner over the real client and the given connection port.
RunnerDeps real_runner_deps(PeerPort& connection);

boost::asio::awaitable<RunResult> run_connection(SessionStart start, RunContext& ctx, RunnerDeps& deps);

// The runner as the outer loop calls it; `deps` must outlive the loop.
ConnectionRunner connection_runner(RunnerDeps& deps);

// The joined client, an end text, or an error.
struct RejoinOutcome {
    std::optional<SignalingClient> joined;
    RunResult result;  // meaningful when not joined
};
boost::asio::awaitable<RejoinOutcome> rejoin_and_wait_for_technician(reboot::Aterkomst record, Instant deadline,
                                                                     ReturnData& data, RunContext& ctx,
                                                                     RunnerDeps& deps);

// Completes on the customer's cancel or a closed queue; drops everything else.
boost::asio::awaitable<void> wait_for_cancel(ui::CommandReceiver& commands);

// True when an EndSession control message arrives before `limit` has passed;
// other messages are dropped; a closed channel gives false.
boost::asio::awaitable<bool> wait_for_end_session(const ravlon_transport::channel::ChannelQueue& control, Clock& clock,
                                                  std::chrono::milliseconds limit = kEndSessionWait);

// The record of the return data; none without a key. The deadline is the
// given one, or a fresh window from now.
std::optional<ReconnectPlan> build_return_record(const ReturnData& data, std::optional<Instant> deadline, Clock& clock);

// The agent's write into the protected directory, then the service is told.
ravlon_grund::Result<void> write_return_record(const reboot::Aterkomst& record, const ServiceSender& service,
                                               const std::optional<std::filesystem::path>& path);

}  // namespace ravlon_guest::main
