/*
 * Thin POSIX wrappers for file access. A File owns a descriptor used for reading, writing, seeking
 * and sizing. Free functions open or create files, rename without replacing, test existence,
 * report free space and prepare a private folder. Failures become error results carrying the
 * strerror text.
 */
#include "ravlon_plattform/filer.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "ravlon_plattform/sokvag.hpp"

namespace ravlon_plattform::filer {
namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

// Returns the count read, 0 at end of file; EINTR is retried, so a signal never shows up as an
// error.
Result<std::size_t> File::read(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::read(fd_.get(), out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return ravlon_grund::fail(os_error(errno));
    }
}

// Loops over partial writes until every byte is out; the ENOSPC flag lets callers tell a full disk
// from other failures.
tl::expected<void, WriteError> File::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return tl::unexpected(WriteError{ravlon_grund::Error(os_error(err)), err == ENOSPC});
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> File::seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return ravlon_grund::fail(os_error(errno));
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return ravlon_grund::fail(os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<File> open_for_reading(const std::filesystem::path& path) {
    ravlon_grund::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ravlon_grund::fail(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ravlon_grund::fail(os_error(errno));
    // A folder or a device has no size to send.
    if (!S_ISREG(st.st_mode)) return ravlon_grund::fail("ingen vanlig fil");
    return File(std::move(fd));
}

Result<File> create_new(const std::filesystem::path& path) {
    // O_EXCL fails if anything, a link included, already sits at the path, so the file is always
    // new; the umask can only narrow its 0600 mode.
    ravlon_grund::OwnedFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return ravlon_grund::fail(os_error(errno));
    return File(std::move(fd));
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A plain rename() would silently replace a file that appeared at `to`.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return ravlon_grund::fail(os_error(errno));
    return {};
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    // lstat, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Walks up to the nearest existing ancestor: for /data/new/sub/file with only /data present, three
// ENOENT failures lead to /data. f_bavail counts the blocks available to unprivileged users.
Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (;;) {
        struct statvfs vfs {};
        if (::statvfs(p.c_str(), &vfs) == 0)
            return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
        // Stops on any error but ENOENT, or when no parent is left: the root is its own parent,
        // and a bare relative name has an empty one.
        if (errno != ENOENT || !p.has_relative_path() || p.parent_path() == p)
            return ravlon_grund::fail(os_error(errno));
        p = p.parent_path();
    }
}

// Missing parents get default permissions; only the final folder is left to ensure_private_dir.
Result<void> ensure_private_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return ravlon_grund::fail("kunde inte skapa {}: {}", dir.parent_path().string(), ec.message());
    }
    return sokvag::ensure_private_dir(dir);
}

}  // namespace ravlon_plattform::filer
