/*
 * Simulates a service control manager with one record directory per service under the root's
 * services directory. A record holds "konfig" (display name, start mode, argv, one per line),
 * "status" (state, accepted controls, pid), the deletion marker "radera" and, while the service
 * runs, the control socket "styr.sock". Manager creates, starts, queries, controls and removes
 * services, and it drives shutdown and boot. In the service process, run_dispatcher runs
 * service_main on its own thread while serving the socket, register_handler installs the handler
 * that requests reach, and set_status writes state back. An flock on the record directory keeps
 * status changes in order.
 */
#include "ravlon_plattform/tjanstehanterare.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ravlon_grund/thread.hpp"
#include "ravlon_plattform/maskinregister.hpp"
#include "unixuttag.hpp"

namespace ravlon_plattform::tjanstehanterare {
namespace {

namespace fs = std::filesystem;
using ravlon_grund::OwnedFd;

// A name must be a single path component of 1 to 64 bytes; the explicit length 3 makes
// find_first_of also look for the NUL byte.
bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
           name.find_first_of("/\n\0", 0, 3) == std::string_view::npos;
}

fs::path record_dir(const SimRoot& root, std::string_view name) { return root.services() / std::string(name); }

Result<fs::path> existing_record(const SimRoot& root, std::string_view name) {
    // An invalid name reports the same error as a missing service.
    if (!valid_name(name)) return ravlon_grund::fail(std::string(kNoSuchService));
    auto dir = record_dir(root, name);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return ravlon_grund::fail(std::string(kNoSuchService));
    return dir;
}

std::string status_text(const Status& s) {
    // Example: state 2, accepted 1 and pid 4711 are written as "2 1 4711" followed by a newline.
    return fmt::format("{} {} {}\n", static_cast<std::uint32_t>(s.state), s.accepted, s.pid);
}

Status parse_status(const std::string& text) {
    std::istringstream in(text);
    std::uint32_t state = 1, accepted = 0;
    long pid = 0;
    Status s;
    // All three numbers must parse and the state must be 1 to 4; otherwise the default Status is
    // returned whole, never a partly filled one.
    if (in >> state >> accepted >> pid && state >= 1 && state <= 4) {
        s.state = static_cast<State>(state);
        s.accepted = accepted;
        s.pid = static_cast<pid_t>(pid);
    }
    return s;
}

// A process that has ended but is not yet reaped (a zombie) counts as gone.
bool process_alive(pid_t pid) {
    // A pid of 0 or below, as set_status writes for a stopped service, is never alive.
    if (pid <= 0) return false;
    auto handle = processer::ProcessHandle::open(pid);
    return handle && handle->running();
}

Result<void> write_status(const fs::path& dir, const Status& s) {
    return simulering::write_state_file(dir / "status", status_text(s));
}

// The record goes once the service is stopped and marked.
void remove_if_marked(const fs::path& dir) {
    std::error_code ec;
    // Errors from the existence test and from the removal are ignored, and the whole directory
    // goes, marker included.
    if (fs::exists(dir / "radera", ec)) fs::remove_all(dir, ec);
}

// One status change at a time, across every process that touches the record:
// the manager writes "start pending" after it has started the service, and a
// service quick enough to report "running" before that must not be
// overwritten.
class RecordLock {
public:
    // Takes an flock on the directory descriptor and retries on EINTR. The lock lasts until the
    // descriptor closes when the object is destroyed. If the directory cannot be opened, no lock
    // is held and the caller continues.
    explicit RecordLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_) return;
        int rc;
        do rc = ::flock(fd_.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
    }

private:
    OwnedFd fd_;
};

// The status as last reported; a process that went without reporting is
// noted stopped. The caller holds the record's lock.
Result<Status> current_status(const fs::path& dir) {
    auto text = simulering::read_state_file(dir / "status");
    if (!text) return tl::unexpected(text.error());
    // A missing status file reads as the default Status.
    Status s = *text ? parse_status(**text) : Status{};
    // Finding a dead process rewrites the record as stopped and may delete a marked record, so
    // even a plain status query can make a service disappear.
    if (s.state != State::Stopped && !process_alive(s.pid)) {
        s = Status{};
        (void)write_status(dir, s);
        remove_if_marked(dir);
    }
    return s;
}

std::uint32_t required_accept(std::uint32_t code) {
    // Maps a control code to the accept bit the service must have reported. Any other code gives
    // 0, which control refuses unless the code is interrogate.
    switch (code) {
        case kControlStop: return kAcceptStop;
        case kControlSessionChange: return kAcceptSessionChange;
        case kControlPreshutdown: return kAcceptPreshutdown;
        default: return 0;
    }
}

// ---- the dispatcher's state in the service process

