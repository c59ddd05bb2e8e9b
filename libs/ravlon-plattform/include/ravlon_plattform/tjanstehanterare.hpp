#pragma once
// The service manager: registered services, their states and controls, and
// the service process's side of it (the dispatcher, the control handler and
// the status it reports).
//
// Simulated, with the calls and numbers of the system it stands in for. A
// service's record is a folder in the simulation's root-only state directory:
// its configuration, the status it last reported, a deletion mark, and the
// socket on which its process takes controls. Only root can reach that
// socket, and each side checks that the other is root.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/simulering.hpp"

namespace ravlon_plattform::tjanstehanterare {

using ravlon_grund::Result;
using simulering::SimRoot;

enum class State : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
std::string_view state_name(State s);

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kControlPreshutdown = 15;

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

// Session-change event types.
inline constexpr std::uint32_t kConsoleConnect = 1;
inline constexpr std::uint32_t kConsoleDisconnect = 2;
inline constexpr std::uint32_t kSessionLogon = 5;
inline constexpr std::uint32_t kSessionLogoff = 6;

// The error texts of refused requests.
inline constexpr std::string_view kCannotAccept = "tjänsten kan inte ta emot styrkoden just nu";
inline constexpr std::string_view kNotRunning = "tjänsten kör inte";
inline constexpr std::string_view kNoSuchService = "tjänsten finns inte";
inline constexpr std::string_view kMarkedForDelete = "tjänsten är markerad för borttagning";

struct ServiceConfig {
    std::string name;
    std::string display_name;
    std::vector<std::string> argv;  // argv[0] absolute
    bool auto_start = false;
    bool operator==(const ServiceConfig&) const = default;
};

struct Status {
    State state = State::Stopped;
    std::uint32_t accepted = 0;
    pid_t pid = 0;
    bool operator==(const Status&) const = default;
};

// --------------------------------------------------------------- manager

class Manager {
public:
    explicit Manager(SimRoot root = SimRoot::standard()) : root_(std::move(root)) {}

    Result<void> create(const ServiceConfig& config) const;
    Result<ServiceConfig> config(std::string_view name) const;
    std::vector<std::string> services() const;
    // A service whose process has gone without reporting counts as stopped.
    Result<Status> status(std::string_view name) const;
    bool marked_for_deletion(std::string_view name) const;

    // Starts the service's process (not waiting for it to report); the state
    // is start pending until it does. The handle is for the caller's child.
    Result<processer::ProcessHandle> start(std::string_view name) const;
    // Delivers a control when the service accepts it in its current state
    // (interrogate always); the handler's answer 0 is success.
    Result<void> control(std::string_view name, std::uint32_t code, std::uint32_t event_type = 0,
                         std::optional<std::uint32_t> session = std::nullopt) const;
    // Marks the service for deletion; it goes as soon as it is stopped.
    Result<void> remove(std::string_view name) const;

    // A session-change notification to every service that takes them.
    void notify_session_change(std::uint32_t event_type, std::uint32_t session) const;

    // A simulated shutdown: the shutting-down flag is set, every running
    // service that takes it gets the pre-shutdown control, and after `bound`
    // (or once all have stopped) the service processes still there are
    // killed.
    void shutdown(std::chrono::milliseconds bound) const;
    // A simulated start of the machine: pending file operations are carried
    // out, services marked for deletion go, the flag is cleared and the
    // automatic services are started.
    Result<void> boot() const;
    bool shutting_down() const;

private:
    SimRoot root_;
};

// --------------------------------------------------------- service side

// The control handler: control code, event type and, for a session change,
// the session id; answers 0 for success.
using Handler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, std::optional<std::uint32_t> session)>;

struct StatusHandle {
    std::string name;
    SimRoot root;
};

// Connects this process to the manager as the service `name`, runs
// `service_main` on a thread of its own and delivers controls to the handler
// it registers, on the calling thread, until `service_main` returns. Fails
// when `name` is not registered (the process was not started as a service).
Result<void> run_dispatcher(std::string_view name, std::function<void()> service_main,
                            const SimRoot& root = SimRoot::standard());

// Registers the control handler of `name`; fails unless this process runs
// the dispatcher for it.
Result<StatusHandle> register_handler(std::string_view name, Handler handler);

// Reports the service's state and the controls it accepts.
Result<void> set_status(const StatusHandle& handle, State state, std::uint32_t accepted);

}  // namespace ravlon_plattform::tjanstehanterare
