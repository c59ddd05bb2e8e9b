/*
 * Wraps Linux file system calls so that each check is made on an open descriptor, or with
 * no-follow flags, rather than on a name that could change between check and use. stat results are
 * reduced to a Status, and files are opened only when they are single-link regular files.
 * Directories are walked down from / with every level checked for its owner, and files are
 * replaced by writing a randomly named temporary, syncing it and renaming it over the target.
 * Failures come back as the errno value inside SysResult, with no exception thrown.
 */
#include "ravlon_plattform/skyddad.hpp"

#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ravlon_plattform::skyddad {
namespace {

using ravlon_grund::OwnedFd;

// Reads errno at the moment of the call, so it must run before anything else that may change
// errno.
tl::unexpected<int> last_error() { return tl::unexpected(errno); }

// File types map onto Kind, and anything that is not a directory, regular file or link, such as a
// FIFO, socket or device, becomes Other.
Status status_from(const struct stat& st) {
    Status s;
    if (S_ISDIR(st.st_mode))
        s.kind = Kind::Directory;
    else if (S_ISREG(st.st_mode))
        s.kind = Kind::Regular;
    else if (S_ISLNK(st.st_mode))
        s.kind = Kind::Link;
    else
        s.kind = Kind::Other;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    // Keeps only the permission, setuid, setgid and sticky bits, so a regular file with st_mode
    // 0100644 gives 0644.
    s.mode = st.st_mode & 07777;
    s.links = st.st_nlink;
    s.size = static_cast<std::uint64_t>(st.st_size);
    return s;
}

SysResult<Status> fd_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return status_from(st);
}

// An entry counts as the owner's only when it has that uid and is either a directory or a regular
// file with exactly one link. A link, a FIFO or a hard-linked file with the right uid is still
// foreign, so a file with links == 2 is removed by remove_foreign_entries.
bool ours(const Status& s, uid_t owner) {
    if (s.uid != owner) return false;
    return s.kind == Kind::Directory || (s.kind == Kind::Regular && s.links == 1);
}

// Empties and removes the directory `name` inside `parent`, never following
// a link: each level is opened relative to the one above with O_NOFOLLOW.
SysResult<void> remove_tree(int parent, const char* name, unsigned depth) {
    // A tree deeper than this was built to exhaust us; what is left stays.
    if (depth > 64) return tl::unexpected(ELOOP);
    // Fails with ELOOP when name is a symlink, so the walk never leaves the subtree through a
    // link.
    OwnedFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return last_error();
    // fdopendir takes the descriptor over; it gets a copy of its own.
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (!stream) return last_error();
    int err = 0;
    while (dirent* e = ::readdir(stream)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        struct stat st {};
        // Stats the entry itself rather than its target, so a link to a directory is unlinked as a
        // link and never descended into.
        if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto r = remove_tree(dir.get(), e->d_name, depth + 1); !r) {
                err = r.error();
                break;
            }
        } else if (::unlinkat(dir.get(), e->d_name, 0) != 0) {
            err = errno;
            break;
        }
    }
    ::closedir(stream);
    if (err != 0) return tl::unexpected(err);
    // Succeeds only if the directory is empty now, so an entry added during the loop makes this
    // removal fail.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return last_error();
    return {};
}

}  // namespace

// Turns an errno value into its message using the generic POSIX category.
std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

SysResult<Status> status_of_fd(int fd) { return fd_status(fd); }

SysResult<std::optional<Status>> status_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat stats the name itself, so a symlink reports Kind::Link, and a missing name gives an
    // empty optional rather than an error.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<Status>();
        return last_error();
    }
    return std::optional<Status>(status_from(st));
}

SysResult<Handle> open_object(const std::filesystem::path& path) {
    // O_PATH gives a handle that can be fstat'ed without reading the object, and with O_NOFOLLOW a
    // final symlink is opened as the link itself, so the Status then says Link.
    OwnedFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_error();
    auto st = fd_status(fd.get());
    if (!st) return tl::unexpected(st.error());
    return Handle{std::move(fd), *st};
}

SysResult<OwnedFd> open_directory_for_change(int directory) {
    // Reopens the directory behind an existing descriptor for reading, reaching the same object
    // with no path lookup.
    OwnedFd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    return fd;
}

SysResult<Handle> open_regular(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO under the name must not hold us; it is refused below.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return last_error();
    auto st = fd_status(fd.get());
    if (!st) return tl::unexpected(st.error());
    // The checks use the opened descriptor, not the name: a directory, FIFO or device gives
    // EINVAL, and a hard-linked file (links != 1) gives EMLINK.
    if (st->kind != Kind::Regular) return tl::unexpected(EINVAL);
    if (st->links != 1) return tl::unexpected(EMLINK);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Blocking mode is restored, so later reads wait normally.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
    return Handle{std::move(fd), *st};
}

