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
