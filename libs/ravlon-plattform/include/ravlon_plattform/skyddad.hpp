#pragma once
// Directories and files that only their owner may change, handled through
// descriptors that never follow a link: judging what stands at a path,
// creating and sealing a directory, sweeping out what others planted in it,
// and reading and replacing the small files kept there.
//
// Every call answers the system's error number on failure, so that callers can
// tell "already exists" from other failures and word their own messages.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "ravlon_grund/deskriptor.hpp"

namespace ravlon_plattform::skyddad {

template <typename T>
using SysResult = tl::expected<T, int>;  // the error is an errno value

// The system's text for an error number.
std::string error_text(int err);

enum class Kind : std::uint8_t { Directory, Regular, Link, Other };

struct Status {
    Kind kind = Kind::Other;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // permission bits only
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    bool operator==(const Status&) const = default;
};

// What stands at `path` itself (a last link is not followed); none when
// nothing does.
SysResult<std::optional<Status>> status_of(const std::filesystem::path& path);

// What an open descriptor refers to.
SysResult<Status> status_of_fd(int fd);

// An open descriptor with what it showed when it was opened.
struct Handle {
    ravlon_grund::OwnedFd fd;
    Status status;
};

// The object at `path` itself, opened only to be looked at (O_PATH): a link
// is the link, and nothing is read, so a FIFO or device cannot block or act.
SysResult<Handle> open_object(const std::filesystem::path& path);

// The directory behind a descriptor from open_object, opened for listing and
// changing; the same inode, never looked up by path again.
SysResult<ravlon_grund::OwnedFd> open_directory_for_change(int directory);

// `path` as a regular file for reading: a link is refused (ELOOP), so is any
// other kind of object (EINVAL) and a file with more than one name (EMLINK).
// A FIFO in its place neither blocks nor is read.
SysResult<Handle> open_regular(const std::filesystem::path& path);

// All of an open file, refused (EFBIG) before anything is read or allocated
// when it holds more than `max` bytes.
SysResult<std::string> read_all(const Handle& file, std::size_t max);

// mkdir with exactly `mode`; the error EEXIST when anything, a dangling link
// included, has the name.
SysResult<void> make_directory(const std::filesystem::path& path, mode_t mode);

// Renames the object at `from` itself (a link stays a link); fails with EEXIST
// rather than replace something at `to`.
SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Owner, group and mode of an open object; extended access lists (POSIX ACLs)
// are removed, so the mode says all there is about access.
SysResult<void> seal(int fd, uid_t uid, gid_t gid, mode_t mode);

struct Removed {
    std::string name;
    Status status;
};

// Removes from the directory `dirfd` every entry that is not a directory or a
// single-named regular file owned by `owner`: links, FIFOs, sockets, devices,
// hard links and whatever another account owns. A foreign directory goes with
// its contents, walked through descriptors so that nothing in it is followed.
// Answers what was removed; stops at the first failure.
SysResult<std::vector<Removed>> remove_foreign_entries(int dirfd, uid_t owner);

// Writes `text` as the whole file at `path` with exactly `mode`: a new
// temporary file beside it (never through a link) is written and synced, renamed
// over the target, and the directory synced, so that after a crash or a power
// loss the file is the old one or the new one, never a part.
SysResult<void> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Removes the name `path` itself (a link, never its target); a missing one is
// no error.
SysResult<void> remove_name(const std::filesystem::path& path);

// A directory that only root can change, opened component by component from
// "/" without following any link: a missing component is made with
// `create_mode` (exactly, whatever the umask), and every component, made or
// found, must be a directory owned by root that neither group nor others may
// write (a sticky one, as /tmp, counts: nobody can move root's things in it
// aside). Errors: ENOTDIR for something other than a directory (a link
// included), EPERM for a component someone else could change; `bad` (when
// given) names the component that failed.
SysResult<ravlon_grund::OwnedFd> open_root_directory(const std::filesystem::path& path, mode_t create_mode,
                                                     std::filesystem::path* bad = nullptr);

// Writes all of `source` (read from its start) as `name` inside the directory
// `dirfd`: a new temporary file there, the caller's own, with exactly `mode`,
// synced and then renamed over `name`, so that nobody sees a part and a
// running program's file is replaced, never written into.
SysResult<void> install_file_at(int dirfd, std::string_view name, int source, mode_t mode);

// The exclusive lock on the file `name` in the directory `dirfd`, without
// waiting: its descriptor while it is held, none while another holds it. The
// file is made (the caller's, exactly 0600) when missing; what has the name
// must be a single-named regular file of the caller's, so a link (ELOOP), a
// FIFO or anything else (EINVAL) and another account's file (EPERM) are
// refused, never followed or blocked on. A lock on a file that lost its name
// meanwhile is no lock: none, and the next try takes the new file.
SysResult<std::optional<ravlon_grund::OwnedFd>> try_lock_at(int dirfd, std::string_view name);

// What a root role's new files and folders may let others do: nothing beyond
// reading and running (umask 022), whatever the caller's umask was.
void restrict_umask_for_root();

uid_t effective_uid();
std::int64_t process_id();
// Nanoseconds since 1970-01-01 UTC by the system clock; 0 before 1970.
std::uint64_t nanoseconds_since_1970();

}  // namespace ravlon_plattform::skyddad