// Refuses a file larger than max before reading and again while reading, so with max 10 and a file
// that grows from 8 to 12 bytes the read that reaches 12 gives EFBIG. Reading starts at the
// descriptor's current offset.
SysResult<std::string> read_all(const Handle& file, std::size_t max) {
    auto st = fd_status(file.fd.get());
    if (!st) return tl::unexpected(st.error());
    if (st->size > max) return tl::unexpected(EFBIG);
    std::string text;
    text.reserve(static_cast<std::size_t>(st->size));
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
        // End of file returns what was read, which can be less than the fstat size if the file
        // shrank.
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // The file may have grown since fstat.
        if (text.size() + static_cast<std::size_t>(n) > max) return tl::unexpected(EFBIG);
        text.append(buf, static_cast<std::size_t>(n));
    }
}

SysResult<void> make_directory(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return last_error();
    // The umask may have taken bits away; the caller seals it next anyway.
    return {};
}

// RENAME_NOREPLACE fails with EEXIST instead of overwriting the target, and relative paths resolve
// against the working directory.
SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
    return {};
}

SysResult<void> seal(int fd, uid_t uid, gid_t gid, mode_t mode) {
    // The owner is set before the mode because fchown may clear the setuid and setgid bits, which
    // the following fchmod then sets as asked.
    if (::fchown(fd, uid, gid) != 0) return last_error();
    if (::fchmod(fd, mode) != 0) return last_error();
    // Removing the access and default ACLs leaves the mode bits as the only permissions, and an
    // absent ACL (ENODATA) or a file system without ACLs (ENOTSUP) counts as done.
    for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP) return last_error();
    }
    return {};
}

// Removes every entry of dirfd that fails ours() and returns the removed names with their statuses
// in listing order. The first error stops the work, and removals already made stay done but go
// unreported.
SysResult<std::vector<Removed>> remove_foreign_entries(int dirfd, uid_t owner) {
    std::vector<Removed> removed;
    DIR* stream = ::fdopendir(::dup(dirfd));
    if (!stream) return last_error();
    std::vector<std::pair<std::string, Status>> foreign;
    int err = 0;
    while (dirent* e = ::readdir(stream)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A name gone since the listing has nothing left to judge.
            if (errno == ENOENT) continue;
            err = errno;
            break;
        }
        const Status s = status_from(st);
        if (!ours(s, owner)) foreign.emplace_back(std::string(n), s);
    }
    ::closedir(stream);
    if (err != 0) return tl::unexpected(err);
    // Removed after the listing, which a removal in its middle could upset.
    for (auto& [name, s] : foreign) {
        if (s.kind == Kind::Directory) {
            if (auto r = remove_tree(dirfd, name.c_str(), 0); !r) return tl::unexpected(r.error());
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return last_error();
        }
        removed.push_back({std::move(name), s});
    }
    return removed;
}

// Writes text to a temporary file in the same directory, syncs it and renames it over path, so a
// reader sees either the old content or all of the new.
SysResult<void> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();
    OwnedFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return last_error();
    std::random_device rd;
    // The temporary name is a dot, the target's name and sixteen hex digits from two random_device
    // draws, so draws 42 and 48879 for name conf give .conf.0000002a0000beef.
    const std::string tmp = fmt::format(".{}.{:08x}{:08x}", name, rd(), rd());
    // O_EXCL together with O_NOFOLLOW refuses any name that already exists, a planted link
    // included, instead of writing through it.
    OwnedFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return last_error();
    // On any later failure the temporary is closed and unlinked, and the target is left as it was.
    auto fail = [&](int e) -> SysResult<void> {
        fd.reset();
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return tl::unexpected(e);
    };
    // The mode given to openat() passes through the umask; this one does not.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from done until all are
    // written.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    // close can report a delayed write error, which counts as a failure.
    if (const int e = fd.close(); e != 0) return fail(e);
    // renameat() replaces a link at the target instead of following it.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
    // The rename itself lasts through a power loss only once the directory is on disk.
    if (::fsync(dir.get()) != 0) return last_error();
    return {};
}

// A name that is already missing counts as removed.
SysResult<void> remove_name(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
}

