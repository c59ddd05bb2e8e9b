/*
 * Turns the window's commands into customer sessions. A code or a saved return record starts one.
 * The single-customer lock is taken on a blocking pool before the connection runner is called. The
 * runner is called again each time it asks for a new technician or a reconnect, and the last
 * result then goes to the screen. Restart traces are cleared, the service is told and the lock is
 * released before the next command is read. Connect errors keep their signaling or peer origin, so
 * a refusal code can be found later and the error turned into customer text.
 */
#include "kund/session.hpp"

#include <exception>

#include <fmt/format.h>

#include "program.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_guest::main {

namespace {
namespace rlog = ravlon_grund::log;
constexpr std::string_view kLogTarget = "ravlon_guest::main";

// Only a Refused kind carries a code; every other signaling error gives none.
std::optional<ErrorCode> refused_in(const SignalingError& e) {
    if (auto* r = std::get_if<SignalingError::Refused>(&e.kind)) return r->code;
    return std::nullopt;
}
}  // namespace

// The display text becomes the error message, and the whole error is kept as origin for
// refused_code().
SessionError SessionError::signaling(SignalingError e) {
    SessionError s(ravlon_grund::Error(e.display()));
    s.origin = std::move(e);
    return s;
}

SessionError SessionError::peer(PeerFailure f, std::string text) {
    SessionError s(ravlon_grund::Error(std::move(text)));
    s.origin = std::move(f);
    return s;
}

// A refusal is found either in a direct signaling error or in a signaling error carried inside a
// peer failure; any other origin gives none.
std::optional<ErrorCode> SessionError::refused_code() const {
    if (auto* s = std::get_if<SignalingError>(&origin)) return refused_in(*s);
    if (auto* p = std::get_if<PeerFailure>(&origin); p && p->signaling) return refused_in(*p->signaling);
    return std::nullopt;
}

std::string user_text_for_connect_error(const SessionError& err, std::string_view vendor_domain) {
    const std::string& message = err.error.message();
    // A message that already reads as meant for the customer is shown unchanged. The empty-domain
    // check matters because find of an empty view matches every message.
    const bool for_customer = message.find("Koden") != std::string::npos ||
                              message.find("försök") != std::string::npos ||
                              (!vendor_domain.empty() && message.find(vendor_domain) != std::string::npos) ||
                              message.starts_with("Teknikern");
    if (for_customer) return message;
    // Only the outermost message: the causes are technical and go to the log.
    return fmt::format("Kunde inte ansluta. Kontrollera koden och försök igen.\n({})", message);
}

// Keeps the last two labels of the signaling host: "x.y.z:443" loses ":443" at the last colon,
// then the last dot (3) and the one before it (1) give "y.z".
std::string default_vendor_domain() {
    std::string_view host = RAVLON_SIGNALING_HOST;
    // A host containing ']' keeps its colons, since the last colon there may belong to the address
    // and not to a port.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, colon);
    auto last = host.rfind('.');
    // A host with no dot, a dot only at the start, or just one dot ("y.z") is returned whole.
    if (last == std::string_view::npos || last == 0) return std::string(host);
    auto before = host.rfind('.', last - 1);
    if (before == std::string_view::npos) return std::string(host);
    return std::string(host.substr(before + 1));
}

