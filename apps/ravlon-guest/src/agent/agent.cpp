// Threads of this role: the main thread waits for the session; "agent-natverk"
// runs the session loop and "agent-tjanstror" writes to the service pipe, both
// joined; "agent-fonster" serves the window pipes with "agent-fonster-skriv"
// and "agent-fonster-bild", all three counted rather than joined, since they
// end with the window process, or when the role's end wakes the bridge;
// "logg-uppladdning" is started with the log.
#include "agent/agent.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "kund/kundsession.hpp"
#include "program.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/identitet.hpp"
#include "ravlon_plattform/inloggning.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"
#include "ravlon_proto/ror.hpp"
#include "ravlon_stream/sandare.hpp"
#include "reboot.hpp"
#include "kund/videoprov.hpp"
#include "tjanst/session_start.hpp"

namespace ravlon_guest::agent {

namespace {

namespace rlog = ravlon_grund::log;
namespace ror = ravlon_plattform::ror;
namespace processer = ravlon_plattform::processer;
namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
using ravlon_grund::Error;

constexpr std::string_view kLogTarget = "ravlon_guest::agent";
constexpr std::chrono::seconds kWriteBound{5};

tjanst::TjanstMeddelande to_wire(main::TjanstMeddelande m) {
    switch (m) {
        case main::TjanstMeddelande::Ateranslot: return tjanst::Ateranslot{};
        case main::TjanstMeddelande::SendSas: return tjanst::SendSas{};
        case main::TjanstMeddelande::SessionSlut: return tjanst::SessionSlut{};
        case main::TjanstMeddelande::OverleverOmstart: return tjanst::OverleverOmstart{};
    }
    return tjanst::SessionSlut{};
}

std::string message_name(const tjanst::TjanstMeddelande& m) {
    return std::holds_alternative<tjanst::SessionSlut>(m) ? "SessionSlut" : "ReconnectAvvisad";
}

// The service pipe, served by root only: a socket file under the root-owned
// pipe directory, and its server checked on top.
Result<OwnedFd> open_service_pipe() {
    for (int attempt = 0; attempt < kServicePipeAttempts; ++attempt) {
        if (auto conn = ror::connect_pipe(tjanst::kServicePipe, ror::Creator::Root)) {
            auto cred = ror::peer_credentials(conn->get());
            if (cred && cred->uid == 0) return std::move(*conn);
        }
        std::this_thread::sleep_for(kServicePipePause);
    }
    return tl::unexpected(Error("tjänstens styrrör dök aldrig upp").context("kunde inte nå tjänsten"));
}

// The account of the user logged on in `session`; none when it cannot be found.
std::optional<uid_t> customer_account(std::uint32_t session) {
    if (auto all = ravlon_plattform::inloggning::LoginManager().sessions())
        for (const auto& s : *all)
            if (s.id == session && !s.user.empty())
                if (auto uid = ravlon_plattform::identitet::uid_of_name(s.user)) return *uid;
    return std::nullopt;
}

// The customer's login session (this process's own) and its user, and the
// session the service now chooses for him when that is another one.
WindowPeerRule customer_rule() {
    WindowPeerRule rule;
    if (auto s = processer::login_session(processer::own_pid())) rule.session = *s;
    if (auto uid = customer_account(rule.session)) rule.uid = *uid;
    auto port = tjanst::system_session_port();
    const auto chosen =
        tjanst::choose_session(port->read_customer_session(), port->sessions(), port->console_session());
    if (chosen && *chosen != rule.session)
        if (auto uid = customer_account(*chosen); uid && *uid != 0) rule.chosen = SessionUser{*chosen, *uid};
    return rule;
}

// The listening window pipes, shared with the waker so that the role's end
// ends a wait for the window.
struct WindowPipes {
    std::shared_ptr<OwnedFd> vy, msg, bild;
};

std::optional<WindowPipes> create_window_pipes(const std::string& base, ror::PipeWaker& waker) {
    WindowPipes p;
    const std::pair<std::string, std::string_view> names[] = {
        {main::window_pipe_name(base), "kunde inte skapa vy-röret"},
        {main::message_pipe_name(base), "kunde inte skapa msg-röret"},
        {main::picture_pipe_name(base), "kunde inte skapa bildröret"}};
    std::shared_ptr<OwnedFd>* slots[] = {&p.vy, &p.msg, &p.bild};
    for (int i = 0; i < 3; ++i) {
        auto fd = ror::listen_pipe(names[i].first, ror::Creator::Root, 1);
        if (!fd) {
            LOG_ERROR(kLogTarget, names[i].second, rlog::field("err", fd.error().display()));
            return std::nullopt;  // the ones made so far close with `p`
        }
        *slots[i] = waker.share(std::move(*fd));
    }
    return p;
}

// Serves the window until it goes or `waker` wakes the bridge.
void run_window_bridge(TellService tell, std::shared_ptr<ui::SharedUiState> state, ui::CommandSender commands,
                       ravlon_grund::Receiver<fonsterror::BildMeddelande> pictures, WindowPeerRule rule,
                       std::shared_ptr<SnapshotTurns> turns, std::shared_ptr<ror::PipeWaker> waker) {
    if (auto r = ror::ensure_root_pipe_dir(); !r) {
        LOG_ERROR(kLogTarget, "kunde inte skapa vy-röret", rlog::field("err", r.error().display()));
        return;
    }
    const std::string base = main::window_pipe_base(processer::own_pid());
    auto pipes = create_window_pipes(base, *waker);
    if (!pipes) return;
    tell(tjanst::TjanstMeddelande{tjanst::StartaFonster{base}});
    const auto deadline = std::chrono::steady_clock::now() + kWindowConnectBound;
    auto& clock = ravlon_grund::real_clock();
    auto vy = accept_window_client(pipes->vy->get(), rule, deadline, clock, waker.get());
    auto msg = vy ? accept_window_client(pipes->msg->get(), rule, deadline, clock, waker.get()) : std::nullopt;
    auto bild = msg ? accept_window_client(pipes->bild->get(), rule, deadline, clock, waker.get()) : std::nullopt;
    if (!bild) {
        if (!waker->woken()) LOG_ERROR(kLogTarget, "kundfönstret anslöt aldrig");
        return;
    }
    pipes.reset();
    LOG_INFO(kLogTarget, "kundfönstret anslutet");
    auto open = std::make_shared<std::atomic<bool>>(true);
    start_window_writers({state, std::move(tell), std::move(*vy), std::move(*bild), std::move(pictures),
                          commands.downgrade(), [open] { return open->load(); }, std::move(turns)});
    const auto messages = waker->share(std::move(*msg));
    read_window_messages(messages->get(), std::move(commands));
    open->store(false);
    if (!waker->woken()) LOG_INFO(kLogTarget, "kundfönstret stängdes");
}

}  // namespace

// ------------------------------------------------------------ window peers

std::optional<std::string> window_peer_refusal(const WindowPeerRule& rule, std::int32_t pid, std::uint32_t uid,
                                               std::optional<std::uint32_t> session) {
    if (!session) return fmt::format("process {}, session okänd", pid);
    uid_t user = rule.uid;
    if (*session != rule.session) {
        if (!rule.chosen || *session != rule.chosen->session)
            return fmt::format("process {}, session {}", pid, *session);
        user = rule.chosen->uid;
    }
    if (uid != user) return fmt::format("process {}, session {}, uid {}", pid, *session, uid);
    return std::nullopt;
}

namespace {
// One turn of the wait for the window: up to the deadline, at most a log interval.
std::chrono::milliseconds window_wait_turn(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(kWindowRefusalLogInterval));
}
}  // namespace

