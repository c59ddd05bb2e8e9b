/*
 * Local pipes built on Unix stream sockets. socket_address turns a pipe name into either a socket
 * file under root_pipe_dir (Creator::Root) or an abstract name (Creator::User). Every function
 * that binds, connects or looks up a name goes through it. listen_pipe and connect_pipe are the
 * two ends; hold_name claims an abstract name without serving it, and holder_of asks the kernel's
 * socket listing which user owns such a name. wait_for_client accepts under a deadline while
 * watching a process, and PipeWaker shuts down reading on registered sockets so blocked readers
 * return.
 */
#include "ravlon_plattform/ror.hpp"

#include "ravlon_plattform/skyddad.hpp"
#include "ravlon_plattform/slump.hpp"
#include "ravlon_grund/hex.hpp"

#include <array>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ravlon_plattform::ror {
namespace {

// The system's form of an address that socket_address has checked.
struct NativeAddress {
    sockaddr_un addr{};
    socklen_t length = 0;

    // addr is zeroed first, so the byte after a file path is the NUL that length() counts.
    explicit NativeAddress(const SocketAddress& a) : length(a.length()) {
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, a.path.data(), a.path.size());
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

}  // namespace

std::uint32_t SocketAddress::length() const {
    // With Linux's 2-byte family field, the abstract name \0ravlon/x (9 bytes) gives 11; a file
    // path adds one byte for its terminator, while an abstract name is bounded by the length
    // alone.
    return static_cast<std::uint32_t>(offsetof(sockaddr_un, sun_path) + path.size() + (is_abstract() ? 0 : 1));
}

std::string SocketAddress::display() const {
    // The leading NUL is shown as '@', the way ss prints abstract names.
    if (is_abstract()) return "@" + path.substr(1);
    return path;
}

Result<SocketAddress> socket_address(std::string_view pipe_name, Creator creator) {
    if (!pipe_name.starts_with(pipe_prefix))
        return ravlon_grund::fail("ogiltigt rörnamn (saknar prefixet): {}", pipe_name);
    auto rest = pipe_name.substr(pipe_prefix.size());
    if (rest.empty()) return ravlon_grund::fail("ogiltigt rörnamn (tomt): {}", pipe_name);
    // These checks keep the rest a single name inside root_pipe_dir, and with no NUL the path
    // stays whole as a C string for lstat, unlink and chmod.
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
    // With the usual 108-byte sun_path, an abstract name may use all 108 bytes, leaving 100 for
    // the rest after its 8-byte prefix, and a file path at most 107.
    if (path.size() > room) return ravlon_grund::fail("rörnamnet är för långt: {}", pipe_name);
    return SocketAddress{std::move(path)};
}

Result<OwnedFd> listen_pipe(std::string_view pipe_name, Creator creator, int backlog, Clients clients) {
    auto address = socket_address(pipe_name, creator);
    if (!address) return tl::unexpected(address.error());
    // Only a file socket needs the directory and can meet a leftover file; an abstract name
    // vanishes with its last socket.
    if (creator == Creator::Root) {
        if (auto dir = ensure_root_pipe_dir(); !dir) return tl::unexpected(dir.error());
        struct stat st {};
        // lstat, not stat, so a symbolic link at the path counts as something other than a socket.
        if (::lstat(address->path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                return ravlon_grund::fail("{} finns redan och är ingen socket", address->display());
            // Only a stale file is replaced, never a pipe someone still serves.
            if (auto live = connect_pipe(pipe_name, creator))
                return ravlon_grund::fail("röret {} används redan", pipe_name);
            ::unlink(address->path.c_str());
        }
    }
    const NativeAddress native(*address);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ravlon_grund::fail("kunde inte skapa socket för {}: {}", pipe_name, std::strerror(errno));
    // bind fails with EADDRINUSE while the file exists or the abstract name is held.
    if (::bind(fd.get(), native.get(), native.length) != 0) {
        const int err = errno;
        return ravlon_grund::fail("kunde inte skapa röret {}: {}", pipe_name, std::strerror(err));
    }
    // The mode is set on the socket file after bind; an abstract name has no file, so `clients`
    // changes nothing for Creator::User.
    const mode_t mode = clients == Clients::RootOnly ? 0600 : 0666;
    if (creator == Creator::Root && ::chmod(address->path.c_str(), mode) != 0) {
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
    // connect is repeated while a signal interrupts it.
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
    // SO_PEERCRED reports the peer's process, user and group as they were when it connected.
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
    // Another socket holding the name is not an error but an empty optional; a name taken here is
    // released when the returned socket is closed.
    if (errno == EADDRINUSE) return std::optional<OwnedFd>();
    const int err = errno;
    return ravlon_grund::fail("kunde inte ta namnet {}: {}", pipe_name, std::strerror(err));
}

Result<std::optional<std::uint32_t>> holder_of(std::string_view pipe_name) {
    auto address = socket_address(pipe_name, Creator::User);
    if (!address) return tl::unexpected(address.error());
    // The kernel's socket listing of this network namespace, as ss reads it:
    // every Unix socket with its bound name and its owner.
    OwnedFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return ravlon_grund::fail("kunde inte fråga efter {}: {}", pipe_name, std::strerror(errno));
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // One request asks for a dump of every Unix socket; the answer arrives as messages over one or
    // more receives, ended by NLMSG_DONE.
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    // Only a socket that owns the name: bound and unconnected, as hold_name
    // leaves it, or listening. A connection a listener accepted shows its
    // name as well.
    ask.request.udiag_states = (1u << TCP_CLOSE) | (1u << TCP_LISTEN);
    // Each answer then carries the socket's bound name and owner's user id as attributes; with
    // TCP_CLOSE 7 and TCP_LISTEN 10 the state mask is 0x480.
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (::send(nl.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask))
        return ravlon_grund::fail("kunde inte fråga efter {}: {}", pipe_name, std::strerror(errno));
    std::optional<std::uint32_t> found;
    std::vector<char> buf(32768);
    for (;;) {
        const ssize_t got = ::recv(nl.get(), buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        // An empty or failed receive before NLMSG_DONE ends the query with an error.
        if (got <= 0) return ravlon_grund::fail("kunde inte fråga efter {}: {}", pipe_name, std::strerror(errno));
        // Each answer, then each of its attributes, taken apart by hand: the
        // system's macros mix signed and unsigned lengths.
        std::size_t at = 0;
        const auto total = static_cast<std::size_t>(got);
        while (at + sizeof(nlmsghdr) <= total) {
            nlmsghdr h{};
            std::memcpy(&h, buf.data() + at, sizeof h);
            // A header claiming less than itself, or running past what was received, stops parsing
            // this buffer, and reading goes on with the next receive.
            if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > total) break;
            // Messages start on 4-byte boundaries, so the next one begins at the aligned length.
            const std::size_t next = at + NLMSG_ALIGN(h.nlmsg_len);
            if (h.nlmsg_type == NLMSG_DONE) return found;
            if (h.nlmsg_type == NLMSG_ERROR) return ravlon_grund::fail("kunde inte fråga efter {}", pipe_name);
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) break;
            unix_diag_msg socket{};
            // NLMSG_LENGTH(0) is the aligned header size; unix_diag_msg follows it directly.
            std::memcpy(&socket, buf.data() + at + NLMSG_LENGTH(0), sizeof socket);
            // Abstract names are per socket type: a datagram socket of the same
            // name is someone else's and holds nothing.
            const bool owns_name = socket.udiag_type == SOCK_STREAM &&
                                   (socket.udiag_state == TCP_CLOSE || socket.udiag_state == TCP_LISTEN);
            std::optional<std::string_view> name;
            std::optional<std::uint32_t> uid;
            // Attributes follow unix_diag_msg, each an rtattr header and its data, padded to 4
            // bytes.
            std::size_t attr = at + NLMSG_LENGTH(sizeof(unix_diag_msg));
            const std::size_t end = at + h.nlmsg_len;
            while (attr + sizeof(rtattr) <= end) {
                rtattr a{};
                std::memcpy(&a, buf.data() + attr, sizeof a);
                if (a.rta_len < sizeof a || attr + a.rta_len > end) break;
                const char* data = buf.data() + attr + RTA_LENGTH(0);
                const std::size_t size = a.rta_len - RTA_LENGTH(0);
                if (a.rta_type == UNIX_DIAG_NAME) name = std::string_view(data, size);
                if (a.rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t))
                    std::memcpy(&uid.emplace(), data, sizeof(std::uint32_t));
                attr += RTA_ALIGN(a.rta_len);
            }
            // The name is compared byte for byte with the whole path, leading NUL included; a
            // later match replaces an earlier one, and NLMSG_DONE with none returns an empty
            // optional.
            if (owns_name && name && *name == address->path && uid) found = uid;
            at = next;
        }
    }
}

Result<std::string> unguessable_part() {
    // Eight random bytes encode to sixteen hex characters, 64 random bits.
    std::array<std::uint8_t, 8> bytes{};
    if (auto r = slump::fill_random(bytes); !r) return tl::unexpected(r.error());
    return ravlon_grund::hex::encode(bytes);
}

Result<void> ensure_root_pipe_dir() {
    std::filesystem::path bad;
    auto dir = skyddad::open_root_directory(root_pipe_dir, 0755, &bad);
    if (dir) return {};
    // EPERM and ENOTDIR are reported as the directory not being root's own, naming the path
    // open_root_directory put in `bad`.
    if (dir.error() == EPERM || dir.error() == ENOTDIR)
        return ravlon_grund::fail("{} är inte rotens egen katalog", bad.string());
    return ravlon_grund::fail("kunde inte skapa {}: {}", bad.string(), std::strerror(dir.error()));
}

Result<OwnedFd> accept_client(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return OwnedFd(fd);
        // ECONNABORTED means a client gave up before it was accepted, so the next one is awaited.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return ravlon_grund::fail("accept: {}", std::strerror(errno));
    }
}

