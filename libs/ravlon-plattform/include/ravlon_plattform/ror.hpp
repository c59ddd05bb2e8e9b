#pragma once
// Named pipes. The program names a pipe in its Windows form
// (`\\.\pipe\ravlon-tjanst`) everywhere, logs included; only the socket call
// maps it to an AF_UNIX address:
//   - a pipe that a root role creates is a socket file under the root-owned
//     /run/ravlon/ (only root can put a socket there, so a client knows who
//     listens);
//   - a pipe that a user process creates lives in the abstract namespace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::ror {

using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

inline constexpr std::string_view pipe_prefix = R"(\\.\pipe\)";
inline constexpr std::string_view root_pipe_dir = "/run/ravlon";

// Who created (listens on) the pipe.
enum class Creator { User, Root };

struct SocketAddress {
    // The socket's path as bound: a file path, or for an abstract name a NUL
    // byte and the name (no terminator: the length bounds it).
    std::string path;

    bool is_abstract() const { return !path.empty() && path.front() == '\0'; }
    // The address length the socket calls take: a file path counts its
    // terminating NUL, an abstract name exactly its bytes.
    std::uint32_t length() const;
    // The path, or "@name" for an abstract address.
    std::string display() const;
};

// The socket address of `pipe_name`. Refused: a name without the pipe prefix,
// an empty rest, "/", a NUL byte, "..", or a rest too long for an address.
Result<SocketAddress> socket_address(std::string_view pipe_name, Creator creator);

// Who is at the other end of a connected pipe (SO_PEERCRED).
struct PeerCredentials {
    std::int32_t pid;
    std::uint32_t uid;
    std::uint32_t gid;
};

// Who may connect to a root pipe's socket file: anyone (0666; the server then
// decides by the peer's credentials), or root alone (0600), so that nobody
// else can even knock.
enum class Clients { Anyone, RootOnly };

// A listening socket for `pipe_name` (close-on-exec). A root pipe's stale
// socket file is replaced and the new one given the mode `clients` asks for.
Result<OwnedFd> listen_pipe(std::string_view pipe_name, Creator creator, int backlog = 16,
                            Clients clients = Clients::Anyone);

// A socket connected to `pipe_name` (close-on-exec).
Result<OwnedFd> connect_pipe(std::string_view pipe_name, Creator creator);

Result<PeerCredentials> peer_credentials(int fd);

// Waits for the next client of a listening pipe (close-on-exec).
Result<OwnedFd> accept_client(int listener);

// How a wait for one admitted client of a listening pipe ended.
enum class ClientWaitEnd : std::uint8_t {
    Connected,    // `fd` is the admitted client's connection
    TimedOut,     // the bound ran out
    ProcessGone,  // the awaited process ended without connecting
    Failed,       // a system error, in `error`
};

struct ClientWait {
    ClientWaitEnd end = ClientWaitEnd::Failed;
    OwnedFd fd;
    std::uint32_t refused = 0;  // connections closed because `admit` refused them
    std::string error;
};

// Whether the client on a connection may stay; a refused one is closed.
using Admit = std::function<bool(int fd)>;

// Waits at most `bound` for a client of `listener` that `admit` lets in; a
// connection made before the call counts, refused ones are closed and the
// wait goes on. With `process`, the wait also ends when that process ends,
// but a connection it left waiting is still taken first.
ClientWait wait_for_client(int listener, std::chrono::milliseconds bound, const Admit& admit,
                           std::optional<std::int32_t> process = std::nullopt);

// Two ends of one unnamed pipe, connected to each other (close-on-exec): a
// pipe between threads of one process, or for a child that inherits an end.
Result<std::pair<OwnedFd, OwnedFd>> connected_pair();

// Tells the other end that nothing more will be written here; reads still work.
Result<void> end_writes(int fd);

// Ends the reads waiting on `fd` and those to come as if the other end had
// closed, once what is already there is read; on a listening pipe, its waits
// for a client fail. Writes still work.
Result<void> end_reads(int fd);

// The pipes a role's threads wait on without bound, for the role's end to
// wake those threads: a thread holds its pipe through share(), and wake()
// ends the reads and accepts waiting on every pipe shared, before or after.
// Only pipes still open are touched: a number closed and taken again by
// someone else is never shut down by mistake.
class PipeWaker {
public:
    std::shared_ptr<OwnedFd> share(OwnedFd fd);
    void wake();
    bool woken() const;

    // Wakes it when it goes: however the function that holds it ends.
    struct AtEnd {
        PipeWaker& waker;
        ~AtEnd() { waker.wake(); }
    };

private:
    mutable std::mutex lock_;
    std::vector<std::weak_ptr<OwnedFd>> pipes_;
    bool woken_ = false;
};

// Takes the user pipe name `pipe_name` without listening on it: nobody can
// connect, and the name is free again when the socket is closed or the
// process ends. None when another socket holds the name.
Result<std::optional<OwnedFd>> hold_name(std::string_view pipe_name);

// The account (uid) whose socket holds the user pipe name `pipe_name` in this
// network namespace, from the kernel's socket listing: a stream socket bound
// to it, unconnected or listening; none when no socket has it. A user pipe's name is open to every account: who holds
// it tells a lock of one's own from a name someone else took first.
Result<std::optional<std::uint32_t>> holder_of(std::string_view pipe_name);

// Sixteen random hexadecimal digits for the name of a user pipe: the
// abstract names are one namespace for every account, and a name that can be
// guessed before it is made can be taken first by anyone.
Result<std::string> unguessable_part();

// Creates /run/ravlon owned by root, mode 0755, or checks the one there (a
// real directory, owned by root, writable by nobody else). Root roles call it
// before they listen.
Result<void> ensure_root_pipe_dir();

}  // namespace ravlon_plattform::ror