std::optional<OwnedFd> accept_window_client(int listener, const WindowPeerRule& rule,
                                            std::chrono::steady_clock::time_point deadline, ravlon_grund::Clock& clock,
                                            const ror::PipeWaker* waker) {
    // Counted, so that a local process knocking in a loop cannot fill the log;
    // what is unlogged when the wait ends is logged then.
    ravlon_grund::LineTally refusals(kWindowRefusalLogInterval);
    auto admit = [&rule, &refusals, &clock](int fd) {
        auto cred = ror::peer_credentials(fd);
        std::optional<std::string> why;
        std::optional<std::uint32_t> session;
        if (!cred) {
            why = cred.error().display();
        } else {
            if (auto s = processer::login_session(cred->pid)) session = *s;
            why = window_peer_refusal(rule, cred->pid, cred->uid, session);
        }
        if (!why) {
            if (session && *session != rule.session)
                LOG_INFO(kLogTarget, "kundfönstret anslöt från kundens session", rlog::field("session", *session));
            return true;
        }
        refusals.log(clock.now(), rlog::Level::Warn, kLogTarget,
                     "en process utanför kundens session anslöt till fönsterröret, kopplas ner",
                     {rlog::field("fran", *why)});
        return false;
    };
    // In turns, so that a burst of refusals that has ended is logged between them.
    auto waited = ror::wait_for_client(listener, window_wait_turn(deadline), admit);
    for (; waited.end == ror::ClientWaitEnd::TimedOut && std::chrono::steady_clock::now() < deadline;
         waited = ror::wait_for_client(listener, window_wait_turn(deadline), admit))
        refusals.settle(clock.now());
    if (waited.end == ror::ClientWaitEnd::Connected) return std::move(waited.fd);
    if (waited.end == ror::ClientWaitEnd::Failed && !(waker && waker->woken()))
        LOG_ERROR(kLogTarget, "ConnectNamedPipe misslyckades", rlog::field("err", waited.error));
    return std::nullopt;
}

