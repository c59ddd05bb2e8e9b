#include "kund/peerport.hpp"

#include <cstdlib>
#include <deque>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/blockerande.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/programfil.hpp"
#include "ravlon_proto/codec.hpp"
#include "kund/session.hpp"
#include "styrloop/styrloop.hpp"
#include "kund/videoprov.hpp"

namespace ravlon_guest::main {

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace peer = ravlon_transport::peer;
namespace proto = ravlon_proto::proto;
namespace sl = ravlon_guest::styrloop;
using ravlon_grund::Error;
using ravlon_grund::Result;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

// ------------------------------------------------------------ the connection

struct PortParts;

// What the control loop does on one connection: the desktop made for it, and
// what the loop started there, declared after it so that it stops first.
struct ConnectionSession {
    explicit ConnectionSession(std::unique_ptr<sl::ConnectionDesktop> made) : desktop(std::move(made)) {}
    std::unique_ptr<sl::ConnectionDesktop> desktop;
    sl::SessionResources resources;
};

// The connected peer connection: the runner's handle on it, the control
// loop's channel to the technician, and the session it carries, in one.
class PeerLink final : public LivePeer, public sl::ControlChannel {
public:
    PeerLink(peer::Connection connection, PortParts& port) : port_(port), conn_(std::move(connection)) {}
    using PcPtr = ravlon_transport::webrtc::PeerConnectionPtr;

    // LivePeer: the session
    asio::awaitable<RunResult> run_session_loop(ReturnData& data, RunContext& ctx) override;
    void stop_session_resources() override { session_.reset(); }

    Result<void> post(const proto::GuestMessage& message) {
        auto sent = peer::send_guest_message(*conn_.control.channel, message);
        if (sent) return {};
        if (!std::holds_alternative<peer::PeerError::TooLarge>(sent.error().kind)) send_failed_ = true;
        return ravlon_grund::fail(sent.error().display());
    }

    // sl::ControlChannel
    asio::awaitable<Result<void>> send(const proto::GuestMessage& message) override { co_return post(message); }

    asio::awaitable<Result<void>> send_input(const proto::InputEvent& event) override {
        auto bytes = proto::encode_for_data_channel(event);
        if (!bytes)
            co_return ravlon_grund::fail(fmt::format("indatahändelsen är för stor ({} byte)", bytes.error().size));
        if (auto sent = conn_.input.channel->send(*bytes); !sent) {
            send_failed_ = true;
            co_return tl::unexpected(std::move(sent.error()));
        }
        co_return Result<void>{};
    }

    asio::awaitable<std::optional<proto::ControlMessage>> receive_control() override {
        if (!unread_.empty()) co_return take_queued_control();
        co_return co_await peer::receive_control_messages(conn_.control.queue);
    }

    std::optional<proto::ControlMessage> take_queued_control() override {
        if (!unread_.empty()) {
            auto message = std::move(unread_.front());
            unread_.pop_front();
            return message;
        }
        return peer::take_queued_control_message(conn_.control.queue);
    }

    void unread(proto::ControlMessage message) override { unread_.push_front(std::move(message)); }

    asio::awaitable<std::uint8_t> receive_exit() override {
        auto exit = co_await conn_.loop->exits.async_recv();
        if (!exit) co_return std::uint8_t{3};
        co_return static_cast<std::uint8_t>(*exit);
    }

    Result<void> expect_return(bool expect) override {
        if (auto sent = peer::send_expect_return(*conn_.loop, expect); !sent)
            return ravlon_grund::fail(sent.error().display());
        return {};
    }

    bool has_video_track() const override { return conn_.media.screen.has_value(); }

    std::function<asio::awaitable<std::optional<proto::InputEvent>>()> input_events() override {
        return [queue = conn_.input.queue]() { return peer::receive_input_events(queue); };
    }

    std::size_t drop_queued_input() override { return ravlon_transport::channel::drop_unread(conn_.input.queue); }

    // LivePeer
    asio::awaitable<bool> wait_for_end_session(Clock& clock, std::chrono::milliseconds limit) override {
        for (const auto& message : std::exchange(unread_, {}))
            if (std::holds_alternative<proto::control::EndSession>(message)) co_return true;
        co_return co_await main::wait_for_end_session(conn_.control.queue, clock, limit);
    }

