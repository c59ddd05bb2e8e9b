// Test driver: preloaded into a program (LD_PRELOAD), its constructor runs
// among those of the program's shared libraries and appends the process's
// command line (its NULs as spaces), a line feed and its name to the file
// that RAVLON_KONSTRUKTOR_UT names. Only system calls: the C++ runtime may
// not be set up yet.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Up to `size` bytes of `path` into `out`; how many.
ssize_t read_some(const char* path, char* out, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, out, size);
    ::close(fd);
    return n < 0 ? 0 : n;
}

[[gnu::constructor]] void write_what_others_see() {
    const char* target = std::getenv("RAVLON_KONSTRUKTOR_UT");
    if (!target) return;
    char seen[8192];
    ssize_t n = read_some("/proc/self/cmdline", seen, sizeof seen / 2);
    for (ssize_t i = 0; i < n; ++i)
        if (seen[i] == '\0') seen[i] = ' ';
    seen[n++] = '\n';
    n += read_some("/proc/self/comm", seen + n, sizeof seen / 2 - 1);
    const int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)::write(fd, seen, static_cast<size_t>(n));
    ::close(fd);
}

}  // namespace