// ------------------------------------------------------------ writers

SnapshotTracker::Turn SnapshotTracker::step(const ui::UiState& state, fonsterror::Instant now,
                                            std::vector<std::string> log_session_ids) {
    Turn turn;
    auto snap = fonsterror::snapshot_of(state, now, std::move(log_session_ids));
    if (!last || fonsterror::encode(*last) != fonsterror::encode(snap)) {
        turn.write = snap;
        last = std::move(snap);
    }
    const auto& kind = state.window_state.kind;
    if (std::holds_alternative<ui::WindowState::InSession>(kind)) was_in_session = true;
    const bool over =
        std::holds_alternative<ui::WindowState::Failed>(kind) || std::holds_alternative<ui::WindowState::Ended>(kind);
    if (over && !end_reported) {
        turn.tell_service = was_in_session ? tjanst::TjanstMeddelande{tjanst::SessionSlut{}}
                                           : tjanst::TjanstMeddelande{tjanst::ReconnectAvvisad{}};
        end_reported = true;
    } else if (!over) {
        end_reported = false;
    }
    return turn;
}

std::optional<proto::Bytes> picture_body(const fonsterror::BildMeddelande& message) {
    proto::Bytes body = fonsterror::encode(message);
    if (body.size() > proto::kWindowCeiling) return std::nullopt;
    return body;
}

void run_service_pipe_writer(ravlon_grund::Receiver<ServiceItem> queue, OwnedFd pipe) {
    while (auto item = queue.recv()) {
        if (!*item) return;
        const proto::Bytes body = tjanst::encode_message(**item);
        if (auto r = rorram::write_frame(pipe.get(), body, proto::kServiceCeiling, kWriteBound); !r) {
            LOG_DEBUG(kLogTarget, "kunde inte skriva till tjänsten", rlog::field("err", r.error().display()));
            return;
        }
    }
}

void SnapshotTurns::begin() {
    std::lock_guard g(lock_);
    running_ = true;
}

void SnapshotTurns::turned() {
    {
        std::lock_guard g(lock_);
        ++turns_;
    }
    changed_.notify_all();
}

void SnapshotTurns::end() {
    {
        std::lock_guard g(lock_);
        running_ = false;
    }
    changed_.notify_all();
}

void SnapshotTurns::wait_for_fresh_turn(std::chrono::milliseconds bound) {
    std::unique_lock g(lock_);
    // The turn under way may have read the state before this call; the one after it has not.
    const std::uint64_t fresh = turns_ + 2;
    changed_.wait_for(g, bound, [&] { return !running_ || turns_ >= fresh; });
}

