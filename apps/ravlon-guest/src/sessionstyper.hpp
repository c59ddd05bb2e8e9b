#pragma once
// namespace ravlon_guest::main: what the outer session loop, the session runner
// and the control loop hand each other: how a session starts, how a run ends,
// the return data and the process's handles.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "aterkomst.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "ui.hpp"

namespace ravlon_guest::main {

using ravlon_proto::proto::ConsentKind;
using ravlon_transport::signaling::ErrorCode;
using ravlon_transport::signaling::SignalingClient;
using ravlon_transport::signaling::SignalingError;
using Instant = std::chrono::steady_clock::time_point;

// How a peer connection failed, as far as the session cares.
struct PeerFailure {
    enum class Kind {
        PeerLeft,             // the technician left
        Verification,         // the pairing proof failed
        MotpartenBorta,       // the technician went away during set-up
        CertificateMismatch,  // the DTLS certificate is not the one the offer named
        Other,
    };
    Kind kind = Kind::Other;
    // When the failure was the signalling connection's.
    std::optional<SignalingError> signaling;
};

// A session's error: its chain of texts, and the typed failure it began with,
// so that a refusal can be found however many contexts lie above it.
struct SessionError {
    ravlon_grund::Error error;
    std::variant<std::monostate, SignalingError, PeerFailure> origin;

    explicit SessionError(ravlon_grund::Error e) : error(std::move(e)) {}
    explicit SessionError(std::string text) : error(std::move(text)) {}
    static SessionError signaling(SignalingError e);
    static SessionError peer(PeerFailure f, std::string text);

    SessionError&& context(std::string text) && {
        error.context(std::move(text));
        return std::move(*this);
    }

    // The server's refusal code, when a refusal lies in the chain.
    std::optional<ErrorCode> refused_code() const;
    // The peer failure, when the chain began with one.
    const PeerFailure* peer_failure() const { return std::get_if<PeerFailure>(&origin); }
};

// The end text for the ended screen, or an error.
using RunResult = tl::expected<std::string, SessionError>;

// What the control loop hands over after the customer switched technician:
// the joined client (its session, ICE servers and key are the join reply's),
// the consents given and the new code.
struct NewTechnicianBundle {
    SignalingClient client;
    std::vector<ConsentKind> consents;
    std::uint32_t code = 0;
};

// The return data of a lost connection and the instant by which the rejoin
// must succeed.
struct ReconnectPlan {
    reboot::Aterkomst record;
    Instant deadline{};
    // The length of the window the deadline closes (the window shows it).
    std::chrono::seconds window{1800};
};

struct SessionStart {
    // No default member initialisers here: the variant needs its kinds
    // default-constructible before SessionStart is complete.
    struct Code {
        std::uint32_t code;
    };
    struct ReturnRecord {
        reboot::Aterkomst record;
    };
    using NewTechnician = NewTechnicianBundle;
    using Reconnect = ReconnectPlan;
    using Kind = std::variant<Code, ReturnRecord, NewTechnician, Reconnect>;
    Kind kind;
};

// How long a rejoin may go on: after a start from a saved return record, and
// after a connection that broke with no window of its own yet.
struct ReconnectWindows {
    std::chrono::seconds return_record{300};
    std::chrono::seconds fresh{1800};
};

// The return data the runner holds for the whole call and shares with the
// control loop.
struct ReturnData {
    std::string endpoint;
    std::optional<std::string> reconnect_key;  // an empty key counts as none
    std::uint32_t code = 0;
    std::vector<ConsentKind> consents;
    std::optional<Instant> deadline;  // fixed for the call
    std::chrono::seconds window{0};   // the length of the window `deadline` closes
    // Set by the control loop once the technician has introduced himself: a
    // break after that gets a fresh reconnect window.
    bool introduced = false;
    ReconnectWindows windows;
};

// Written by the runner or the control loop before the runner returns;
// emptied by the outer loop before each run.
using NextStep = std::optional<std::variant<NewTechnicianBundle, ReconnectPlan>>;

// The agent's messages to the service that the session sends.
enum class TjanstMeddelande : std::uint8_t { Ateranslot = 0, SendSas = 1, SessionSlut = 3, OverleverOmstart = 5 };
using ServiceSender = std::function<void(TjanstMeddelande)>;

// The process's handles that the loop holds for its whole life and lends to
// each run.
struct SessionHandles {
    std::shared_ptr<ui::SharedUiState> ui;
    ui::WeakCommandSender weak_commands;
    std::shared_ptr<void> view;            // the technician's-screen view, passed on
    std::optional<ServiceSender> service;  // agent only
};

// What one run gets: the handles, the command queue (the runner and the
// control loop read it while the session runs) and the slot.
struct RunContext {
    SessionHandles& handles;
    ui::CommandReceiver& commands;
    NextStep& next;
};

using ConnectionRunner = std::function<boost::asio::awaitable<RunResult>(SessionStart, RunContext&)>;

}  // namespace ravlon_guest::main
