/*
 * Sets up the local pipe between a process and a helper it starts. The parent creates a listener
 * under a name and waits for a connection whose peer credentials show the helper's pid and this
 * user. The helper connects back and checks that the pipe's holder is its parent, running the same
 * executable.
 */
#include "ravlon_plattform/hjalparror.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ravlon_plattform/ror.hpp"
#include "ravlon_proto/kod.hpp"

namespace ravlon_plattform::hjalparror {
namespace {

// Whether the connection on `fd` comes from `pid`, running as this user.
bool is_process(int fd, std::int32_t pid) {
    auto cred = ror::peer_credentials(fd);
    return cred && cred->pid == pid && cred->uid == ::getuid();
}

}  // namespace

std::string pipe_name(std::int32_t pid, std::string_view unguessable) {
    return fmt::format(R"(\\.\pipe\ravlon-input-{}-{})", unguessable, pid);
}

Result<OwnedFd> create(std::string_view name) {
    // One waiting connection is all the helper needs.
    return ror::listen_pipe(name, ror::Creator::User, 1);
}

// Only a peer whose credentials show helper_pid under this uid is accepted, within `bound`.
WaitResult wait_for_helper(int listener, std::int32_t helper_pid, std::chrono::milliseconds bound) {
    return ror::wait_for_client(
        listener, bound, [helper_pid](int fd) { return is_process(fd, helper_pid); }, helper_pid);
}

Result<std::string> executable_of(std::int32_t pid) {
    const std::string link = pid == ::getpid() ? "/proc/self/exe" : fmt::format("/proc/{}/exe", pid);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // A link that fills the whole buffer may have been cut short, so it counts as a failure.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
        return ravlon_grund::fail("kunde inte läsa programfilen för process {}: {}", pid, std::strerror(errno));
    return std::string(buf, static_cast<std::size_t>(n));
}

Result<OwnedFd> connect_to_parent(std::string_view name) {
    auto connected = ror::connect_pipe(name, ror::Creator::User);
    if (!connected) return tl::unexpected(connected.error());
    OwnedFd conn = std::move(*connected);
    auto cred = ror::peer_credentials(conn.get());
    if (!cred) return tl::unexpected(cred.error());
    // Only the direct parent under the same uid may hold the pipe; comparing executables next
    // rules out a parent that is a different program.
    if (cred->pid != ::getppid() || cred->uid != ::getuid())
        return ravlon_grund::fail("röret {} hålls av en annan process ({})", name, cred->pid);
    auto theirs = executable_of(cred->pid);
    if (!theirs) return tl::unexpected(theirs.error());
    auto ours = executable_of(::getpid());
    if (!ours) return tl::unexpected(ours.error());
    if (*theirs != *ours)
        return ravlon_grund::fail("röret {} hålls av ett annat program: {}", name,
                                  ravlon_proto::proto::hide_code_in_path(*theirs));
    return conn;
}

}  // namespace ravlon_plattform::hjalparror
