/*
 * Starts a program in a forked child and reports whether its exec succeeded. A close-on-exec pipe
 * carries the child's errno back: a successful exec closes the write end, so the parent reads
 * nothing and returns the pid. A failed chdir or exec writes errno into the pipe, and the parent
 * then reaps the child and returns that errno.
 */
#include "barnstart.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ravlon_grund/deskriptor.hpp"

namespace ravlon_plattform::barnstart {

namespace {
constexpr int kWalkedAtMost = 1 << 16;
}  // namespace

// The result is capped at 65536, so the fallback loop stays bounded when the limit is unlimited or
// very high.
int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(kWalkedAtMost))
        return kWalkedAtMost;
    return static_cast<int>(limit.rlim_cur);
}

void close_ours_on_exec(int limit) noexcept {
    // Descriptors are marked close-on-exec rather than closed, so the error pipe stays writable if
    // exec fails.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11, or a filter that refuses the call.
    for (int fd = 3; fd < limit; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

tl::expected<pid_t, int> start(const Program& program) {
    // The child's own failure comes back through a pipe that its exec closes.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(errno);
    ravlon_grund::OwnedFd reading(ends[0]);
    ravlon_grund::OwnedFd writing(ends[1]);
    // The limit is computed in the parent, before fork.
    const int limit = descriptor_limit();
    const pid_t pid = ::fork();
    if (pid < 0) return tl::unexpected(errno);
    if (pid == 0) {
        int err = 0;
        if (program.working_dir && ::chdir(program.working_dir) != 0) {
            err = errno;
        } else {
            close_ours_on_exec(limit);
            if (program.search_path)
                ::execvpe(program.file, program.argv, program.envp);
            else
                ::execve(program.file, program.argv, program.envp);
            err = errno;
        }
        (void)!::write(ends[1], &err, sizeof err);
        ::_exit(127);
    }
    // The parent's copy of the write end must be closed, or the read below would never see end of
    // file.
    writing.reset();
    int err = 0;
    ssize_t n = 0;
    do {
        n = ::read(reading.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    // Reading zero bytes means exec closed the pipe, so the program is running.
    if (n != static_cast<ssize_t>(sizeof err)) return pid;
    // The failed child, which exited with 127, is reaped so it does not linger as a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(err);
}

}  // namespace ravlon_plattform::barnstart
