#include "ravlon_plattform/ror.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ravlon_plattform::ror {
namespace {

// The system's form of an address that socket_address has checked.
struct NativeAddress {
    sockaddr_un addr{};
    socklen_t length = 0;

    explicit NativeAddress(const SocketAddress& a) : length(a.length()) {
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, a.path.data(), a.path.size());
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

}  // namespace

std::uint32_t SocketAddress::length() const {
    return static_cast<std::uint32_t>(offsetof(sockaddr_un, sun_path) + path.size() + (is_abstract() ? 0 : 1));
}

std::string SocketAddress::display() const {
    if (is_abstract()) return "@" + path.substr(1);
    return path;
}

Result<SocketAddress> socket_address(std::string_view pipe_name, Creator creator) {
    if (!pipe_name.starts_with(pipe_prefix)) return ravlon_grund::fail("ogiltigt rörnamn (saknar prefixet): {}", pipe_name);
    auto rest = pipe_name.substr(pipe_prefix.size());
    if (rest.empty()) return ravlon_grund::fail("ogiltigt rörnamn (tomt): {}", pipe_name);
    if (rest.find('/') != std::string_view::npos || rest.find('\0') != std::string_view::npos ||
        rest.find("..") != std::string_view::npos || rest.find('\\') != std::string_view::npos)
        return ravlon_grund::fail("ogiltigt rörnamn (otillåtet tecken): {}", pipe_name);

    std::string path;
    if (creator == Creator::Root) {
        path = std::string(root_pipe_dir) + "/" + std::string(rest);
    } else {
        // Abstract: a leading NUL, then the name; the length bounds it, no terminator.
        path = std::string(1, '\0') + "ravlon/" + std::string(rest);
    }
    // A file path needs room for its terminating NUL.
    std::size_t room = sizeof(sockaddr_un{}.sun_path) - (creator == Creator::Root ? 1 : 0);
    if (path.size() > room) return ravlon_grund::fail("rörnamnet är för långt: {}", pipe_name);
    return SocketAddress{std::move(path)};
}

Result<OwnedFd> listen_pipe(std::string_view pipe_name, Creator creator, int backlog) {
    auto address = socket_address(pipe_name, creator);
    if (!address) return tl::unexpected(address.error());
    if (creator == Creator::Root) {
        if (auto dir = ensure_root_pipe_dir(); !dir) return tl::unexpected(dir.error());
        struct stat st {};
        if (::lstat(address->path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return ravlon_grund::fail("{} finns redan och är ingen socket", address->display());
            // Only a stale file is replaced, never a pipe someone still serves.
            if (auto live = connect_pipe(pipe_name, creator))
                return ravlon_grund::fail("röret {} används redan", pipe_name);
            ::unlink(address->path.c_str());
        }
    }
    const NativeAddress native(*address);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ravlon_grund::fail("kunde inte skapa socket för {}: {}", pipe_name, std::strerror(errno));
    if (::bind(fd.get(), native.get(), native.length) != 0) {
        const int err = errno;
        return ravlon_grund::fail("kunde inte skapa röret {}: {}", pipe_name, std::strerror(err));
    }
    if (creator == Creator::Root && ::chmod(address->path.c_str(), 0666) != 0) {
        const int err = errno;
        return ravlon_grund::fail("kunde inte öppna röret {} för klienter: {}", pipe_name, std::strerror(err));
    }
    if (::listen(fd.get(), backlog) != 0) {
        const int err = errno;
        return ravlon_grund::fail("kunde inte lyssna på röret {}: {}", pipe_name, std::strerror(err));
    }
    return Result<OwnedFd>(std::move(fd));
}

Result<OwnedFd> connect_pipe(std::string_view pipe_name, Creator creator) {
    auto address = socket_address(pipe_name, creator);
    if (!address) return tl::unexpected(address.error());
    const NativeAddress native(*address);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ravlon_grund::fail("kunde inte skapa socket för {}: {}", pipe_name, std::strerror(errno));
    int rc;
    do rc = ::connect(fd.get(), native.get(), native.length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        return ravlon_grund::fail("kunde inte ansluta till röret {}: {}", pipe_name, std::strerror(err));
    }
    return Result<OwnedFd>(std::move(fd));
}

Result<PeerCredentials> peer_credentials(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return ravlon_grund::fail("kunde inte läsa motpartens identitet: {}", std::strerror(errno));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<std::optional<OwnedFd>> hold_name(std::string_view pipe_name) {
    auto address = socket_address(pipe_name, Creator::User);
    if (!address) return tl::unexpected(address.error());
    const NativeAddress native(*address);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ravlon_grund::fail("kunde inte skapa socket för {}: {}", pipe_name, std::strerror(errno));
    // An abstract name is taken by bind alone, and only one socket can have it.
    if (::bind(fd.get(), native.get(), native.length) == 0) return std::optional<OwnedFd>(std::move(fd));
    if (errno == EADDRINUSE) return std::optional<OwnedFd>();
    const int err = errno;
    return ravlon_grund::fail("kunde inte ta namnet {}: {}", pipe_name, std::strerror(err));
}

Result<void> ensure_root_pipe_dir() {
    const std::string dir(root_pipe_dir);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return ravlon_grund::fail("kunde inte skapa {}: {}", dir, std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return ravlon_grund::fail("kunde inte läsa {}: {}", dir, std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return ravlon_grund::fail("{} är inte rotens egen katalog", dir);
    return {};
}

Result<OwnedFd> accept_client(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return OwnedFd(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return ravlon_grund::fail("accept: {}", std::strerror(errno));
    }
}

Result<std::pair<OwnedFd, OwnedFd>> connected_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return ravlon_grund::fail("socketpair: {}", std::strerror(errno));
    return std::pair<OwnedFd, OwnedFd>{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

Result<void> end_writes(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0) return ravlon_grund::fail("shutdown: {}", std::strerror(errno));
    return {};
}

}  // namespace ravlon_plattform::ror