    asio::awaitable<void> leave(Clock& clock, std::chrono::milliseconds limit) override {
        // The peer connection closes after the leave: an EndSession still on
        // its way would otherwise go down with it. The input channel, which
        // nothing needs at the end, is the one closed to make sure of that.
        if (!co_await peer::deliver_before_leaving(conn_.control.channel, conn_.input.channel, clock, kLastMessageWait))
            LOG_DEBUG(kLogTarget, "teknikern bekräftade inte det sista i tid");
        auto [command, done] = peer::make_leave();
        if (!conn_.loop->commands.send(std::move(command))) co_return;
        auto confirmed = done.async_recv();
        const auto r = co_await ravlon_grund::within(std::move(confirmed), limit, clock);
        if (!r) LOG_DEBUG(kLogTarget, "förbindelsen bekräftade inte lämnandet i tid");
    }

    asio::awaitable<void> close() override {
        PcPtr pc = conn_.pc;
        auto closing = peer::close_in_background(pc);
        co_await std::move(closing);
    }

private:
    PortParts& port_;
    peer::Connection conn_;
    // A send that failed for the channel's sake (not for the message's size):
    // the loop's error then counts as a broken connection.
    bool send_failed_ = false;
    std::deque<proto::ControlMessage> unread_;  // taken off the channel, not handled
    // Last: it goes before the connection its desktop was made on.
    std::optional<ConnectionSession> session_;
};

// ------------------------------------------------- the privileged side, the switch

// The hand-over through `elevation`. The agent has none: it is where a
// session is handed over to, and the loop never asks it to hand over. The
// restart preparation is the real one.
class PeerHandover final : public sl::Handover {
public:
    PeerHandover(reboot::RestartTraces traces, std::shared_ptr<overgang::HandoverSystem> elevation)
        : traces_(std::move(traces)), elevation_(std::move(elevation)) {}
    sl::HandoverResult elevate_for_install(const reboot::Aterkomst& record) override {
        if (elevation_) return overgang::elevate_for_install(record, *elevation_);
        return sl::HandoverResult{sl::HandoverOutcome::Failed, Error("den här processen lämnar inte över sessionen")};
    }
    void exit_after_handover() override {
        ravlon_logg::logg::flush();
        // At once, as after an update: the session's threads still run, and
        // the exit handlers and static destructors would free what they use.
        ravlon_plattform::programfil::end_process_now(0);
    }
    Result<void> prepare_for_restart(const reboot::Aterkomst& record) override {
        return reboot::prepare_for_restart(record, traces_);
    }

private:
    reboot::RestartTraces traces_;
    std::shared_ptr<overgang::HandoverSystem> elevation_;
};

// The agent's link to the service, over the session's service sender.
class ServiceSenderLink final : public sl::ServiceLink {
public:
    explicit ServiceSenderLink(ServiceSender send) : send_(std::move(send)) {}
    void send(TjanstMeddelande message) override { send_(message); }
    Result<std::filesystem::path> write_protected_record(const reboot::Aterkomst& record) override {
        auto path = reboot::return_file_path();
        if (!path) return ravlon_grund::fail("hittar inte den skyddade katalogen");
        if (auto r = reboot::write_return_record_file(*path, record); !r) return tl::unexpected(std::move(r.error()));
        return *path;
    }

private:
    ServiceSender send_;
};

// The technician switch: a join through the runner's signalling.
class Switcher final : public sl::TechnicianSwitch {
public:
    Switcher(SignalingPort& signaling, std::string endpoint) : signaling_(signaling), endpoint_(std::move(endpoint)) {}
    asio::awaitable<Result<SignalingClient>> join(std::uint32_t code) override {
        std::string url = endpoint_;
        auto joining = signaling_.join_session(url, code);
        auto joined = co_await std::move(joining);
        if (!joined) {
            SessionError err = SessionError::signaling(std::move(joined.error())).context("kunde inte ansluta");
            co_return tl::unexpected(std::move(err.error));
        }
        co_return std::move(*joined);
    }
    std::string user_text(const Error& error) override {
        return user_text_for_connect_error(SessionError(error), default_vendor_domain());
    }

private:
    SignalingPort& signaling_;
    std::string endpoint_;
};

// What the port lends each of its connections; it outlives them.
struct PortParts {
    std::string endpoint;
    sl::Desktop& desktop;
    PeerHandover handover;
    Switcher switcher;
    ravlon_grund::BlockingPool pool{"styrloop"};
};

asio::awaitable<RunResult> PeerLink::run_session_loop(ReturnData& data, RunContext& ctx) {
    // What the desktop does for this connection, made for it and gone with it.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    ConnectionSession& session = session_.emplace(port_.desktop.for_connection({executor, *this, &conn_}));
    std::optional<ServiceSenderLink> service;
    if (ctx.handles.service) service.emplace(*ctx.handles.service);
    const sl::Dependencies deps{.channel = *this,
                                .ui = *ctx.handles.ui,
                                .commands = ctx.commands,
                                .weak_commands = ctx.handles.weak_commands,
                                .resources = session.resources,
                                .desktop = *session.desktop,
                                .handover = port_.handover,
                                .switcher = port_.switcher,
                                .pool = port_.pool,
                                .service = service ? &*service : nullptr,
                                .question = ui::consent_question,
                                .default_endpoint = port_.endpoint,
                                .timings = sl::Timings{},
                                .introduced = [&data] { data.introduced = true; }};
    auto running = main::run_session_loop(deps, data, ctx.next);
    auto result = co_await std::move(running);
    if (result) co_return RunResult(std::move(*result));
    SessionError err(std::move(result.error()));
    if (send_failed_) err.origin = PeerFailure{};
    co_return tl::unexpected(std::move(err));
}

// ------------------------------------------------------------------ the port

class RealPeerPort final : public PeerPort {
public:
    RealPeerPort(SignalingPort& signaling, std::string endpoint, reboot::RestartTraces traces, sl::Desktop& desktop,
                 std::shared_ptr<overgang::HandoverSystem> elevation)
        : parts_{.endpoint = endpoint,
                 .desktop = desktop,
                 .handover = PeerHandover(std::move(traces), std::move(elevation)),
                 .switcher = Switcher(signaling, std::move(endpoint))} {}

