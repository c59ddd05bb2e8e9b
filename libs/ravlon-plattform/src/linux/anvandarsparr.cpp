#include "ravlon_plattform/anvandarsparr.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravlon_plattform::anvandarsparr {

namespace {

using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

// The user's runtime folder, checked through its descriptor: a real folder
// of his that nobody else may enter.
Result<OwnedFd> open_runtime_folder(std::uint32_t uid, const std::filesystem::path& root) {
    const auto folder = root / std::to_string(uid);
    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return ravlon_grund::fail("kunde inte öppna {}: {}", folder.string(), std::strerror(errno));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return ravlon_grund::fail("kunde inte läsa {}: {}", folder.string(), std::strerror(errno));
    if (st.st_uid != uid || (st.st_mode & 077) != 0)
        return ravlon_grund::fail("{} är inte användarens egen", folder.string());
    return Result<OwnedFd>(std::move(dir));
}

// The lock file in `dir`, made when missing. Nothing planted under the name
// is followed or blocks (a link, a FIFO); a file root makes becomes the user's,
// so that his own processes can open it too.
Result<OwnedFd> open_lock_file(int dir, std::uint32_t uid, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    OwnedFd fd(::openat(dir, name.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
        fd = OwnedFd(::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        if (fd && ::geteuid() != uid && ::fchown(fd.get(), uid, static_cast<gid_t>(-1)) != 0)
            return ravlon_grund::fail("kunde inte ge {} till användaren: {}", name, std::strerror(errno));
    }
    if (!fd) return ravlon_grund::fail("kunde inte öppna {}: {}", name, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ravlon_grund::fail("kunde inte läsa {}: {}", name, std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != uid)
        return ravlon_grund::fail("{} är ingen låsfil av användarens", name);
    return Result<OwnedFd>(std::move(fd));
}

}  // namespace

Result<std::optional<OwnedFd>> take(std::uint32_t uid, std::string_view name, const std::filesystem::path& root) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return ravlon_grund::fail("ogiltigt namn på låsfil: {}", name);
    auto dir = open_runtime_folder(uid, root);
    if (!dir) return tl::unexpected(std::move(dir.error()));
    auto fd = open_lock_file(dir->get(), uid, std::string(name));
    if (!fd) return tl::unexpected(std::move(fd.error()));
    int rc;
    do rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return std::optional<OwnedFd>(std::move(*fd));
    if (errno == EWOULDBLOCK) return std::optional<OwnedFd>();
    return ravlon_grund::fail("kunde inte låsa {}: {}", name, std::strerror(errno));
}

}  // namespace ravlon_plattform::anvandarsparr
