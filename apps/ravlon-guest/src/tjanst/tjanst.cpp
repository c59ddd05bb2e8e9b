// Threads of this role: the main thread serves the service dispatcher, which
// runs the service's loop on "tjanst-huvud" (joined); "tjanst-styr-ror"
// serves the control pipe as long as the service runs, counted rather than
// joined, and woken by the service's end; "tjanst-agentvakt" watches one agent
// process and is joined when its watch is dropped.
#include "tjanst/tjanst.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ravlon_grund/besok.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_plattform/sas.hpp"
#include "ravlon_plattform/skyddad.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_proto/ror.hpp"
#include "tjanst/stadning.hpp"

namespace ravlon_guest::tjanst {
namespace {

namespace rlog = ravlon_grund::log;
namespace scm = ravlon_plattform::tjanstehanterare;
namespace fs = std::filesystem;
using ravlon_grund::OwnedFd;

// Log target for the service's messages.
constexpr std::string_view kTarget = "ravlon_guest::tjanst";

using ravlon_grund::Overloaded;

// True only when a record exists and its granted list holds SurviveReboot; here it is only logged.
bool survives_reboot(const std::optional<reboot::Aterkomst>& r) {
    return r && std::ranges::find(r->granted, reboot::ConsentKind::SurviveReboot) != r->granted.end();
}

// Events that a restart wait answers with waiting.
bool waits_for_restart(const TjanstHandelse& e) {
    // Any other event, such as StoppBegart or Nedstangning, still goes to decide_on_event during a
    // restart wait.
    return std::holds_alternative<handelse::Startade>(e) || std::holds_alternative<handelse::AgentDog>(e) ||
           std::holds_alternative<handelse::AktivSessionByttes>(e) ||
           std::holds_alternative<handelse::ReconnectAvvisad>(e) || std::holds_alternative<handelse::SessionSlut>(e);
}

// Log text: the agent's session id, or a placeholder when there is no agent.
std::string agent_session_text(const std::optional<AgentProcess>& a) {
    return a ? std::to_string(a->session) : "ingen agent";
}

}  // namespace

// ------------------------------------------------------------------- loop

void ServiceLoop::ensure_agent() {
    // A pid of 0 stands for no agent. Only an agent with a different pid afterwards is new, and
    // only a new agent gets a start time and a watch, so a kept agent is never watched twice.
    const int before = agent_ ? agent_->handle.pid() : 0;
    // Any start attempt ends a pending pause, whether the attempt came from the pause's deadline
    // or from another event.
    paused_start_.reset();
    starter_.ensure_agent_in_session(agent_, pending_window_);
    if (agent_ && agent_->handle.pid() != before) {
        agent_started_ = clock_.now();
        system_.watch_agent(agent_->handle);
    }
}

// The agent went away and the record lets a new one run: now, or after a
// pause when it keeps dying right after its start.
void ServiceLoop::agent_gone() {
    // An exit is quick when it comes less than kQuickExit after the start. A slower exit resets
    // the count to 0, so only an unbroken run of quick exits leads to a pause.
    const bool quick = agent_started_ && clock_.now() - *agent_started_ < kQuickExit;
    quick_exits_ = quick ? quick_exits_ + 1 : 0;
    if (quick_exits_ < kQuickExitsBeforePause) {
        ensure_agent();
        return;
    }
    // The pause doubles for each quick exit beyond the threshold, with the exponent capped at 6.
    // The exit at the threshold waits 1 s, the next 2 s, then 4 s, up to 64 s, and never more than
    // kLongestPause.
    const int doublings = std::min(quick_exits_ - kQuickExitsBeforePause, 6);
    const auto pause = std::min<std::chrono::seconds>(std::chrono::seconds(1L << doublings), kLongestPause);
    LOG_WARN(kTarget, "agenten dör gång på gång direkt efter starten -- väntar innan nästa start",
             rlog::field("sekunder", pause.count()));
    // No agent starts now. deadline() returns this instant, and on_deadline calls ensure_agent
    // once the instant has passed.
    paused_start_ = clock_.now() + pause;
}

ServiceLoop::Turn ServiceLoop::start() {
    // The record is judged before any agent starts; any decision but Continue cleans up and stops
    // the service without an agent.
    const auto decision = decide_on_event(handelse::Startade{}, record_, clock_.unix_now());
    if (!std::holds_alternative<beslut::Continue>(decision)) {
        LOG_INFO(kTarget, "skyddsnätet slog till vid start -- städar och avslutar");
        system_.cleanup();
        return Turn::Stop;
    }
    ensure_agent();
    return Turn::Go;
}

// The restart wait takes precedence. Without a current record, only a paused start can set a
// deadline; with neither, run_loop just blocks on its queue.
std::optional<ravlon_grund::Clock::Instant> ServiceLoop::deadline() const {
    if (restart_wait_) return *restart_wait_ + kRestartWait;
    if (!record_is_current(record_, clock_.unix_now())) return paused_start_;
    // The record is good until 72 hours after its time; then the session is over.
    const std::uint64_t now = clock_.unix_now();
    // The seconds left come from the unix clock and are added to the monotonic clock. A record
    // stamped at T with lifetime L, read at T+100, expires L-100 seconds from now. record_ is
    // dereferenced only after record_is_current accepted it.
    const auto expires = clock_.now() + std::chrono::seconds(*record_->senast_ansluten + kRecordLifetime - now);
    return paused_start_ ? std::min(*paused_start_, expires) : expires;
}

ServiceLoop::Turn ServiceLoop::on_deadline() {
    if (restart_wait_) {
        // run_loop may wake early, so the wait is checked again and continues until its full
        // length has passed.
        if (clock_.now() < *restart_wait_ + kRestartWait) return Turn::Go;
        LOG_WARN(kTarget, "datorn startade aldrig om -- tjänsten arbetar som vanligt igen",
                 rlog::field("start_vantar", deferred_start_));
        // The reboot did not come, so the manager is told the service runs again, and an agent
        // start held back during the wait happens now.
        system_.report(State::Running, kAcceptedWhileRunning);
        restart_wait_.reset();
        if (deferred_start_) {
            deferred_start_ = false;
            ensure_agent();
        }
        return Turn::Go;
    }
    if (record_is_current(record_, clock_.unix_now())) {
        // While the record is current, only a paused start that is due needs acting on; any other
        // wake just loops.
        if (paused_start_ && clock_.now() >= *paused_start_) ensure_agent();
        return Turn::Go;
    }
    LOG_INFO(kTarget, "återkomsten är för gammal -- sessionen är slut");
    return end();
}

// Reports StopPending, kills the agent and waits briefly for it, drops it even when the kill
// failed, then cleans up and stops the loop.
ServiceLoop::Turn ServiceLoop::end() {
    system_.report(State::StopPending, 0);
    // A privileged remote-control session never outlives its service.
    if (agent_) {
        if (auto killed = agent_->handle.kill(); !killed)
            LOG_WARN(kTarget, "kunde inte avsluta agenten", rlog::field("err", killed.error().display()),
                     rlog::field("session", agent_->session));
        else
            agent_->handle.wait_for(kAgentStopWait);
        agent_.reset();
    }
    system_.cleanup();
    return Turn::Stop;
}

ServiceLoop::Turn ServiceLoop::decide_and_act(const TjanstHandelse& event) {
    const std::uint64_t now = clock_.unix_now();
    ServiceDecision decision;
    // During a restart wait the listed events are answered with waiting and decide_on_event is not
    // asked. An agent death or a session switch also marks a deferred start, so on_deadline starts
    // the agent if the reboot never comes.
    if (restart_wait_ && waits_for_restart(event)) {
        decision = beslut::AwaitRestart{};
        LOG_INFO(kTarget, "datorn går ner -- väntar på omstarten", rlog::field("handelse", debug_form(event)));
        if (std::holds_alternative<handelse::AgentDog>(event) ||
            std::holds_alternative<handelse::AktivSessionByttes>(event))
            deferred_start_ = true;
    } else {
        decision = decide_on_event(event, record_, now);
    }
    return std::visit(
        Overloaded{
            [&](const beslut::AwaitRestart&) {
                // Only a shutdown begins the wait. A second shutdown keeps the first start time,
                // so the wait is not stretched.
                if (std::holds_alternative<handelse::Nedstangning>(event)) {
                    LOG_INFO(kTarget,
                             "datorn går ner med omstartssamtycke -- inga nya agenter förrän efter uppstarten");
                    if (!restart_wait_) restart_wait_ = clock_.now();
                }
                return Turn::Go;
            },
            [&](const beslut::Continue&) {
                // For any other event, Continue means ensuring the agent runs in the customer's
                // session, which may start, keep or move it.
                if (!std::holds_alternative<handelse::AgentDog>(event)) {
                    ensure_agent();
                    return Turn::Go;
                }
                // An AgentDog may come from the pipe's end rather than the process's, so the
                // process gets kAgentEndWait to exit before its state is judged.
                if (agent_) agent_->handle.wait_for(kAgentEndWait);
                if (agent_ && agent_->handle.running())
                    ensure_agent();  // the pipe went, the process stays
                else
                    agent_gone();
                return Turn::Go;
            },
            [&](const beslut::RewriteTime& r) {
                // Without a record there is nothing to stamp. The new time stays in memory even
                // when writing the file fails, so deadline() uses it either way.
                if (!record_) return Turn::Go;
                record_->senast_ansluten = r.time;
                if (auto w = system_.write_record(return_file_, *record_); !w)
                    LOG_WARN(kTarget, "kunde inte skriva om klockan i återkomstfilen",
                             rlog::field("err", w.error().display()));
                return Turn::Go;
            },
            [&](const beslut::End&) { return end(); },
        },
        decision);
}

ServiceLoop::Turn ServiceLoop::session_changed() {
    // A pending window is tried when the agent is not in another session. Success answers the
    // switch without asking decide_on_event; failure keeps the window pending and goes on to the
    // usual decision.
    if (starter_.agent_state(agent_) != AgentState::Elsewhere && pending_window_) {
        if (starter_.start_window(*pending_window_)) {
            LOG_INFO(kTarget, "startade kundfönstret efter inloggning");
            pending_window_.reset();
            return Turn::Go;
        }
    }
    return decide_and_act(handelse::AktivSessionByttes{});
}

ServiceLoop::Turn ServiceLoop::handle(ServiceInput item) {
    return std::visit(Overloaded{
                          [&](const input::SendSas&) {
                              system_.send_sas();
                              LOG_INFO(kTarget, "utförde Ctrl+Alt+Del (SendSAS)");
                              return Turn::Go;
                          },
                          [&](const input::StartaFonster& s) {
                              pending_window_.reset();
                              // A window that cannot start now is kept and tried again at the next
                              // session change; a new request replaces any older pending one.
                              if (!starter_.start_window(s.ror)) pending_window_ = s.ror;
                              return Turn::Go;
                          },
                          [&](const input::OverleverOmstart&) {
                              // Replaces the in-memory record with the file's current content;
                              // when the file cannot be read, record_ becomes empty, and
                              // deadline() and later decisions see that.
                              record_ = system_.read_record(return_file_);
                              LOG_INFO(kTarget, "läste om återkomsten efter omstartssamtycke",
                                       rlog::field("hittad", record_.has_value()),
                                       rlog::field("overlever", survives_reboot(record_)));
                              return Turn::Go;
                          },
                          [&](const input::Sessionsbyte& s) {
                              // A switch that names a session is acted on only when it is the
                              // customer's or the agent's; a switch without a session id is always
                              // treated as relevant.
                              if (s.session) {
                                  const auto chosen = starter_.choose_customer_session();
                                  const bool customers = chosen && *chosen == *s.session;
                                  const bool agents = agent_ && agent_->session == *s.session;
                                  if (!customers && !agents) {
                                      LOG_DEBUG(kTarget, "sessionsbyte hos någon annan, bortses från",
                                                rlog::field("session", *s.session),
                                                rlog::field("kundens", chosen ? std::to_string(*chosen) : "ingen"),
                                                rlog::field("agentens_session", agent_session_text(agent_)));
                                      return Turn::Go;
                                  }
                              }
                              return session_changed();
                          },
                          [&](const input::AgentAvslutad& a) {
                              // The pid check drops the end of an agent that has already been
                              // replaced, so a late report never leads to a decision about the
                              // current one.
                              if (!agent_ || agent_->handle.pid() != a.pid)
                                  return Turn::Go;  // an agent already replaced
                              LOG_INFO(kTarget, "agentens process har avslutats", rlog::field("pid", a.pid));
                              return decide_and_act(handelse::AgentDog{});
                          },
                          [&](const input::Handelse& h) {
                              if (std::holds_alternative<handelse::AktivSessionByttes>(h.handelse))
                                  return session_changed();
                              return decide_and_act(h.handelse);
                          },
                      },
                      item);
}

// Waits for queue items but never past the loop's deadline. A deadline already passed runs
// on_deadline without reading the queue, a timed-out wait runs it too, and a closed queue ends the
// loop. With no deadline it blocks until an item arrives or the queue closes.
void run_loop(ServiceLoop& loop, ravlon_grund::Receiver<ServiceInput>& items, ravlon_grund::Clock& clock) {
    for (;;) {
        std::optional<ServiceInput> item;
        if (auto d = loop.deadline()) {
            const auto left = *d - clock.now();
            if (left <= ravlon_grund::Clock::Duration::zero()) {
                if (loop.on_deadline() == ServiceLoop::Turn::Stop) return;
                continue;
            }
            auto got = items.recv_for(left);
            if (got)
                item = std::move(*got);
            else if (got.error() == ravlon_grund::RecvError::Closed)
                return;
            else {
                if (loop.on_deadline() == ServiceLoop::Turn::Stop) return;
                continue;
            }
        } else {
            item = items.recv();
            if (!item) return;
        }
        if (loop.handle(std::move(*item)) == ServiceLoop::Turn::Stop) return;
    }
}

// ------------------------------------------------------- the service itself

namespace {

// What the control handler reaches: set once per process.
struct Globals {
    // Guards both fields, which the control handler reads from another thread.
    std::mutex mutex;
    // Set once by service_main; a second start in the same process finds it set and stops.
    std::optional<ravlon_grund::Sender<ServiceInput>> events;
    std::optional<scm::StatusHandle> status;
};

// A function-local static, so it is built on first use by whichever thread calls first.
Globals& globals() {
    static Globals g;
    return g;
}

// The handle is copied under the lock and used outside it, so a status report never holds the
// mutex during the system call. A report before registration does nothing.
void set_status(State state, std::uint32_t accepted) {
    std::optional<scm::StatusHandle> handle;
    {
        std::lock_guard lock(globals().mutex);
        handle = globals().status;
    }
    if (handle) (void)scm::set_status(*handle, state, accepted);  // a failed report is ignored
}

// Works like set_status. An event sent before the queue exists, or a failed send, is dropped.
void send_event(ServiceInput item) {
    std::optional<ravlon_grund::Sender<ServiceInput>> events;
    {
        std::lock_guard lock(globals().mutex);
        events = globals().events;
    }
    if (events) (void)events->send(std::move(item));
}

// The shared reader's checks (one handle, no link, root's own file); no
// file at all is the usual state between sessions and is not warned about.
std::optional<reboot::Aterkomst> read_record_file(const fs::path& path) {
    // When the status check finds no file, none is returned without calling the reader. When the
    // file exists or the check fails, the shared reader decides.
    if (auto there = ravlon_plattform::skyddad::status_of(path); there && !*there) return std::nullopt;
    return reboot::read_return_record(path);
}

class SystemService final : public ServiceSystem {
public:
    void report(State state, std::uint32_t accepted) override { set_status(state, accepted); }
    std::optional<reboot::Aterkomst> read_record(const fs::path& path) override { return read_record_file(path); }
    Result<void> write_record(const fs::path& path, const reboot::Aterkomst& record) override {
        return reboot::write_return_record_file(path, record);
    }
    // As a service, not as a program of the user's.
    void send_sas() override { ravlon_plattform::sas::send_sas(false); }
    void cleanup() override { stadning::cleanup(); }
    void watch_agent(const ProcessHandle& agent) override {
        // Finished watches are pruned before a new one is added, so restarting agents over and
        // over does not grow the list without bound.
        std::erase_if(agent_watches_, [](const auto& w) { return w.finished(); });
        const int pid = agent.pid();
        // Each agent's end is reported once; the handle cannot confuse a reused id.
        auto watch = ravlon_plattform::processer::EndWatch::start(agent, "tjanst-agentvakt",
                                                                  [pid] { send_event(input::AgentAvslutad{pid}); });
        // If the watch cannot start, no AgentAvslutad comes for this agent; the pipe's end still
        // produces AgentDog.
        if (watch) agent_watches_.push_back(std::move(*watch));
    }

private:
    std::vector<ravlon_plattform::processer::EndWatch> agent_watches_;
};

}  // namespace

// Stop and preshutdown report StopPending at once, before the loop reads their event, and
// interrogate only repeats Running; the loop decides what each event does. Other controls are
// ignored, and every control returns 0.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t, std::optional<std::uint32_t> session) {
    switch (control) {
        case scm::kControlStop:
            set_status(State::StopPending, 0);
            send_event(input::Handelse{handelse::StoppBegart{}});
            break;
        case scm::kControlPreshutdown:
            set_status(State::StopPending, 0);
            send_event(input::Handelse{handelse::Nedstangning{}});
            break;
        case scm::kControlInterrogate: set_status(State::Running, kAcceptedWhileRunning); break;
        // The session id, when the manager gives one, lets handle() ignore switches in other
        // sessions.
        case scm::kControlSessionChange: send_event(input::Sessionsbyte{session}); break;
        default: break;
    }
    return 0;
}