    asio::awaitable<tl::expected<std::unique_ptr<LivePeer>, SessionError>> connect(SignalingClient client,
                                                                                   std::uint32_t code) override {
        peer::JoinData join{client.session, client.ice_servers};
        // The screen goes as video when this computer can encode it.
        std::vector<proto::VideoCodec> codecs = main::video_probe_result();
        auto connecting = peer::connect(join, std::move(client), code, codecs);
        auto connected = co_await std::move(connecting);
        if (!connected) {
            const auto& e = connected.error();
            co_return tl::unexpected(SessionError::peer(peer_failure_of(e), e.display()));
        }
        co_return std::make_unique<PeerLink>(std::move(*connected), parts_);
    }

private:
    PortParts parts_;
};

}  // namespace

PeerFailure peer_failure_of(const peer::PeerError& error) {
    using E = peer::PeerError;
    if (std::holds_alternative<E::PeerLeft>(error.kind)) return PeerFailure{PeerFailure::Kind::PeerLeft, std::nullopt};
    if (std::holds_alternative<E::Verification>(error.kind))
        return PeerFailure{PeerFailure::Kind::Verification, std::nullopt};
    if (std::holds_alternative<E::CertificateMismatch>(error.kind))
        return PeerFailure{PeerFailure::Kind::CertificateMismatch, std::nullopt};
    if (std::holds_alternative<E::MotpartenBorta>(error.kind))
        return PeerFailure{PeerFailure::Kind::MotpartenBorta, std::nullopt};
    if (const auto* s = std::get_if<E::Signaling>(&error.kind)) return PeerFailure{PeerFailure::Kind::Other, s->error};
    return PeerFailure{PeerFailure::Kind::Other, std::nullopt};
}

std::unique_ptr<PeerPort> real_peer_port(SignalingPort& signaling, std::string endpoint, reboot::RestartTraces traces,
                                         styrloop::Desktop& desktop,
                                         std::shared_ptr<overgang::HandoverSystem> elevation) {
    return std::make_unique<RealPeerPort>(signaling, std::move(endpoint), std::move(traces), desktop,
                                          std::move(elevation));
}

}  // namespace ravlon_guest::main
