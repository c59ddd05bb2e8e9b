/*
 * Runs the customer's side of a session, one session at a time. It waits on the command queue for
 * a code or a saved return record. Before starting, it takes the session lock on a blocking pool.
 * It then calls the injected connection runner again and again for as long as the runner leaves a
 * next step (a new technician or a reconnect plan) in the shared slot. When the runs stop, it
 * shows the end screen or an error text, notifies the service if there is one, releases the lock
 * and goes back to waiting. SessionError keeps the typed failure next to its text chain, so a
 * server refusal code can still be found after contexts have been added.
 */
#include "session.hpp"

#include <exception>

#include <fmt/format.h>

#include "main.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_guest::main {

namespace {
namespace log = ravlon_grund::log;
constexpr std::string_view target = "ravlon_guest::main";

// Yields a code only for the Refused kind; every other signalling error gives nullopt.
std::optional<ErrorCode> refused_in(const SignalingError& e) {
    if (auto* r = std::get_if<SignalingError::Refused>(&e.kind)) return r->code;
    return std::nullopt;
}
}  // namespace

SessionError SessionError::signaling(SignalingError e) {
    // The text chain starts from the error's display text, while origin keeps the typed error so
    // that refused_code still sees it after context() has added lines above it.
    SessionError s(ravlon_grund::Error(e.display()));
    s.origin = std::move(e);
    return s;
}

SessionError SessionError::peer(PeerFailure f, std::string text) {
    SessionError s(ravlon_grund::Error(std::move(text)));
    s.origin = std::move(f);
    return s;
}

std::optional<ErrorCode> SessionError::refused_code() const {
    if (auto* s = std::get_if<SignalingError>(&origin)) return refused_in(*s);
    // A peer failure counts as a refusal only when it carries a signalling error as its cause.
    if (auto* p = std::get_if<PeerFailure>(&origin); p && p->signaling) return refused_in(*p->signaling);
    return std::nullopt;
}

std::string user_text_for_connect_error(const SessionError& err, std::string_view vendor_domain) {
    const std::string& message = err.error.message();
    // The message is shown as it stands when it already looks customer-facing. The vendor-domain
    // test is skipped when the domain is empty, because find("") matches at position 0 and would
    // make every message pass.
    const bool for_customer = message.find("Koden") != std::string::npos ||
                              message.find("försök") != std::string::npos ||
                              (!vendor_domain.empty() && message.find(vendor_domain) != std::string::npos) ||
                              message.starts_with("Teknikern");
    if (for_customer) return message;
    // The causes go in too: below "kunde inte ansluta" lies the server's own
    // reason, which is what the customer can act on.
    return fmt::format("Kunde inte ansluta. Kontrollera koden och försök igen.\n({})", err.error.display());
}

// Derives the last two labels of the signalling host, e.g. "ws.host.se:443" loses ":443" and then
// "ws.", giving "host.se".
std::string default_vendor_domain() {
    std::string_view host = RAVLON_SIGNALING_HOST;
    // A host containing ']' is a bracketed IPv6 literal whose colons are not a port, so nothing is
    // cut.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, colon);
    auto last = host.rfind('.');
    // last == 0 is returned early so that last - 1 below cannot wrap around.
    if (last == std::string_view::npos || last == 0) return std::string(host);
    auto before = host.rfind('.', last - 1);
    // A host with a single dot, such as "host.se", is already two labels and comes back whole.
    if (before == std::string_view::npos) return std::string(host);
    return std::string(host.substr(before + 1));
}