namespace {

// Only a code or a saved return record starts a session.
std::optional<SessionStart> start_of(ui::SessionCommand& command) {
    if (auto* code = std::get_if<ui::SessionCommand::Code>(&command.kind))
        return SessionStart{SessionStart::Code{code->code}};
    if (auto* resume = std::get_if<ui::SessionCommand::Resume>(&command.kind))
        return SessionStart{SessionStart::ReturnRecord{std::move(resume->record)}};
    return std::nullopt;
}

// The single-customer lock, or none when another session holds it (or the
// lock's thread fell).
boost::asio::awaitable<std::optional<sparr::LockOutcome>> take_lock(ravlon_grund::BlockingPool& pool,
                                                                    SessionDeps& deps) {
    try {
        auto taken = co_await pool.run(deps.wait_for_lock);
        // Busy and a thrown lock thread both give none, and the caller shows the same busy text
        // for either.
        if (taken.kind == sparr::LockOutcome::Kind::Busy) co_return std::nullopt;
        co_return std::optional<sparr::LockOutcome>(std::move(taken));
    } catch (const std::exception& e) {
        LOG_WARN(kLogTarget, "spärrtråden föll", rlog::field("err", e.what()));
    }
    co_return std::nullopt;
}

// Runs the runner as often as it asks (a new technician, a reconnect); the
// last run's result.
boost::asio::awaitable<RunResult> run_as_often_as_asked(SessionStart& start, SessionHandles& handles,
                                                        ui::CommandReceiver& commands, SessionDeps& deps) {
    auto& state = *handles.ui;
    NextStep next;
    for (;;) {
        // Cleared before every run, so a step left over from the previous run cannot start another
        // one.
        next.reset();
        RunContext ctx{handles, commands, next};
        auto result = co_await deps.run_connection(std::move(start), ctx);
        // The presentation flags are reset after every run, whether or not another run follows.
        state.modify([](ui::UiState& s) {
            s.presenting = false;
            s.presentation_control = false;
        });
        if (!next) co_return result;
        if (auto* bundle = std::get_if<NewTechnicianBundle>(&*next)) {
            // A new technician starts the session afresh, so the restart markers go; a reconnect
            // keeps them.
            reboot::clear_restart_markers(deps.traces);
            LOG_INFO(kLogTarget, "fortsätter sessionen med den nya teknikern");
            state.begin_new_technician();
            start.kind = std::move(*bundle);
        } else {
            // Any step that is not a new technician is read as a reconnect plan.
            auto& plan = std::get<ReconnectPlan>(*next);
            // The restart traces stay: the session is still the same one.
            LOG_INFO(kLogTarget, "förbindelsen bröts, återansluter");
            state.begin_reconnect(plan.deadline, plan.window);
            start.kind = std::move(plan);
        }
    }
}

// The ended screen or the error, the restart traces gone, the service told.
void show_outcome(RunResult& result, SessionHandles& handles, const SessionDeps& deps) {
    auto& state = *handles.ui;
    // Cleared on success and failure alike, since the session is over either way.
    reboot::clear_restart_markers(deps.traces);
    state.modify([](ui::UiState& s) {
        s.reconnect_deadline.reset();
        s.switching_technician = false;
    });
    if (result) {
        state.set_window_state(ui::WindowState{ui::WindowState::Ended{std::move(*result)}});
    } else {
        const auto& err = result.error();
        LOG_WARN(kLogTarget, "sessionen misslyckades", rlog::field("err", err.error.display()));
        const auto code = err.refused_code();
        // Only these two codes ask the customer to download again.
        const bool too_old = code && (*code == ErrorCode::UnsupportedVersion || *code == ErrorCode::ClientTooOld);
        if (too_old) {
            LOG_WARN(kLogTarget, "servern tar inte emot den här versionen -- kunden ombeds ladda ner på nytt",
                     rlog::field("version", kProgramVersion));
        }
        state.show_connect_error(user_text_for_connect_error(err, deps.vendor_domain), too_old);
    }
    // Only an agent with a service handle tells the service.
    if (handles.service) {
        LOG_INFO(kLogTarget, "sessionen tog slut, meddelar tjänsten");
        (*handles.service)(TjanstMeddelande::SessionSlut);
    }
}

}  // namespace

boost::asio::awaitable<void> run_customer_session(SessionHandles handles, ui::CommandReceiver commands,
                                                  SessionDeps deps) {
    std::unique_ptr<ravlon_grund::BlockingPool> own_pool;
    ravlon_grund::BlockingPool* pool = deps.pool;
    // Without a pool from the caller, a single-thread pool of its own serves the lock wait for
    // this coroutine's lifetime.
    if (!pool) {
        own_pool = std::make_unique<ravlon_grund::BlockingPool>("sessionsspärr", 1);
        pool = own_pool.get();
    }
    for (;;) {
        auto command = co_await commands.async_recv();
        // A closed command channel ends the whole customer session loop.
        if (!command) co_return;
        auto start = start_of(*command);
        if (!start) continue;
        // Shown before the lock wait, so a slow lock still shows progress.
        handles.ui->set_window_state(ui::WindowState{ui::WindowState::Connecting{}});
        auto lock = co_await take_lock(*pool, deps);
        if (!lock) {
            handles.ui->set_window_state(ui::WindowState{ui::WindowState::Failed{std::string(sparr::kBusyText)}});
            continue;
        }
        // The lock stays held through every run.
        auto result = co_await run_as_often_as_asked(*start, handles, commands, deps);
        show_outcome(result, handles, deps);
        // Released only after the outcome is shown and the service told, so the next session
        // cannot start before then.
        lock->handle.reset();
    }
}

}  // namespace ravlon_guest::main
