#include "ravlon_plattform/fil.hpp"

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ravlon_plattform::fil {
namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// The path the kernel reports for an open descriptor.
std::string final_path(int fd) {
    std::array<char, 4096> buf{};
    auto link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::random_device rd;
    const auto tmp = dir / fmt::format(".{}.{:08x}{:08x}", path.filename().string(), rd(), rd());
    ravlon_grund::OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return ravlon_grund::fail("kunde inte skapa {}: {}", tmp.string(), os_error(errno));
    auto fail_with = [&](std::string what, int err) -> Result<void> {
        fd.reset();
        ::unlink(tmp.c_str());
        return ravlon_grund::fail("{} {}: {}", what, tmp.string(), os_error(err));
    };
    // The mode given to open() passes through the umask; this one does not.
    if (::fchmod(fd.get(), 0600) != 0) return fail_with("kunde inte skydda", errno);
    if (const int err = write_all(fd.get(), text); err != 0) return fail_with("kunde inte skriva", err);
    if (::fsync(fd.get()) != 0) return fail_with("kunde inte skriva", errno);
    if (const int err = fd.close(); err != 0) {
        ::unlink(tmp.c_str());
        return ravlon_grund::fail("kunde inte skriva {}: {}", tmp.string(), os_error(err));
    }
    // rename() replaces a link at the target instead of following it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ravlon_grund::fail("kunde inte byta namn till {}: {}", path.string(), os_error(err));
    }
    return {};
}

std::optional<ravlon_grund::OwnedFd> open_append_safely(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO
    // planted under the name from blocking start-up (with no reader the open
    // fails, with one fstat refuses it).
    ravlon_grund::OwnedFd fd(
        ::open(absolute.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    // A link among the parent folders shows as a different final path.
    if (final_path(fd.get()) != absolute.string()) return std::nullopt;
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    return fd;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<std::uint64_t> size_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ravlon_plattform::fil