boost::asio::awaitable<void> run_customer_session(SessionHandles handles, ui::CommandReceiver commands,
                                                  SessionDeps deps) {
    // Without a shared pool, a private one-thread pool is created; it lives as long as this
    // coroutine.
    std::unique_ptr<ravlon_grund::BlockingPool> own_pool;
    ravlon_grund::BlockingPool* pool = deps.pool;
    if (!pool) {
        own_pool = std::make_unique<ravlon_grund::BlockingPool>("sessionsspärr", 1);
        pool = own_pool.get();
    }
    auto& state = *handles.ui;

    for (;;) {
        // Waiting: only a code or a saved return record starts a session.
        auto command = co_await commands.async_recv();
        if (!command) co_return;
        SessionStart start;
        if (auto* code = std::get_if<ui::SessionCommand::Code>(&command->kind)) {
            start.kind = SessionStart::Code{code->code};
        } else if (auto* resume = std::get_if<ui::SessionCommand::Resume>(&command->kind)) {
            start.kind = SessionStart::ReturnRecord{std::move(resume->record)};
        } else {
            // Any other command is dropped while no session runs.
            continue;
        }

        state.set_window_state(ui::WindowState{ui::WindowState::Connecting{}});

        sparr::LockOutcome lock;
        bool lock_task_failed = false;
        try {
            // Waiting for the lock blocks, so it runs on the pool; a thrown exception is treated
            // the same as a busy lock.
            auto taken = co_await pool->run(deps.wait_for_lock);
            lock = std::move(taken);
        } catch (const std::exception& e) {
            LOG_WARN(target, "spärrtråden föll", log::field("err", e.what()));
            lock_task_failed = true;
        }
        if (lock_task_failed || lock.kind == sparr::LockOutcome::Kind::Busy) {
            state.set_window_state(ui::WindowState{ui::WindowState::Failed{std::string(sparr::busy_text)}});
            continue;
        }

        // Running, as often as the runner asks; the lock stays held throughout.
        NextStep next;
        RunResult result;
        for (;;) {
            // The slot is emptied before each run, so a step left by the previous run cannot start
            // another one.
            next.reset();
            RunContext ctx{handles, commands, next};
            auto run_result = co_await deps.run_connection(std::move(start), ctx);
            result = std::move(run_result);
            state.modify([](ui::UiState& s) {
                s.presenting = false;
                s.presentation_control = false;
            });
            if (!next) break;
            if (auto* bundle = std::get_if<NewTechnicianBundle>(&*next)) {
                // Restart markers are cleared for a new technician but kept on reconnect, where
                // the session continues.
                reboot::clear_restart_markers(deps.traces);
                LOG_INFO(target, "fortsätter sessionen med den nya teknikern");
                state.begin_new_technician();
                start.kind = std::move(*bundle);
            } else {
                auto& plan = std::get<ReconnectPlan>(*next);
                // The restart traces stay: the session is still the same one.
                LOG_INFO(target, "förbindelsen bröts, återansluter");
                state.begin_reconnect(plan.deadline);
                start.kind = std::move(plan);
            }
        }

        // Over.
        reboot::clear_restart_markers(deps.traces);
        state.modify([](ui::UiState& s) {
            s.reconnect_deadline.reset();
            s.switching_technician = false;
        });
        if (result) {
            state.set_window_state(ui::WindowState{ui::WindowState::Ended{std::move(*result)}});
        } else {
            const auto& err = result.error();
            LOG_WARN(target, "sessionen misslyckades", log::field("err", err.error.display()));
            const auto code = err.refused_code();
            // Both version refusals set too_old, which show_connect_error receives next to the
            // text.
            const bool too_old = code && (*code == ErrorCode::UnsupportedVersion || *code == ErrorCode::ClientTooOld);
            if (too_old) {
                LOG_WARN(target, "servern tar inte emot den här versionen -- kunden ombeds ladda ner på nytt",
                         log::field("version", program_version));
            }
            state.show_connect_error(user_text_for_connect_error(err, deps.vendor_domain), too_old);
        }
        if (handles.service) {
            LOG_INFO(target, "sessionen tog slut, meddelar tjänsten");
            (*handles.service)(ServiceMessage::SessionSlut);
        }
        // The lock is freed only after the end state is shown and the service is told; the loop
        // then waits again.
        lock.handle.release();
    }
}

}  // namespace ravlon_guest::main
