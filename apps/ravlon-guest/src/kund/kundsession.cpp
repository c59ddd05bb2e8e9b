/*
 * Builds a customer session from its settings (this machine's desktop, the peer port over the real
 * signalling client, the runner, the lock wait) and runs the outer session loop on them. The
 * thread entry drives that coroutine on a local io_context and stops the context when it
 * completes.
 */
#include "kund/kundsession.hpp"

#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kund/korare.hpp"
#include "kund/peerport.hpp"
#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_transport/webrtc/forvarmning.hpp"
#include "kund/session.hpp"
#include "skrivbordsmiljo/skrivbordsmiljo.hpp"

namespace ravlon_guest::main {

namespace {
constexpr std::string_view kLogTarget = "ravlon_guest::main";

// Rethrowing is how the exception's text is reached; an exception not derived from std::exception
// is logged without text.
void log_session_failure(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& x) {
        LOG_ERROR(kLogTarget, std::string("sessionen föll: ") + x.what());
    } catch (...) {
        LOG_ERROR(kLogTarget, "sessionen föll");
    }
}
}  // namespace

boost::asio::awaitable<void> run_real_customer_session(SessionHandles handles, ui::CommandReceiver commands,
                                                       CustomerSessionSettings settings) {
    // The peer connection's slow first use, done while the customer types the code.
    ravlon_transport::webrtc::WarmUp warm_up;
    // An empty endpoint means the compiled one, so the peer port and the runner both get the same
    // resolved address.
    const std::string endpoint = settings.endpoint.empty() ? default_signaling_url() : settings.endpoint;
    skrivbordsmiljo::DesktopSettings desktop_settings;
    skrivbordsmiljo::FileTaskSettings& files = desktop_settings.files;
    files.ui = handles.ui;
    // The folder comes from the settings first, then $HOME; with neither, files.home keeps its
    // default.
    if (settings.home)
        files.home = *settings.home;
    else if (const char* home = std::getenv("HOME"))
        files.home = home;
    if (settings.act_for_customer) {
        // With a known uid the customer is looked up when the file task asks; without one,
        // customer_unknown is set so no file moves as root.
        if (const auto uid = settings.act_for_customer->uid)
            files.customer = [uid = *uid] { return ravlon_plattform::identitet::lookup_user(uid); };
        else
            files.customer_unknown = true;
    }
    desktop_settings.view = settings.view;
    desktop_settings.pictures = settings.pictures;
    skrivbordsmiljo::LinuxDesktop desktop(std::move(desktop_settings));
    auto port = real_peer_port(real_signaling(), endpoint, settings.traces, desktop, settings.elevation);

    // The runner lives in this coroutine's frame until the awaited session returns, which keeps
    // connection_runner's demand that deps outlive the loop.
    RunnerDeps runner = real_runner_deps(*port);
    runner.endpoint = endpoint;
    runner.protected_return_file = settings.protected_return_file;
    runner.traces = settings.traces;
    if (settings.windows) runner.windows = *settings.windows;

    SessionDeps deps;
    deps.run_connection = connection_runner(runner);
    deps.traces = settings.traces;
    deps.vendor_domain = default_vendor_domain();
    // The customer's lock: in a root process the customer's it acts for.
    sparr::LockPlace lock = sparr::own_lock_place();
    if (settings.act_for_customer) lock.customer = settings.act_for_customer->uid;
    // The lock place and give-up time are copied into the lambda, so each wait the loop asks for
    // uses them.
    deps.wait_for_lock = [give_up = settings.lock_give_up, lock = std::move(lock)] {
        return sparr::wait_for_session_lock(lock, ravlon_grund::real_clock(), give_up);
    };
    // Named first: g++ 12 may copy a braced temporary into a coroutine frame
    // bit for bit.
    auto session = run_customer_session(std::move(handles), std::move(commands), std::move(deps));
    co_await std::move(session);
}

void run_customer_session_thread(SessionHandles handles, ui::CommandReceiver commands,
                                 CustomerSessionSettings settings) {
    boost::asio::io_context io;
    auto run = run_real_customer_session(std::move(handles), std::move(commands), std::move(settings));
    // Stopping here means leftover work on the context cannot keep io.run() from returning.
    boost::asio::co_spawn(io, std::move(run), [&io](std::exception_ptr e) {
        io.stop();
        if (e) log_session_failure(std::move(e));
    });
    io.run();
}

}  // namespace ravlon_guest::main