namespace {

// A descriptor that becomes readable when the process ends; none when it
// cannot be watched, with `gone` set when that is because it has ended.
OwnedFd watch_process(std::int32_t pid, bool& gone) {
    // pidfd_open is called by number; its descriptor turns readable when the process ends. Any
    // failure other than ESRCH leaves no watch and `gone` false, so only the deadline ends the
    // wait.
    OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    gone = !fd && errno == ESRCH;
    return fd;
}

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Clamped to 0..INT_MAX: a deadline 1500 ms away gives 1500, a passed one 0, and a very
    // distant one INT_MAX.
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

ClientWait wait_for_client(int listener, std::chrono::milliseconds bound, const Admit& admit,
                           std::optional<std::int32_t> process) {
    ClientWait r;
    // One deadline for the whole call: refused clients do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool gone = false;
    OwnedFd watch = process ? watch_process(*process, gone) : OwnedFd();
    for (;;) {
        // Without a watch, nfds of 1 keeps poll from looking at the second entry.
        pollfd fds[2] = {{listener, POLLIN, 0}, {watch.get(), POLLIN, 0}};
        // An ended process only gets its waiting connection taken, without a wait.
        const int n = ::poll(fds, watch ? 2 : 1, gone ? 0 : poll_timeout(deadline));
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
            // `admit` judges the accepted descriptor; a refused one is counted and dropped, and
            // waiting resumes.
            if (admit(conn.get())) {
                r.end = ClientWaitEnd::Connected;
                r.fd = std::move(conn);
                return r;
            }
            ++r.refused;
            continue;  // closed by leaving scope
        }
        // The process's end is seen only once nothing is waiting to be
        // accepted: one that connected and then ended still counts.
        if (gone || (watch && (fds[1].revents & POLLIN))) {
            r.end = ClientWaitEnd::ProcessGone;
            return r;
        }
        // poll returned 0 with no events: the deadline has passed.
        if (n == 0) {
            r.end = ClientWaitEnd::TimedOut;
            return r;
        }
    }
}

