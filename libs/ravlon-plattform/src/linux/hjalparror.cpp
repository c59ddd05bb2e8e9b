#include "ravlon_plattform/hjalparror.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ravlon_plattform/ror.hpp"

namespace ravlon_plattform::hjalparror {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends; none when it
// cannot be watched, with `gone` set when that is because it has ended.
OwnedFd watch_process(std::int32_t pid, bool& gone) {
    OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    gone = !fd && errno == ESRCH;
    return fd;
}

int poll_timeout(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Whether the connection on `fd` comes from `pid`, running as this user.
bool is_process(int fd, std::int32_t pid) {
    auto cred = ror::peer_credentials(fd);
    return cred && cred->pid == pid && cred->uid == ::getuid();
}

}  // namespace

std::string pipe_name(std::int32_t pid, std::string_view unguessable) {
    return fmt::format(R"(\\.\pipe\ravlon-input-{}-{})", unguessable, pid);
}

Result<OwnedFd> create(std::string_view name) {
    // One waiting connection is all the helper needs.
    return ror::listen_pipe(name, ror::Creator::User, 1);
}

WaitResult wait_for_helper(int listener, std::int32_t helper_pid, std::chrono::milliseconds bound) {
    WaitResult r;
    const auto deadline = SteadyClock::now() + bound;
    bool gone = false;
    OwnedFd helper = watch_process(helper_pid, gone);
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {helper.get(), POLLIN, 0}};
        // An ended helper only gets its waiting connection taken, without a wait.
        const int n = ::poll(fds, helper ? 2 : 1, gone ? 0 : poll_timeout(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = std::strerror(errno);
            return r;
        }
        if (fds[0].revents & POLLIN) {
            OwnedFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                r.error = std::strerror(errno);
                return r;
            }
            if (is_process(conn.get(), helper_pid)) {
                r.end = WaitEnd::Connected;
                r.fd = std::move(conn);
                return r;
            }
            ++r.refused;
            continue;  // closed by leaving scope
        }
        // The helper's end is seen only once nothing is waiting to be accepted:
        // a helper that connected and then ended still counts as connected.
        if (gone || (helper && (fds[1].revents & POLLIN))) {
            r.end = WaitEnd::HelperGone;
            return r;
        }
        if (n == 0) {
            r.end = WaitEnd::TimedOut;
            return r;
        }
    }
}

Result<std::string> executable_of(std::int32_t pid) {
    const std::string link = pid == ::getpid() ? "/proc/self/exe" : fmt::format("/proc/{}/exe", pid);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
        return ravlon_grund::fail("kunde inte läsa programfilen för process {}: {}", pid, std::strerror(errno));
    return std::string(buf, static_cast<std::size_t>(n));
}

Result<OwnedFd> connect_to_parent(std::string_view name) {
    auto connected = ror::connect_pipe(name, ror::Creator::User);
    if (!connected) return tl::unexpected(connected.error());
    OwnedFd conn = std::move(*connected);
    auto cred = ror::peer_credentials(conn.get());
    if (!cred) return tl::unexpected(cred.error());
    if (cred->pid != ::getppid() || cred->uid != ::getuid())
        return ravlon_grund::fail("röret {} hålls av en annan process ({})", name, cred->pid);
    auto theirs = executable_of(cred->pid);
    if (!theirs) return tl::unexpected(theirs.error());
    auto ours = executable_of(::getpid());
    if (!ours) return tl::unexpected(ours.error());
    if (*theirs != *ours) return ravlon_grund::fail("röret {} hålls av ett annat program: {}", name, *theirs);
    return conn;
}

}  // namespace ravlon_plattform::hjalparror
