/*
 * Creates and checks the simulation's state directories and reads and writes its small state files
 * through POSIX calls. Directories must be real directories owned by the effective user and not
 * writable by group or others. Files are replaced whole through a temporary file and rename, and
 * they are read only when they are regular files owned by that user. let_everyone_pass opens a
 * checked directory for traversal by other users.
 */
#include "ravlon_plattform/simulering.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ravlon_grund/deskriptor.hpp"

namespace ravlon_plattform::simulering {
namespace {

using ravlon_grund::OwnedFd;

std::string os_error(int err) { return std::strerror(err); }

// A real directory owned by the effective user that nobody else can write.
Result<void> check_protected(const std::filesystem::path& dir, const struct stat& st) {
    // Mode bits 022 are group and other write, so a 0755 directory passes and a 0775 one fails.
    if (!S_ISDIR(st.st_mode)) return ravlon_grund::fail("{} är ingen katalog", dir.string());
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return ravlon_grund::fail("{} är inte skyddad (ägare {}, rättigheter {:o})", dir.string(), st.st_uid,
                                  st.st_mode & 07777);
    return {};
}

Result<void> check_dir(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat does not follow a symlink, so a link to a directory fails the directory test.
    if (::lstat(dir.c_str(), &st) != 0) return ravlon_grund::fail("{}: {}", dir.string(), os_error(errno));
    return check_protected(dir, st);
}

}  // namespace

Result<void> ensure_state_dir(const std::filesystem::path& dir) {
    // Missing ancestors are created first, recursively; ancestors that already exist are not
    // checked.
    if (dir.has_parent_path() && dir.parent_path() != dir && !std::filesystem::exists(dir.parent_path()))
        if (auto r = ensure_state_dir(dir.parent_path()); !r) return r;
    // An existing entry (EEXIST) is accepted here and then judged by check_dir, so a directory of
    // the wrong owner or mode is refused rather than reused. The umask may narrow the 0700 mode
    // further.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return ravlon_grund::fail("kunde inte skapa {}: {}", dir.string(), os_error(errno));
    return check_dir(dir);
}

Result<void> let_everyone_pass(const std::filesystem::path& dir) {
    // O_NOFOLLOW and an fstat on the opened descriptor make the check and the fchmod apply to the
    // same directory.
    OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return ravlon_grund::fail("kunde inte öppna {}: {}", dir.string(), os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ravlon_grund::fail("{}: {}", dir.string(), os_error(errno));
    if (auto r = check_protected(dir, st); !r) return r;
    // Adds search permission for group and others and keeps every other bit, so 0700 becomes 0711.
    if (::fchmod(fd.get(), (st.st_mode & 07777) | 0011) != 0)
        return ravlon_grund::fail("kunde inte öppna {} för alla: {}", dir.string(), os_error(errno));
    return {};
}

Result<void> write_state_file(const std::filesystem::path& path, std::string_view text, Readers readers) {
    auto tmp = path;
    // The temporary name carries the process id, for example "status.ny-4711", so writers in
    // different processes use different temporaries; a leftover under the same name is unlinked
    // first.
    tmp += ".ny-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    // O_EXCL with O_NOFOLLOW refuses to write through anything that appeared at the temporary name
    // after the unlink.
    OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return ravlon_grund::fail("kunde inte skapa {}: {}", tmp.string(), os_error(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // Loops over short writes and retries when a write is interrupted (EINTR).
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return ravlon_grund::fail("kunde inte skriva {}: {}", tmp.string(), os_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // fchmod, unlike open's mode, is not narrowed by the umask.
    const bool shared = readers == Readers::Everyone;
    // fsync comes before rename so that the replacing file already holds the full text; rename
    // then swaps it in atomically, so readers see either the old content or the new.
    if ((shared && ::fchmod(fd.get(), 0644) != 0) || ::fsync(fd.get()) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ravlon_grund::fail("kunde inte spara {}: {}", path.string(), os_error(err));
    }
    return {};
}

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a symlink at the path fail to open instead of being followed.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A missing file is not an error: the result holds an empty optional.
        if (errno == ENOENT) return std::optional<std::string>{};
        return ravlon_grund::fail("kunde inte öppna {}: {}", path.string(), os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ravlon_grund::fail("{}: {}", path.string(), os_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return ravlon_grund::fail("{} är ingen fil som tillhör tillståndets ägare", path.string());
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ravlon_grund::fail("kunde inte läsa {}: {}", path.string(), os_error(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Reading stops with an error once more than 1 MiB (1048576 bytes) has been collected.
        if (text.size() > (1u << 20)) return ravlon_grund::fail("{} är orimligt stor", path.string());
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace ravlon_plattform::simulering
