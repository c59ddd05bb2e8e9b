#pragma once
// Other processes: their login session, their image, and a handle to wait on
// them and end them.
//
// The handle is a pidfd, so a process that has ended and whose id the kernel
// has given to another one can never be waited on or killed by mistake.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::processer {

using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

// The kernel's "no audit session" value; such a process lives outside every
// login, as services do, and counts as session 0.
inline constexpr std::uint32_t kNoAuditSession = 4294967295u;

// This process's own id.
pid_t own_pid();

// The login session of `pid` (its audit session id); 0 outside any login.
Result<std::uint32_t> login_session(pid_t pid);

// The file the process `pid` runs (readlink of /proc/<pid>/exe).
Result<std::filesystem::path> image_path(pid_t pid);

// The other processes that run the very file at `file` (the same file, not
// only the same name: a process that sees another file under that path, in
// another mount namespace, is not one of them).
std::vector<pid_t> processes_running(const std::filesystem::path& file);

// What the programs of a desktop session need from its environment to work
// with that desktop: which desktop runs, its session bus, its settings and
// data folders, the X authority. Passed on to a process started for the
// session's user, never used by the starter itself.
inline constexpr const char* kDesktopVariables[] = {
    "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",   "XDG_SESSION_TYPE",     "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",     "XDG_CONFIG_HOME",   "XDG_DATA_HOME",        "XDG_CONFIG_DIRS",
    "XDG_DATA_DIRS",       "GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR", "XAUTHORITY"};
// The longest "NAME=value" passed on.
inline constexpr std::size_t kDesktopVariableLimit = 4096;

// The desktop variables of an environment block (entries "NAME=value", each
// ended by a NUL, as /proc/<pid>/environ holds them): only the names above,
// the first of each name, and none whose entry is longer than the limit or
// holds a control character or text that is not UTF-8.
std::vector<std::string> desktop_variables(std::string_view environ_block);

// The desktop variables of user `uid`'s session `session`: those of the
// oldest process of that user (real, effective, saved and file ids) in that
// login session that has any. Empty when none has.
std::vector<std::string> session_desktop_environment(std::uint32_t session, uid_t uid);

class ProcessHandle {
public:
    // A handle to the running process `pid`.
    static Result<ProcessHandle> open(pid_t pid);
    // Takes a pidfd received from elsewhere (a session's broker).
    ProcessHandle(OwnedFd pidfd, pid_t pid) : fd_(std::move(pidfd)), pid_(pid) {}

    pid_t pid() const { return pid_; }
    int fd() const { return fd_.get(); }

    // True while the process runs (a wait of no time).
    bool running() const;
    // Waits at most `bound`; true when the process has ended.
    bool wait_for(std::chrono::milliseconds bound) const;
    // Ends the process at once. A process that has already ended is no error.
    Result<void> kill() const;

private:
    OwnedFd fd_;
    pid_t pid_;
};

// Runs `ended` on a thread of its own, named `thread_name`, once the process
// has ended. The thread waits in bounded steps, so that dropping the watch
// stops and joins it within one step; `ended` then does not run any more.
class EndWatch {
public:
    static Result<EndWatch> start(const ProcessHandle& process, std::string thread_name, std::function<void()> ended);
    EndWatch(EndWatch&&) noexcept;
    EndWatch& operator=(EndWatch&&) noexcept;
    ~EndWatch();
    // True once the process has ended and `ended` has returned.
    bool finished() const;

private:
    struct State;
    explicit EndWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Who a started process runs as; none in SpawnRequest keeps the starter's ids.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] is the program's absolute path
    std::vector<std::string> env;   // "NAME=value"; the starter's own is never passed on
    std::optional<Credentials> as;
    bool detached = true;  // a session of its own, no controlling terminal
};

// Starts the process as asked, with stdin/stdout/stderr on /dev/null. The
// child takes groups, gid and then uid, and execs; any failure there ends it
// with code 127. The handle is for the caller's own child, so the caller must
// also reap it (or ignore SIGCHLD).
Result<ProcessHandle> spawn(const SpawnRequest& request);

struct ToolOutput {
    int code = 0;     // the exit code; 128 + the signal when a signal ended it
    std::string out;  // its standard output, at most the limit asked for
};

// Runs a short tool to its end and reaps it: its standard output is kept,
// the other two streams go to /dev/null. A tool still running after `bound`
// is killed and reaped, and that is an error.
Result<ToolOutput> run_tool(const SpawnRequest& request, std::chrono::milliseconds bound,
                            std::size_t limit = 64 * 1024);

}  // namespace ravlon_plattform::processer