struct Dispatcher {
    // There is one dispatcher per process, created on first use, and its mutex guards every field;
    // running is true only between run_dispatcher's setup and its finish.
    std::mutex mutex;
    std::string name;
    SimRoot root;
    Handler handler;
    bool running = false;
};

Dispatcher& dispatcher() {
    static Dispatcher d;
    return d;
}

void serve_control(int client) {
    std::uint32_t request[4] = {};
    auto uid = sim_detail::peer_uid(client);
    // Only a peer running as uid 0 is served, and only after all 16 request bytes arrive;
    // otherwise the connection is closed without an answer.
    if (!uid || *uid != 0 || !sim_detail::read_all(client, request, sizeof request)) return;
    Handler handler;
    {
        std::lock_guard lock(dispatcher().mutex);
        // The handler is copied and called outside the lock, so the handler may itself call
        // register_handler without deadlocking on the mutex.
        handler = dispatcher().handler;
    }
    // ERROR_SERVICE_CANNOT_ACCEPT_CTRL before a handler is registered.
    std::uint32_t answer = 1061;
    if (handler)
        answer = handler(request[0], request[1], request[2] ? std::optional<std::uint32_t>(request[3]) : std::nullopt);
    sim_detail::write_all(client, &answer, sizeof answer);
}

}  // namespace

std::string_view state_name(State s) {
    switch (s) {
        case State::Stopped: return "STOPPED";
        case State::StartPending: return "START_PENDING";
        case State::StopPending: return "STOP_PENDING";
        case State::Running: return "RUNNING";
    }
    // Reached only for a value outside the four named states.
    return "?";
}

// ------------------------------------------------------------- manager

Result<void> Manager::create(const ServiceConfig& config) const {
    // Newlines are refused in arguments and in the display name because konfig stores one item per
    // line and config splits it the same way.
    if (!valid_name(config.name)) return ravlon_grund::fail("ogiltigt tjänstenamn");
    if (config.argv.empty() || config.argv[0].empty() || config.argv[0][0] != '/')
        return ravlon_grund::fail("tjänstens program måste anges med hela sökvägen");
    for (const auto& a : config.argv)
        if (a.find('\n') != std::string::npos) return ravlon_grund::fail("radbrytning i tjänstens argument");
    if (config.display_name.find('\n') != std::string::npos) return ravlon_grund::fail("radbrytning i visningsnamnet");
    if (auto r = simulering::ensure_state_dir(root_.services()); !r) return r;
    auto dir = record_dir(root_, config.name);
    std::error_code ec;
    // Any existing directory, marked or not, is refused; a marked one goes only once its service
    // has stopped.
    if (fs::exists(dir, ec)) {
        if (fs::exists(dir / "radera", ec)) return ravlon_grund::fail(std::string(kMarkedForDelete));
        return ravlon_grund::fail("tjänsten finns redan");
    }
    if (auto r = simulering::ensure_state_dir(dir); !r) return r;
    // Example: display name "Demo", auto start and argv {"/usr/bin/x", "-v"} give
    // "Demo\nauto\n/usr/bin/x\n-v\n".
    std::string text = config.display_name + "\n" + (config.auto_start ? "auto" : "manuell") + "\n";
    for (const auto& a : config.argv) text += a + "\n";
    if (auto r = simulering::write_state_file(dir / "konfig", text); !r) return r;
    // The record starts out with the default Status.
    return write_status(dir, Status{});
}

Result<ServiceConfig> Manager::config(std::string_view name) const {
    auto dir = existing_record(root_, name);
    if (!dir) return tl::unexpected(dir.error());
    auto text = simulering::read_state_file(*dir / "konfig");
    if (!text) return tl::unexpected(text.error());
    if (!*text) return ravlon_grund::fail(std::string(kNoSuchService));
    ServiceConfig c;
    c.name = std::string(name);
    std::istringstream in(**text);
    std::string start;
    std::getline(in, c.display_name);
    std::getline(in, start);
    // Any second line other than "auto" means manual start.
    c.auto_start = start == "auto";
    for (std::string line; std::getline(in, line);) c.argv.push_back(line);
    return c;
}