void run_snapshot_writer(std::shared_ptr<ui::SharedUiState> state, TellService tell, OwnedFd pipe,
                         std::function<bool()> keep_going, std::shared_ptr<SnapshotTurns> turns) {
    struct Stopped {
        SnapshotTurns* turns;
        ~Stopped() {
            if (turns) turns->end();
        }
    } stopped{turns.get()};
    SnapshotTracker tracker;
    while (keep_going()) {
        const ui::UiState now_state = state->snapshot();
        auto turn = tracker.step(now_state, std::chrono::steady_clock::now(), ravlon_logg::logg::sessions());
        if (turn.write) {
            const proto::Bytes body = fonsterror::encode(*turn.write);
            if (!rorram::write_frame(pipe.get(), body, proto::kWindowCeiling, kWriteBound)) {
                LOG_INFO(kLogTarget, "fönstret försvann, slutar skicka");
                return;
            }
        }
        if (turn.tell_service) {
            LOG_INFO(kLogTarget, "sessionen tog slut, meddelar tjänsten",
                     rlog::field("besked", message_name(*turn.tell_service)));
            tell(std::move(*turn.tell_service));
        }
        if (turns) turns->turned();
        std::this_thread::sleep_for(kSnapshotPeriod);
    }
}

void run_frame_writer(ravlon_grund::Receiver<fonsterror::BildMeddelande> pictures, OwnedFd pipe,
                      ui::WeakCommandSender commands) {
    while (auto message = pictures.recv()) {
        auto body = picture_body(*message);
        if (!body) {
            // One picture the window could not take would end its reader for good.
            LOG_WARN(kLogTarget, "för stor bild till fönstret, kastas och en nyckelbild begärs");
            (void)ui::send_weak(commands, ui::SessionCommand{ui::SessionCommand::RequestKeyframe{}});
            continue;
        }
        // No time bound: a window whose decoder has fallen behind takes
        // pictures slowly, and that is how it holds the pictures back; only a
        // window that is gone, whose end of the pipe is closed, ends this.
        if (!rorram::write_frame(pipe.get(), *body, proto::kWindowCeiling)) {
            LOG_INFO(kLogTarget, "fönstret försvann, slutar skicka bild");
            return;
        }
    }
}

void start_window_writers(WindowWriters w) {
    w.turns->begin();
    // The snapshot writer ends once the bridge stops, the frame writer with
    // the session's pictures, and either when the window goes.
    auto snapshots = ravlon_grund::try_spawn_detached(
        "agent-fonster-skriv", [state = w.state, tell = std::move(w.tell), vy = std::move(w.view_pipe),
                                keep_going = w.keep_going, turns = w.turns]() mutable {
            run_snapshot_writer(state, std::move(tell), std::move(vy), std::move(keep_going), turns);
        });
    if (!snapshots) w.turns->end();
    (void)ravlon_grund::try_spawn_detached(
        "agent-fonster-bild",
        [pictures = std::move(w.pictures), bild = std::move(w.picture_pipe), weak = std::move(w.commands)]() mutable {
            run_frame_writer(std::move(pictures), std::move(bild), std::move(weak));
        });
}

void read_window_messages(int pipe, ui::CommandSender commands) {
    rorram::read_frames<fonsterror::FonsterMeddelande>(
        pipe, proto::Ror::Msg, kLogTarget,
        [&](fonsterror::FonsterMeddelande message) { return commands.send(fonsterror::command_for(message)); });
}

// ------------------------------------------------------------ the role

void capture_hang_exit() {
    LOG_ERROR(kLogTarget, "fångsten har hängt sig -- agenten avslutas, tjänsten startar en ny");
    ravlon_logg::logg::flush();
    std::_Exit(3);
}