void run_control_pipe(ravlon_grund::Sender<ServiceInput> events, ravlon_plattform::ror::PipeWaker& waker) {
    namespace ror = ravlon_plattform::ror;
    // Refusals go through a tally with kRefusalLogInterval instead of straight to the log.
    ravlon_grund::LineTally refusals(kRefusalLogInterval);
    // Only the agent, which runs as root, talks here.
    auto admit = [&refusals](int fd) {
        // A client whose credentials cannot be read is refused, and it is logged with uid "?".
        auto peer = ror::peer_credentials(fd);
        if (peer && peer->uid == 0) return true;
        refusals.log(ravlon_grund::real_clock().now(), rlog::Level::Warn, kTarget,
                     "avvisade en klient på tjänstens rör som inte är root",
                     {rlog::field("uid", peer ? std::to_string(peer->uid) : "?")});
        return false;
    };
    // Each round makes a new one-instance listener, serves at most one client and starts again.
    // The thread ends only when woken or when the queue is gone.
    while (!waker.woken()) {
        // Built in steps that stop at the first error: the root-only pipe directory, then a
        // root-only listener with one instance, then the fd handed to the waker.
        auto listener =
            ror::ensure_root_pipe_dir()
                .and_then([] { return ror::listen_pipe(kServicePipe, ror::Creator::Root, 1, ror::Clients::RootOnly); })
                .map([&waker](OwnedFd fd) { return waker.share(std::move(fd)); });
        if (!listener) {
            // Another try after a pause: the service must not stop listening for good.
            LOG_ERROR(kTarget, "kunde inte skapa tjänstens styrrör", rlog::field("err", listener.error().display()));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        // In turns, so that a burst of refusals that has ended is logged between them.
        auto waited = ror::wait_for_client((*listener)->get(), kRefusalLogInterval, admit);
        for (; waited.end == ror::ClientWaitEnd::TimedOut && !waker.woken();
             waited = ror::wait_for_client((*listener)->get(), kRefusalLogInterval, admit))
            refusals.settle(ravlon_grund::real_clock().now());
        listener->reset();  // one instance: nobody else connects while a client is served
        // A woken or failed wait goes back to the loop head, which checks the waker.
        if (waited.end != ror::ClientWaitEnd::Connected) continue;
        const auto client = waker.share(std::move(waited.fd));
        bool channel_gone = false;
        // Each frame becomes an input stamped with the current unix time; a failed send stops
        // reading at once.
        ravlon_plattform::rorram::read_frames<TjanstMeddelande>(
            client->get(), ravlon_proto::proto::Ror::Tjanst, kTarget, [&](TjanstMeddelande m) {
                if (!events.send(to_input(std::move(m), reboot::unix_now()))) channel_gone = true;
                return !channel_gone;
            });
        // A closed queue means the service loop is gone, and a woken waker means the service
        // ended, so in either case the thread ends instead of listening again.
        if (channel_gone || waker.woken()) return;
        // The client hung up. This is reported as AgentDog, and decide_and_act then checks whether
        // the agent's process still runs.
        if (!events.send(input::Handelse{handelse::AgentDog{}})) return;
    }
}

void service_main() {
    // Registration comes first, since without its handle no status can be reported; on failure the
    // function just returns.
    auto registered = scm::register_handler(kServiceName, control_handler);
    if (!registered) {
        LOG_ERROR(kTarget, "RegisterServiceCtrlHandlerExW misslyckades",
                  rlog::field("err", registered.error().display()));
        return;
    }
    {
        std::lock_guard lock(globals().mutex);
        globals().status = *registered;
    }
    // StartPending and then Running are reported at once, before the record or the agent is looked
    // at.
    set_status(State::StartPending, 0);
    set_status(State::Running, kAcceptedWhileRunning);

    auto [sender, receiver] = ravlon_grund::make_queue<ServiceInput>(0);
    {
        std::lock_guard lock(globals().mutex);
        // A queue already set means service_main ran before in this process. The shared status
        // handle is dropped, and Stopped is reported through the local handle.
        if (globals().events) {
            LOG_ERROR(kTarget, "tjänsten startades två gånger i samma process");
            globals().status.reset();
            (void)scm::set_status(*registered, State::Stopped, 0);
            return;
        }
        globals().events = sender;
    }
    SystemService system;
    auto stopped = [&] { set_status(State::Stopped, 0); };

    // Without the return file's path the record cannot be judged, so the service undoes the
    // installation and stops.
    auto return_file = reboot::return_file_path();
    if (!return_file) {
        LOG_ERROR(kTarget, "hittar inte återkomstfilen -- städar och avslutar");
        system.cleanup();
        return stopped();
    }
    std::error_code ec;
    // Only logged, next to whether a record was read, so a missing file can be told from an
    // unreadable one.
    const bool exists = fs::exists(*return_file, ec);
    auto record = system.read_record(*return_file);
    LOG_INFO(kTarget, "läste återkomsten vid tjänstestart", rlog::field("fil", return_file->string()),
             rlog::field("finns", exists), rlog::field("hittad", record.has_value()));

    // The pipe thread serves as long as the service runs; the service's end,
    // whichever way it goes, wakes it.
    auto waker = std::make_shared<ravlon_plattform::ror::PipeWaker>();
    ravlon_plattform::ror::PipeWaker::AtEnd wake_at_end{*waker};
    // A pipe thread that cannot start is only logged; the service runs on without messages from
    // the agent's pipe.
    if (auto started = ravlon_grund::try_spawn_detached("tjanst-styr-ror",
                                                        [events = sender, waker] { run_control_pipe(events, *waker); });
        !started)
        LOG_ERROR(kTarget, "kunde inte starta rörtråden", rlog::field("err", started.error().display()));

    // The agent and the window are started from this same program file.
    auto program = ravlon_plattform::sokvag::program_file();
    if (!program) {
        LOG_ERROR(kTarget, "hittar inte tjänstens egen exe -- städar och avslutar",
                  rlog::field("err", "/proc/self/exe går inte att läsa"));
        system.cleanup();
        return stopped();
    }
    auto port = system_session_port();
    SessionStarter starter(*port, *program);
    // The loop takes the record read above. The port and the starter live on this stack for the
    // loop's whole run.
    ServiceLoop loop(system, starter, ravlon_grund::real_clock(), *return_file, std::move(record));
    // A loop that stops in start() never reads the queue; Stopped is reported either way.
    if (loop.start() == ServiceLoop::Turn::Go) run_loop(loop, receiver, ravlon_grund::real_clock());
    stopped();
}

Result<void> run_service_role() {
    // Blocks until the service has ended; only a failure to start the dispatcher is an error.
    auto r = scm::run_dispatcher(kServiceName, service_main);
    if (!r) return ravlon_grund::fail("StartServiceCtrlDispatcherW misslyckades: {}", r.error().display());
    LOG_INFO(kTarget, "tjänsten avslutas");
    return {};
}

}  // namespace ravlon_guest::tjanst