// Walks an absolute path from / one component at a time, creating missing levels with create_mode
// and opening each with O_NOFOLLOW relative to its parent. Every level must be a directory owned
// by root that others cannot write unless it is sticky. On failure *bad, if given, gets the path
// walked so far, so /var/lib/x failing at lib gives /var/lib.
SysResult<OwnedFd> open_root_directory(const std::filesystem::path& path, mode_t create_mode,
                                       std::filesystem::path* bad) {
    if (!path.is_absolute()) return tl::unexpected(EINVAL);
    std::filesystem::path walked("/");
    auto fail = [&](int err) -> SysResult<OwnedFd> {
        if (bad) *bad = walked;
        return tl::unexpected(err);
    };
    // Returns 0 for an acceptable directory and an errno otherwise: mode 01777 owned by root
    // passes, mode 0775 owned by root gives EPERM, and any uid other than 0 gives EPERM.
    auto judge = [&](const OwnedFd& fd) -> int {
        auto st = fd_status(fd.get());
        if (!st) return st.error();
        if (st->kind != Kind::Directory) return ENOTDIR;
        // A sticky folder (as /tmp) lets nobody rename or remove what root owns in it.
        if (st->uid != 0 || ((st->mode & 022) != 0 && (st->mode & S_ISVTX) == 0)) return EPERM;
        return 0;
    };
    OwnedFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(errno);
    if (const int e = judge(dir); e != 0) return fail(e);
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        // A .. component could climb above a level already checked, so it is refused.
        if (part == "..") return fail(EINVAL);
        walked /= part;
        if (::mkdirat(dir.get(), part.c_str(), create_mode) == 0) {
            // Only we can have made it; fix the bits that the umask took.
            OwnedFd made(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made) return fail(errno);
            if (::fchmod(made.get(), create_mode) != 0) return fail(errno);
        } else if (errno != EEXIST) {
            return fail(errno);
        }
        OwnedFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A symlink in place of a directory fails with ELOOP under O_NOFOLLOW and is reported as
        // ENOTDIR.
        if (!next) return fail(errno == ELOOP ? ENOTDIR : errno);
        if (const int e = judge(next); e != 0) return fail(e);
        // Moving next in closes the parent, so only the deepest descriptor stays open.
        dir = std::move(next);
    }
    return dir;
}

// Copies source from its start into a temporary beside name in dirfd, then sets mode, syncs and
// renames the copy over name. source must be seekable and is read to end of file.
SysResult<void> install_file_at(int dirfd, std::string_view name, int source, mode_t mode) {
    if (::lseek(source, 0, SEEK_SET) < 0) return last_error();
    std::random_device rd;
    const std::string target(name);
    const std::string tmp = fmt::format(".{}.{:08x}{:08x}", target, rd(), rd());
    // The copy is created with mode 0700 so it stays closed to others while it fills, and the
    // final mode is set once all bytes are in.
    OwnedFd out(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return last_error();
    auto fail = [&](int e) -> SysResult<void> {
        out.reset();
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return tl::unexpected(e);
    };
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(source, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(errno);
            done += static_cast<std::size_t>(w);
        }
    }
    if (::fchmod(out.get(), mode) != 0) return fail(errno);
    if (::fsync(out.get()) != 0) return fail(errno);
    if (const int e = out.close(); e != 0) return fail(e);
    if (::renameat(dirfd, tmp.c_str(), dirfd, target.c_str()) != 0) return fail(errno);
    if (::fsync(dirfd) != 0) return last_error();
    return {};
}

// Tries for an exclusive flock on name in dirfd without waiting. An empty optional means busy:
// another holder, a creation race, or a name that no longer points at the locked file. An error
// means the file is not a single-link regular file owned by the effective uid, or a call failed.
SysResult<std::optional<OwnedFd>> try_lock_at(int dirfd, std::string_view name) {
    const std::string file(name);
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    OwnedFd fd(::openat(dirfd, file.c_str(), kFlags));
    // The file is created only when absent, and O_EXCL lets just one of two racing creators
    // succeed.
    if (!fd && errno == ENOENT) fd = OwnedFd(::openat(dirfd, file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    // Made by another between the two opens: the next try opens it.
    if (!fd && errno == EEXIST) return std::optional<OwnedFd>();
    if (!fd) return last_error();
    auto st = fd_status(fd.get());
    if (!st) return tl::unexpected(st.error());
    if (st->kind != Kind::Regular) return tl::unexpected(EINVAL);
    if (st->uid != ::geteuid() || st->links != 1) return tl::unexpected(EPERM);
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return std::optional<OwnedFd>();
        return last_error();
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return last_error();
    // After locking, the name must still refer to the same inode, because a lock on a file already
    // removed or replaced under that name guards nothing, so that case counts as busy.
    if (::fstatat(dirfd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev)
        return std::optional<OwnedFd>();
    return std::optional<OwnedFd>(std::move(fd));
}

// Sets the whole process's umask to 022, so new files lose the group and other write bits.
void restrict_umask_for_root() { ::umask(022); }

uid_t effective_uid() { return ::geteuid(); }

std::int64_t process_id() { return ::getpid(); }

std::uint64_t nanoseconds_since_1970() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace ravlon_plattform::skyddad
