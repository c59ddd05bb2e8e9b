#include "ravlon_plattform/ror.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace ravlon_plattform::ror {

std::string SocketAddress::display() const {
    auto path_len = static_cast<std::size_t>(length) - offsetof(sockaddr_un, sun_path);
    if (path_len > 0 && addr.sun_path[0] == '\0') return "@" + std::string(addr.sun_path + 1, path_len - 1);
    return std::string(addr.sun_path);
}

Result<SocketAddress> socket_address(std::string_view pipe_name, Creator creator) {
    if (!pipe_name.starts_with(pipe_prefix)) return ravlon_grund::fail("ogiltigt rörnamn (saknar prefixet): {}", pipe_name);
    auto rest = pipe_name.substr(pipe_prefix.size());
    if (rest.empty()) return ravlon_grund::fail("ogiltigt rörnamn (tomt): {}", pipe_name);
    if (rest.find('/') != std::string_view::npos || rest.find('\0') != std::string_view::npos ||
        rest.find("..") != std::string_view::npos || rest.find('\\') != std::string_view::npos)
        return ravlon_grund::fail("ogiltigt rörnamn (otillåtet tecken): {}", pipe_name);

    SocketAddress out;
    out.addr.sun_family = AF_UNIX;
    std::string path;
    if (creator == Creator::Root) {
        path = std::string(root_pipe_dir) + "/" + std::string(rest);
    } else {
        // Abstract: a leading NUL, then the name; the length bounds it, no terminator.
        path = std::string(1, '\0') + "ravlon/" + std::string(rest);
    }
    // A file path needs room for its terminating NUL.
    std::size_t room = sizeof(out.addr.sun_path) - (creator == Creator::Root ? 1 : 0);
    if (path.size() > room) return ravlon_grund::fail("rörnamnet är för långt: {}", pipe_name);
    std::memcpy(out.addr.sun_path, path.data(), path.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (creator == Creator::Root ? 1 : 0));
    return out;
}

Result<int> listen_pipe(std::string_view pipe_name, Creator creator, int backlog) {
    auto address = socket_address(pipe_name, creator);
    if (!address) return tl::unexpected(address.error());
    if (creator == Creator::Root) {
        if (auto dir = ensure_root_pipe_dir(); !dir) return tl::unexpected(dir.error());
        struct stat st {};
        if (::lstat(address->addr.sun_path, &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return ravlon_grund::fail("{} finns redan och är ingen socket", address->display());
            // Only a stale file is replaced, never a pipe someone still serves.
            if (auto live = connect_pipe(pipe_name, creator)) {
                ::close(*live);
                return ravlon_grund::fail("röret {} används redan", pipe_name);
            }
            ::unlink(address->addr.sun_path);
        }
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ravlon_grund::fail("kunde inte skapa socket för {}: {}", pipe_name, std::strerror(errno));
    if (::bind(fd, address->get(), address->length) != 0) {
        int err = errno;
        ::close(fd);
        return ravlon_grund::fail("kunde inte skapa röret {}: {}", pipe_name, std::strerror(err));
    }
    if (creator == Creator::Root && ::chmod(address->addr.sun_path, 0666) != 0) {
        int err = errno;
        ::close(fd);
        return ravlon_grund::fail("kunde inte öppna röret {} för klienter: {}", pipe_name, std::strerror(err));
    }
    if (::listen(fd, backlog) != 0) {
        int err = errno;
        ::close(fd);
        return ravlon_grund::fail("kunde inte lyssna på röret {}: {}", pipe_name, std::strerror(err));
    }
    return fd;
}

Result<int> connect_pipe(std::string_view pipe_name, Creator creator) {
    auto address = socket_address(pipe_name, creator);
    if (!address) return tl::unexpected(address.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ravlon_grund::fail("kunde inte skapa socket för {}: {}", pipe_name, std::strerror(errno));
    int rc;
    do rc = ::connect(fd, address->get(), address->length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        return ravlon_grund::fail("kunde inte ansluta till röret {}: {}", pipe_name, std::strerror(err));
    }
    return fd;
}

Result<PeerCredentials> peer_credentials(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return ravlon_grund::fail("kunde inte läsa motpartens identitet: {}", std::strerror(errno));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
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

}  // namespace ravlon_plattform::ror