Result<std::pair<OwnedFd, OwnedFd>> connected_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return ravlon_grund::fail("socketpair: {}", std::strerror(errno));
    return std::pair<OwnedFd, OwnedFd>{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

Result<void> end_writes(int fd) {
    // The peer then reads end of file once buffered data is drained, while this side can still
    // read.
    if (::shutdown(fd, SHUT_WR) != 0) return ravlon_grund::fail("shutdown: {}", std::strerror(errno));
    return {};
}

Result<void> end_reads(int fd) {
    // Reads on this socket then return end of file once any queued data is taken, which is how
    // PipeWaker wakes a blocked reader.
    if (::shutdown(fd, SHUT_RD) != 0) return ravlon_grund::fail("shutdown: {}", std::strerror(errno));
    return {};
}

std::shared_ptr<OwnedFd> PipeWaker::share(OwnedFd fd) {
    // The waker keeps only a weak pointer; the caller's shared pointer keeps the socket open, and
    // dropping it closes the socket.
    auto pipe = std::make_shared<OwnedFd>(std::move(fd));
    std::lock_guard g(lock_);
    // After wake(), a newly shared socket is shut down on the spot, so a reader that registers
    // late still returns.
    if (woken_) {
        (void)end_reads(pipe->get());
        return pipe;
    }
    // Entries whose sockets are already closed are pruned here, so the list holds only live ones.
    std::erase_if(pipes_, [](const std::weak_ptr<OwnedFd>& p) { return p.expired(); });
    pipes_.push_back(pipe);
    return pipe;
}

void PipeWaker::wake() {
    std::lock_guard g(lock_);
    // Set under the same lock as the loop, so share cannot add a socket that this pass misses.
    woken_ = true;
    // Held while it is shut down: the number cannot be closed and reused meanwhile.
    for (const auto& weak : pipes_)
        if (auto pipe = weak.lock()) (void)end_reads(pipe->get());
    // A second wake finds nothing left; sockets shared later are handled by share.
    pipes_.clear();
}

bool PipeWaker::woken() const {
    std::lock_guard g(lock_);
    return woken_;
}

}  // namespace ravlon_plattform::ror