Result<void> run_agent_role() {
    LOG_INFO(kLogTarget, "agenten startar", rlog::field("version", main::kProgramVersion));
    main::start_video_probe();
    (void)ravlon_stream::stream::set_stall_hook(&capture_hang_exit);
    if (system_is_shutting_down()) {
        LOG_INFO(kLogTarget, "systemet stängs av -- agenten återansluter inte nu, väntar på omstarten");
        return {};
    }
    auto path = reboot::return_file_path();
    if (!path) return ravlon_grund::fail("hittar inte den skyddade katalogen");
    auto record = reboot::read_return_record(*path);
    if (!record) return ravlon_grund::fail("ingen sparad återkomst att ansluta med");
    auto pipe = open_service_pipe();
    if (!pipe) return tl::unexpected(std::move(pipe.error()));

    // None ends the writer once all that was queued is written.
    auto [service, service_rx] = ravlon_grund::unbounded_queue<ServiceItem>();
    auto started_writer =
        ravlon_grund::try_spawn_named("agent-tjanstror", [rx = std::move(service_rx), fd = std::move(*pipe)]() mutable {
            run_service_pipe_writer(std::move(rx), std::move(fd));
        });
    if (!started_writer)
        return tl::unexpected(std::move(started_writer.error())
                                  .context("kunde inte starta tjänstens rörtråd")
                                  .context("kunde inte nå tjänsten"));
    std::thread writer = std::move(*started_writer);
    TellService tell = [service](tjanst::TjanstMeddelande m) mutable { service.send(std::move(m)); };

    auto state = std::make_shared<ui::SharedUiState>();
    state->modify([](ui::UiState& s) {
        s.joined = true;
        s.window_state = ui::WindowState{ui::WindowState::Connecting{}};
    });
    auto [commands, receiver] = ui::command_queue();
    if (!commands.send(ui::SessionCommand{ui::SessionCommand::Resume{std::move(*record)}}))
        return ravlon_grund::fail("kommandokanalen stängdes direkt");
    auto [pictures, pictures_rx] = ravlon_grund::bounded_queue<fonsterror::BildMeddelande>(kPictureQueue);
    const WindowPeerRule rule = customer_rule();

    // The service ends this process when it hears of the session's end, so
    // the window is shown the end first (at once when there is no window).
    auto turns = std::make_shared<SnapshotTurns>();
    main::ServiceSender to_service = [tell, turns](main::TjanstMeddelande m) {
        if (m == main::TjanstMeddelande::SessionSlut) turns->wait_for_fresh_turn(kLastSnapshotBound);
        tell(to_wire(m));
    };
    main::SessionHandles handles{state, commands.downgrade(), nullptr, to_service};
    main::CustomerSessionSettings settings;
    // Always as the customer: a customer who cannot be found gets no file
    // task rather than one running as root.
    settings.act_for_customer = main::ActingFor{customer_account(rule.session)};
    // The technician's pictures go to the window, which shows them.
    settings.pictures = std::move(pictures);
    auto started_network = ravlon_grund::try_spawn_named(
        "agent-natverk", [handles, receiver = std::move(receiver), settings = std::move(settings)]() mutable {
            main::run_customer_session_thread(std::move(handles), std::move(receiver), std::move(settings));
        });
    if (!started_network) {
        // The writer ends once what was queued is written.
        service.send(ServiceItem{});
        writer.join();
        return tl::unexpected(std::move(started_network.error()).context("kunde inte starta nätverkstråden"));
    }
    std::thread network = std::move(*started_network);
    // The bridge holds the session's only full command sender: when the
    // window goes, the session ends. Without a bridge the session goes on
    // without the window, and the sender is kept here until it is over.
    std::optional<ui::CommandSender> without_window(commands);
    // Not joined: the agent ends with the session, not with the window. Its
    // end wakes the bridge, which then stops serving the window.
    auto waker = std::make_shared<ror::PipeWaker>();
    auto bridge = ravlon_grund::try_spawn_detached(
        "agent-fonster",
        [tell, state, commands = std::move(commands), pictures = std::move(pictures_rx), rule, turns, waker]() mutable {
            run_window_bridge(tell, state, std::move(commands), std::move(pictures), rule, turns, waker);
        });
    if (bridge) {
        without_window.reset();
    } else {
        LOG_ERROR(kLogTarget, "kunde inte starta fönsterbryggan", rlog::field("err", bridge.error().display()));
    }

    network.join();
    turns->wait_for_fresh_turn(kLastSnapshotBound);
    tell(tjanst::TjanstMeddelande{tjanst::SessionSlut{}});
    service.send(ServiceItem{});
    writer.join();
    // The window has been shown the end.
    waker->wake();
    LOG_INFO(kLogTarget, "agenten avslutas");
    return {};
}

}  // namespace ravlon_guest::agent
