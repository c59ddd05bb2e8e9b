/*
 * Wraps Unix-domain stream sockets for the simulations. address builds a sockaddr_un from a path,
 * listen_at and connect_to open the two ends, and the other helpers move whole buffers over a
 * connected descriptor. Reads wait through wait_readable for at most 10 seconds before each read,
 * while writes block until every byte is taken. write_texts and read_texts share one framing: a
 * host-order 32-bit count, then each text as a 32-bit length and its bytes. send_with_fd and
 * receive_with_fd carry one 32-bit value, with an optional descriptor as SCM_RIGHTS ancillary
 * data.
 */
#include "unixuttag.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ravlon_plattform::sim_detail {
namespace {

Result<sockaddr_un> address(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string s = path.string();
    // The copy at the next line includes the terminating NUL, so a path must be at least one byte
    // shorter than sun_path; one exactly as long is refused.
    if (s.size() >= sizeof a.sun_path) return ravlon_grund::fail("sökvägen {} är för lång för en socket", s);
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

}  // namespace

Result<OwnedFd> listen_at(const std::filesystem::path& path) {
    auto a = address(path);
    if (!a) return tl::unexpected(a.error());
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ravlon_grund::fail("socket: {}", std::strerror(errno));
    ::unlink(path.c_str());
    // The || stops at the first failing call, so errno in the message comes from bind or listen,
    // whichever failed. At most 16 connections can wait unaccepted.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd.get(), 16) != 0)
        return ravlon_grund::fail("kunde inte lyssna på {}: {}", path.string(), std::strerror(errno));
    ::chmod(path.c_str(), 0600);
    return fd;
}

Result<OwnedFd> connect_to(const std::filesystem::path& path) {
    auto a = address(path);
    if (!a) return tl::unexpected(a.error());
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ravlon_grund::fail("socket: {}", std::strerror(errno));
    // Only a signal interruption is retried; a missing or refused listener fails at once, so a
    // caller that may start before the listener must retry itself.
    while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) {
        if (errno == EINTR) continue;
        return ravlon_grund::fail("kunde inte ansluta till {}: {}", path.string(), std::strerror(errno));
    }
    return fd;
}

std::optional<std::uint32_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

// poll also returns a positive count on hang-up or error, so true means a read will not block, not
// that data is there. A timeout of -1 waits without end.
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        // A signal restarts the wait with the full timeout, so signals can stretch the total wait.
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        // Each chunk gets its own 10-second window, so the whole read has no overall bound while
        // the peer keeps sending.
        if (!wait_readable(fd, 10000)) return false;
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A zero read means the peer closed before `size` bytes came; bytes already read stay in
        // `data`, but the call still fails.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_texts(int fd, const std::vector<std::string>& texts) {
    std::vector<char> out;
    auto put = [&](std::uint32_t v) {
        // The value's bytes are copied in host order, which read_texts reads back the same way.
        out.insert(out.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4);
    };
    put(static_cast<std::uint32_t>(texts.size()));
    for (const auto& t : texts) {
        put(static_cast<std::uint32_t>(t.size()));
        out.insert(out.end(), t.begin(), t.end());
    }
    return write_all(fd, out.data(), out.size());
}

std::optional<std::vector<std::string>> read_texts(int fd, std::size_t limit) {
    std::uint32_t count = 0;
    // Each text needs at least its 4-byte length within `limit`, so with a limit of 1024 at most
    // 256 texts are accepted, before anything is allocated.
    if (!read_all(fd, &count, 4) || count > limit / 4) return std::nullopt;
    std::vector<std::string> texts;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!read_all(fd, &len, 4)) return std::nullopt;
        // The running total counts each prefix and its bytes, checked before the string is
        // allocated. With a limit of 16, one 12-byte text gives 16 and passes; a 13-byte one is
        // refused.
        total += 4 + len;
        if (total > limit) return std::nullopt;
        std::string t(len, '\0');
        if (len && !read_all(fd, t.data(), len)) return std::nullopt;
        texts.push_back(std::move(t));
    }
    return texts;
}

// The 4-byte value is the ordinary data that the ancillary message travels with. A negative
// `passed` sends the value alone.
bool send_with_fd(int fd, std::int32_t value, int passed) {
    iovec iov{&value, sizeof value};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (passed >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A partial send counts as failure. The sender keeps its own copy of the passed
        // descriptor.
        return n == static_cast<ssize_t>(sizeof value);
    }
}

std::optional<std::pair<std::int32_t, OwnedFd>> receive_with_fd(int fd) {
    std::int32_t value = 0;
    iovec iov{&value, sizeof value};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // After the wait there is a single recvmsg, with MSG_CMSG_CLOEXEC on the received descriptor.
    // Anything but exactly 4 bytes fails, including 0 from a closed peer or a value split across
    // reads.
    if (!wait_readable(fd, 10000)) return std::nullopt;
    ssize_t n;
    do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    OwnedFd passed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int got = -1;
            std::memcpy(&got, CMSG_DATA(c), sizeof(int));
            // reset closes a descriptor kept from an earlier header, so only the last one is
            // returned. `passed` stays empty when none came.
            passed.reset(got);
        }
    }
    return std::make_pair(value, std::move(passed));
}

}  // namespace ravlon_plattform::sim_detail
