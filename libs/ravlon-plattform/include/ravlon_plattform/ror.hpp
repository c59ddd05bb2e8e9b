#pragma once
// Named pipes. The program names a pipe in its Windows form
// (`\\.\pipe\ravlon-tjanst`) everywhere, logs included; only the socket call
// maps it to an AF_UNIX address:
//   - a pipe that a root role creates is a socket file under the root-owned
//     /run/ravlon/ (only root can put a socket there, so a client knows who
//     listens);
//   - a pipe that a user process creates lives in the abstract namespace.

#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::ror {

using ravlon_grund::Result;

inline constexpr std::string_view pipe_prefix = R"(\\.\pipe\)";
inline constexpr std::string_view root_pipe_dir = "/run/ravlon";

// Who created (listens on) the pipe.
enum class Creator { User, Root };

struct SocketAddress {
    sockaddr_un addr{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
    // The path, or "@name" for an abstract address.
    std::string display() const;
};

// The socket address of `pipe_name`. Refused: a name without the pipe prefix,
// an empty rest, "/", a NUL byte, "..", or a rest too long for an address.
Result<SocketAddress> socket_address(std::string_view pipe_name, Creator creator);

// Who is at the other end of a connected pipe (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

// A listening socket for `pipe_name` (close-on-exec; the caller owns it). A
// root pipe's stale socket file is replaced and the new one made 0666: who may
// talk is decided by the peer's credentials, not by the file mode.
Result<int> listen_pipe(std::string_view pipe_name, Creator creator, int backlog = 16);

// A socket connected to `pipe_name` (close-on-exec; the caller owns it).
Result<int> connect_pipe(std::string_view pipe_name, Creator creator);

Result<PeerCredentials> peer_credentials(int fd);

// Creates /run/ravlon owned by root, mode 0755, or checks the one there (a
// real directory, owned by root, writable by nobody else). Root roles call it
// before they listen.
Result<void> ensure_root_pipe_dir();

}  // namespace ravlon_plattform::ror
