#pragma once
// namespace ravlon_guest::main: the composition root of a customer session.
// It builds the real parts (this machine's desktop, the peer port, the runner
// over the real signalling client, the outer loop's lock and traces) and runs
// the outer session loop on them until the command queue closes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "aterkomst.hpp"
#include "fonster/fonsterror.hpp"
#include "ravlon_grund/kanal.hpp"
#include "kund/overgang.hpp"
#include "sessionstyper.hpp"
#include "kund/sparr.hpp"
#include "ui.hpp"

namespace ravlon_view::yta {
class SharedYta;
}

namespace ravlon_guest::main {

// The customer a root process acts for; no uid when he could not be found,
// and then no file moves, since it would move as root.
struct ActingFor {
    std::optional<uid_t> uid;
};

// What a customer session is built with; the defaults are the program's own.
struct CustomerSessionSettings {
    std::string endpoint;                     // empty: the compiled signalling endpoint
    std::optional<ReconnectWindows> windows;  // none: the usual ones
    reboot::RestartTraces traces = reboot::RestartTraces::of_this_program();
    // The agent's record in the protected directory.
    std::optional<std::filesystem::path> protected_return_file = reboot::return_file_path();
    // How long the single-customer lock is waited for.
    std::chrono::steady_clock::duration lock_give_up = sparr::kGiveUpAfter;
    // The folder received files go under; none: $HOME.
    std::optional<std::filesystem::path> home;
    // In a root process acting for a customer: that customer, whose ids the
    // file task takes on its own thread.
    std::optional<ActingFor> act_for_customer;
    // The hand-over to the elevated service; none: the technician hears there is none.
    std::shared_ptr<overgang::HandoverSystem> elevation;
    // The process's view of the technician's screen, which the window draws;
    // none: the session keeps its own.
    std::shared_ptr<ravlon_view::yta::SharedYta> view;
    // In the agent: where the technician's pictures go instead of a view.
    std::optional<ravlon_grund::Sender<fonsterror::BildMeddelande>> pictures;
};

// The customer's session with the real parts; returns when the command queue
// is closed.
boost::asio::awaitable<void> run_real_customer_session(SessionHandles handles, ui::CommandReceiver commands,
                                                       CustomerSessionSettings settings);

// The same on an io_context of the calling thread, until the loop returns. The
// context stops with the loop: what the loop left behind (an aborted task's
// reads, a connection still closing) does not keep the thread, and is
// destroyed here, with the context. An exception's text is logged.
void run_customer_session_thread(SessionHandles handles, ui::CommandReceiver commands,
                                 CustomerSessionSettings settings);

}  // namespace ravlon_guest::main
