#include "ravlon_grund/deskriptor.hpp"

#include <cerrno>

#include <unistd.h>

namespace ravlon_grund {

void OwnedFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) ::close(old);
}

int OwnedFd::close() noexcept {
    const int fd = release();
    if (fd < 0) return 0;
    // EINTR still released the descriptor; retrying could close another one.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

}  // namespace ravlon_grund
