#pragma once
// namespace ravlon_guest::main: the outer session loop. It turns a start
// command into sessions, under the single-customer lock, running the session
// runner as often as it asks (a new technician, a reconnect), then shows the
// outcome and clears the restart traces.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "aterkomst.hpp"
#include "ravlon_grund/blockerande.hpp"
#include "sessionstyper.hpp"
#include "kund/sparr.hpp"
#include "ui.hpp"

namespace ravlon_guest::main {

// The loop's dependencies; the program fills them with the real ones.
struct SessionDeps {
    ConnectionRunner run_connection;
    // The lock wait, blocking; run on `pool`.
    std::function<sparr::LockOutcome()> wait_for_lock = [] { return sparr::wait_for_session_lock(); };
    reboot::RestartTraces traces = reboot::RestartTraces::of_this_program();
    ravlon_grund::BlockingPool* pool = nullptr;  // none: a pool of the loop's own
    // The domain of the signalling host, a marker of texts meant for the customer.
    std::string vendor_domain;
};

// The text for the customer: the outermost message as it is when it is meant
// for the customer (only that message is looked at), otherwise the general
// advice with the message and its causes in parentheses.
std::string user_text_for_connect_error(const SessionError& err, std::string_view vendor_domain);

// The domain of the compiled signalling host (its last two labels).
std::string default_vendor_domain();

// Returns when the command queue is closed.
boost::asio::awaitable<void> run_customer_session(SessionHandles handles, ui::CommandReceiver commands,
                                                  SessionDeps deps);

}  // namespace ravlon_guest::main
