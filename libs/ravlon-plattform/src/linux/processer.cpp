#include "ravlon_plattform/processer.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "barnstart.hpp"
#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_grund/thread.hpp"

namespace ravlon_plattform::processer {
namespace {

std::string os_error(int err) { return std::strerror(err); }

std::filesystem::path proc_path(pid_t pid, const char* leaf) {
    return std::filesystem::path("/proc") / std::to_string(pid) / leaf;
}

int poll_fd(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Between fork and exec only async-signal-safe calls: everything the child
// needs is prepared before the fork.
// `out` (or -1) becomes the child's standard output; no other descriptor of
// ours reaches the program.
[[noreturn]] void exec_child(const SpawnRequest& request, char* const* argv, char* const* envp, int out,
                             int descriptor_limit) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec, and a program started
    // with SIGCHLD ignored cannot learn how its own children ended: every
    // child starts with the default actions.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(fd == 1 && out >= 0 ? out : null, fd) < 0) ::_exit(127);
    if (null > 2) ::close(null);
    if (request.detached && ::setsid() < 0) ::_exit(127);
    if (request.as) {
        const Credentials& c = *request.as;
        if (::setgroups(c.groups.size(), c.groups.data()) != 0) ::_exit(127);
        if (::setresgid(c.gid, c.gid, c.gid) != 0) ::_exit(127);
        if (::setresuid(c.uid, c.uid, c.uid) != 0) ::_exit(127);
    }
    barnstart::close_ours_on_exec(descriptor_limit);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// A small /proc file of the process whose /proc folder `dir` is, at most
// `limit` bytes. Through the open folder it is that process's, even if its
// id has since gone to another one (its files then read as nothing).
std::optional<std::string> read_proc_file(int dir, const char* leaf, std::size_t limit) {
    OwnedFd file(::openat(dir, leaf, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(file.get(), buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The status file's real, effective, saved and file user ids all `uid`.
bool runs_only_as(std::string_view status, uid_t uid) {
    const auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return false;
    std::string_view rest = status.substr(at + 5);
    rest = rest.substr(0, rest.find('\n'));
    int seen = 0;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        uid_t value = 0;
        auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (err != std::errc{} || value != uid) return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        ++seen;
    }
    return seen == 4;
}

// Field 22 of the stat file: when the process started, in ticks since boot.
std::optional<std::uint64_t> start_time(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == 22) {
            std::uint64_t value = 0;
            auto [stop, err] = std::from_chars(rest.data(), rest.data() + end, value);
            if (err != std::errc{} || stop != rest.data() + end) return std::nullopt;
            return value;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

struct SessionProcess {
    std::uint64_t started = 0;
    OwnedFd dir;
};

// The processes of user `uid` in login session `session`, oldest first.
std::vector<SessionProcess> session_processes(std::uint32_t session, uid_t uid) {
    std::vector<SessionProcess> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
        OwnedFd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) continue;
        const auto status = read_proc_file(dir.get(), "status", 16384);
        const auto id = read_proc_file(dir.get(), "sessionid", 32);
        const auto stat = read_proc_file(dir.get(), "stat", 4096);
        if (!status || !id || !stat || !runs_only_as(*status, uid)) continue;
        if (ravlon_grund::blanksteg::trim(*id) != std::to_string(session)) continue;
        if (auto started = start_time(*stat)) found.push_back({*started, std::move(dir)});
    }
    std::sort(found.begin(), found.end(),
              [](const SessionProcess& a, const SessionProcess& b) { return a.started < b.started; });
    return found;
}

bool clean_value(std::string_view entry) {
    if (entry.size() > kDesktopVariableLimit || !ravlon_grund::tecken::is_valid(entry)) return false;
    // C1 too: U+0085 ends a line and U+009B opens a terminal sequence for some readers.
    bool clean = true;
    ravlon_grund::tecken::for_each(entry, [&clean](char32_t cp, std::string_view) {
        if (ravlon_grund::tecken::is_control(cp)) clean = false;
    });
    return clean;
}

}  // namespace

pid_t own_pid() { return ::getpid(); }

std::vector<std::string> desktop_variables(std::string_view environ_block) {
    std::vector<std::string> out;
    std::vector<std::string_view> taken;
    // A last entry without its NUL was cut off: it is not used.
    for (auto end = environ_block.find('\0'); end != std::string_view::npos; end = environ_block.find('\0')) {
        const std::string_view entry = environ_block.substr(0, end);
        environ_block.remove_prefix(end + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        const bool wanted = std::any_of(std::begin(kDesktopVariables), std::end(kDesktopVariables),
                                        [name](const char* v) { return name == v; });
        if (!wanted || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
        // The first of a name is the one its programs see, clean or not.
        taken.push_back(name);
        if (clean_value(entry)) out.emplace_back(entry);
    }
    return out;
}

std::vector<std::string> session_desktop_environment(std::uint32_t session, uid_t uid) {
    constexpr std::size_t kEnvironLimit = 256 * 1024;
    for (const auto& p : session_processes(session, uid)) {
        const auto block = read_proc_file(p.dir.get(), "environ", kEnvironLimit);
        if (!block) continue;
        auto vars = desktop_variables(*block);
        if (!vars.empty()) return vars;
    }
    return {};
}

Result<std::uint32_t> login_session(pid_t pid) {
    std::ifstream in(proc_path(pid, "sessionid"));
    std::uint64_t id = 0;
    if (!(in >> id)) return ravlon_grund::fail("kunde inte läsa sessionen för process {}", pid);
    if (id >= kNoAuditSession) return 0u;
    return static_cast<std::uint32_t>(id);
}

Result<std::filesystem::path> image_path(pid_t pid) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
    if (ec) return ravlon_grund::fail("kunde inte läsa programfilen för process {}: {}", pid, ec.message());
    return path;
}

std::vector<pid_t> processes_running(const std::filesystem::path& file) {
    std::vector<pid_t> found;
    struct stat want {};
    if (::stat(file.c_str(), &want) != 0) return found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc{} || end != name.data() + name.size() || pid <= 0 || pid == ::getpid()) continue;
        // stat follows the exe link to the file itself, whatever its name there.
        struct stat runs {};
        if (::stat(proc_path(pid, "exe").c_str(), &runs) != 0) continue;
        if (runs.st_dev == want.st_dev && runs.st_ino == want.st_ino) found.push_back(pid);
    }
    return found;
}

Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return ravlon_grund::fail("pidfd_open {}: {}", pid, os_error(errno));
    return ProcessHandle(OwnedFd(fd), pid);
}

bool ProcessHandle::running() const { return poll_fd(fd_.get(), 0) == 0; }

bool ProcessHandle::wait_for(std::chrono::milliseconds bound) const {
    return poll_fd(fd_.get(), static_cast<int>(bound.count())) != 0;
}

Result<void> ProcessHandle::kill() const {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        return ravlon_grund::fail("kunde inte avsluta process {}: {}", pid_, os_error(errno));
    return {};
}

struct EndWatch::State {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::thread thread;
};

Result<EndWatch> EndWatch::start(const ProcessHandle& process, std::string thread_name, std::function<void()> ended) {
    // A handle of the watch's own: the caller's may close before the process ends.
    OwnedFd copy(::fcntl(process.fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return ravlon_grund::fail("kunde inte bevaka process {}: {}", process.pid(), os_error(errno));
    auto state = std::make_unique<State>();
    auto thread = ravlon_grund::try_spawn_named(
        std::move(thread_name),
        [s = state.get(), watched = ProcessHandle(std::move(copy), process.pid()), ended = std::move(ended)] {
            // The step bounds how long dropping the watch waits for this thread.
            constexpr std::chrono::milliseconds kStep{250};
            while (!s->stop.load()) {
                if (!watched.wait_for(kStep)) continue;
                ended();
                s->finished = true;
                return;
            }
        });
    if (!thread) return tl::unexpected(std::move(thread.error()));
    state->thread = std::move(*thread);
    return EndWatch(std::move(state));
}

EndWatch::EndWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
EndWatch::EndWatch(EndWatch&&) noexcept = default;

EndWatch& EndWatch::operator=(EndWatch&& other) noexcept {
    if (this != &other) {
        EndWatch gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

EndWatch::~EndWatch() {
    if (!state_) return;
    state_->stop = true;
    if (state_->thread.joinable()) state_->thread.join();
}

bool EndWatch::finished() const { return state_ && state_->finished.load(); }

namespace {

Result<ProcessHandle> start(const SpawnRequest& request, int out) {
    if (request.argv.empty() || request.argv[0].empty() || request.argv[0][0] != '/')
        return ravlon_grund::fail("programmet måste anges med hela sökvägen");
    std::vector<char*> argv;
    for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const int descriptor_limit = barnstart::descriptor_limit();
    pid_t pid = ::fork();
    if (pid < 0) return ravlon_grund::fail("fork: {}", os_error(errno));
    if (pid == 0) exec_child(request, argv.data(), envp.data(), out, descriptor_limit);
    // Our own unreaped child: its id cannot have been reused yet.
    auto handle = ProcessHandle::open(pid);
    if (!handle) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return tl::unexpected(handle.error());
    }
    return handle;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Reaps an ended child; its exit code.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return exit_code(status);
}

}  // namespace

Result<ProcessHandle> spawn(const SpawnRequest& request) { return start(request, -1); }

Result<ToolOutput> run_tool(const SpawnRequest& request, std::chrono::milliseconds bound, std::size_t limit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return ravlon_grund::fail("pipe: {}", os_error(errno));
    OwnedFd reading(ends[0]);
    OwnedFd writing(ends[1]);
    auto child = start(request, writing.get());
    writing.reset();
    if (!child) return tl::unexpected(child.error());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ToolOutput result;
    bool open = true;
    bool ended = false;
    while (open || !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (void)child->kill();
            reap(child->pid());
            return ravlon_grund::fail("{} svarade inte inom {} ms", request.argv[0], bound.count());
        }
        pollfd fds[2] = {{open ? reading.get() : -1, POLLIN, 0}, {ended ? -1 : child->fd(), POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) return ravlon_grund::fail("poll: {}", os_error(errno));
        if (r <= 0) continue;
        if (fds[1].revents != 0) ended = true;
        if (fds[0].revents == 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(reading.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
            continue;
        }
        // Beyond the limit the rest is read and dropped, so the child never blocks on a full pipe.
        const auto room = limit - std::min(limit, result.out.size());
        result.out.append(chunk, std::min(room, static_cast<std::size_t>(n)));
    }
    result.code = reap(child->pid());
    return result;
}

}  // namespace ravlon_plattform::processer