std::vector<std::string> Manager::services() const {
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable services directory gives an empty list, and the entries are not checked with
    // valid_name here.
    for (const auto& e : fs::directory_iterator(root_.services(), ec))
        if (e.is_directory(ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Result<Status> Manager::status(std::string_view name) const {
    auto dir = existing_record(root_, name);
    if (!dir) return tl::unexpected(dir.error());
    // The lock covers the read and any stale-process cleanup done in current_status.
    RecordLock lock(*dir);
    return current_status(*dir);
}

bool Manager::marked_for_deletion(std::string_view name) const {
    std::error_code ec;
    return valid_name(name) && fs::exists(record_dir(root_, name) / "radera", ec);
}

Result<processer::ProcessHandle> Manager::start(std::string_view name) const {
    auto c = config(name);
    if (!c) return tl::unexpected(c.error());
    // A marked record cannot be started, even while it still exists.
    if (marked_for_deletion(name)) return ravlon_grund::fail(std::string(kMarkedForDelete));
    const auto dir = record_dir(root_, name);
    // Held until "start pending" is written: the service's first report waits for it.
    RecordLock lock(dir);
    auto s = current_status(dir);
    if (!s) return tl::unexpected(s.error());
    // current_status has already turned a dead process's record to stopped, so only a live service
    // blocks the start.
    if (s->state != State::Stopped) return ravlon_grund::fail("tjänsten kör redan");
    // The child gets only a fixed PATH in its environment and is started detached.
    processer::SpawnRequest request{
        .argv = c->argv, .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, .as = std::nullopt, .detached = true};
    auto child = processer::spawn(request);
    if (!child) return tl::unexpected(child.error());
    if (auto r = write_status(dir, Status{State::StartPending, 0, child->pid()}); !r) return tl::unexpected(r.error());
    // The caller receives the child's handle, whose pid is the one now recorded in the status.
    return child;
}

Result<void> Manager::control(std::string_view name, std::uint32_t code, std::uint32_t event_type,
                              std::optional<std::uint32_t> session) const {
    // status releases the record lock before the socket exchange, so the service can call
    // set_status while it handles the request.
    auto s = status(name);
    if (!s) return tl::unexpected(s.error());
    if (s->state == State::Stopped) return ravlon_grund::fail(std::string(kNotRunning));
    const std::uint32_t needed = required_accept(code);
    // Interrogate is always let through; any other code needs its accept bit, so a stop needs
    // kAcceptStop among the accepted bits.
    if (code != kControlInterrogate && (needed == 0 || (s->accepted & needed) == 0))
        return ravlon_grund::fail(std::string(kCannotAccept));
    auto fd = sim_detail::connect_to(record_dir(root_, name) / "styr.sock");
    if (!fd) return tl::unexpected(fd.error().context(std::string(kCannotAccept)));
    auto uid = sim_detail::peer_uid(fd->get());
    // The socket's peer must run as uid 0, the same rule that serve_control applies to the
    // manager.
    if (!uid || *uid != 0) return ravlon_grund::fail("tjänstens styrsocket ägs inte av root");
    // Sends the code, event type, session flag and session as four uint32 words, then waits for a
    // four-byte answer; a nonzero answer is the handler's error code.
    std::uint32_t request[4] = {code, event_type, session ? 1u : 0u, session.value_or(0)};
    std::uint32_t answer = 0;
    if (!sim_detail::write_all(fd->get(), request, sizeof request) || !sim_detail::read_all(fd->get(), &answer, 4))
        return ravlon_grund::fail("tjänsten svarade inte på styrkoden");
    if (answer != 0) return ravlon_grund::fail("{} (fel {})", kCannotAccept, answer);
    return {};
}

Result<void> Manager::remove(std::string_view name) const {
    auto dir = existing_record(root_, name);
    if (!dir) return tl::unexpected(dir.error());
    if (marked_for_deletion(name)) return ravlon_grund::fail(std::string(kMarkedForDelete));
    // The marker is written first. A stopped service's record then goes at once. A running one's
    // record goes when the service reports Stopped through set_status, when current_status finds
    // it dead, or at boot.
    if (auto r = simulering::write_state_file(*dir / "radera", "1\n"); !r) return r;
    auto s = status(name);
    if (s && s->state == State::Stopped) remove_if_marked(*dir);
    return {};
}

void Manager::notify_session_change(std::uint32_t event_type, std::uint32_t session) const {
    // Failures are ignored, so one unreachable service does not keep the others from being told.
    for (const auto& name : services()) {
        auto s = status(name);
        if (s && (s->accepted & kAcceptSessionChange)) (void)control(name, kControlSessionChange, event_type, session);
    }
}

void Manager::shutdown(std::chrono::milliseconds bound) const {
    // Every process asks whether the machine shuts down, the customer's too.
    (void)simulering::ensure_state_dir(root_.dir);
    (void)simulering::let_everyone_pass(root_.dir);
    (void)simulering::write_state_file(root_.shutdown_flag(), "1\n", simulering::Readers::Everyone);
    // Services that accept preshutdown are told first; the others are only waited for and then
    // killed.
    for (const auto& name : services()) {
        auto s = status(name);
        if (s && (s->accepted & kAcceptPreshutdown)) (void)control(name, kControlPreshutdown);
    }
    // Polls every 50 ms until every service reads as stopped or the bound has passed; the status
    // calls also catch services that exited without reporting.
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        bool all_stopped = true;
        for (const auto& name : services()) {
            auto s = status(name);
            if (s && s->state != State::Stopped) all_stopped = false;
        }
        if (all_stopped || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& name : services()) {
        auto s = status(name);
        if (!s || s->state == State::Stopped) continue;
        // Survivors are killed and waited for up to 5 seconds each. Status is then read again so
        // the dead process is recorded as stopped and any marked record is removed.
        if (auto h = processer::ProcessHandle::open(s->pid)) {
            (void)h->kill();
            h->wait_for(std::chrono::milliseconds(5000));
        }
        (void)status(name);
    }
}

Result<void> Manager::boot() const {
    // Pending registry operations run first, but their result is returned only at the end, so a
    // failure there does not stop the rest of boot.
    auto pending = maskinregister::Registry(root_).carry_out_pending_operations();
    for (const auto& name : services()) {
        auto s = status(name);
        (void)s;  // a stopped, marked service goes here
        remove_if_marked(record_dir(root_, name));
    }
    std::error_code ec;
    // The flag left by shutdown is cleared before any auto-start service runs, so those services
    // do not see a shutdown in progress.
    fs::remove(root_.shutdown_flag(), ec);
    for (const auto& name : services()) {
        auto c = config(name);
        // Start failures are ignored service by service.
        if (c && c->auto_start) (void)start(name);
    }
    return pending;
}

bool Manager::shutting_down() const {
    std::error_code ec;
    return fs::exists(root_.shutdown_flag(), ec);
}

// --------------------------------------------------------- service side

Result<void> run_dispatcher(std::string_view name, std::function<void()> service_main, const SimRoot& root) {
    // The record must already exist, so only a process started for a created service can run a
    // dispatcher.
    auto dir = existing_record(root, name);
    if (!dir) return tl::unexpected(dir.error().context("processen startades inte som tjänst"));
    {
        std::lock_guard lock(dispatcher().mutex);
        // A process can run only one dispatcher at a time.
        if (dispatcher().running) return ravlon_grund::fail("tjänstefördelaren kör redan");
        dispatcher().running = true;
        dispatcher().name = std::string(name);
        dispatcher().root = root;
        dispatcher().handler = nullptr;
    }
    auto finish = [] {
        std::lock_guard lock(dispatcher().mutex);
        dispatcher().running = false;
        dispatcher().handler = nullptr;
    };
    auto listener = sim_detail::listen_at(*dir / "styr.sock");
    if (!listener) {
        finish();
        return tl::unexpected(listener.error());
    }
    // The eventfd lets the main thread wake the poll loop once service_main returns.
    OwnedFd done(::eventfd(0, EFD_CLOEXEC));
    std::thread main_thread = ravlon_grund::spawn_named("tjanst-huvud", [&] {
        service_main();
        std::uint64_t one = 1;
        (void)!::write(done.get(), &one, sizeof one);
    });
    for (;;) {
        pollfd p[2] = {{listener->get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the listener, so once service_main has returned, control connections that
        // are still waiting are no longer served.
        if (p[1].revents) break;
        if (p[0].revents) {
            OwnedFd client(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
            // Clients are served one at a time on this thread, so handlers run here and not on
            // service_main's thread.
            if (client) serve_control(client.get());
        }
    }
    // Waits for service_main before tearing down, and also does so after a poll failure.
    main_thread.join();
    listener->reset();
    std::error_code ec;
    // The socket file is removed, so later control requests fail to connect.
    fs::remove(*dir / "styr.sock", ec);
    finish();
    return {};
}

Result<StatusHandle> register_handler(std::string_view name, Handler handler) {
    std::lock_guard lock(dispatcher().mutex);
    // Valid only while run_dispatcher runs for the same name; a second call replaces the earlier
    // handler.
    if (!dispatcher().running || dispatcher().name != name)
        return ravlon_grund::fail("ingen tjänstefördelare kör för {}", name);
    dispatcher().handler = std::move(handler);
    return StatusHandle{std::string(name), dispatcher().root};
}

Result<void> set_status(const StatusHandle& handle, State state, std::uint32_t accepted) {
    auto dir = existing_record(handle.root, handle.name);
    if (!dir) return tl::unexpected(dir.error());
    // A stopped report clears accepted and pid; any other state records this process's pid, which
    // current_status later checks for liveness.
    Status s{state, state == State::Stopped ? 0u : accepted, state == State::Stopped ? 0 : ::getpid()};
    RecordLock lock(*dir);
    if (auto r = write_status(*dir, s); !r) return r;
    // A stopped service's marked record is removed here, which completes a pending
    // Manager::remove.
    if (state == State::Stopped) remove_if_marked(*dir);
    return {};
}

}  // namespace ravlon_plattform::tjanstehanterare
