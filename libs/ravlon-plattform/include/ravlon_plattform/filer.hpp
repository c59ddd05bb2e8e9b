#pragma once
// Files that the transfer engine reads, creates and publishes.
//
// A received file is first written under a name of its own that nobody else
// may already hold (created new, never through a link), and is given its final
// name only by a rename that fails rather than replace a file that appeared in
// the meantime.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::filer {

using ravlon_grund::Result;

// A write that failed, and whether it failed because the volume had no room
// left: the customer is told that differently from other failures.
struct WriteError {
    ravlon_grund::Error error;
    bool no_space = false;
};

// An open file, closed when dropped. Reads and writes use its own position.
class File {
public:
    File() = default;
    explicit File(ravlon_grund::OwnedFd fd) : fd_(std::move(fd)) {}

    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

    // Up to out.size() bytes from the position; 0 at the end.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // All of `data` at the position.
    tl::expected<void, WriteError> write_all(std::span<const std::uint8_t> data);
    Result<void> seek(std::uint64_t offset);
    Result<std::uint64_t> size() const;

private:
    ravlon_grund::OwnedFd fd_;
};

// Opens an existing regular file for reading.
Result<File> open_for_reading(const std::filesystem::path& path);

// Creates `path` new, for reading and writing, mode 0600: fails when anything
// of that name exists, a link included.
Result<File> create_new(const std::filesystem::path& path);

// Renames `from` to `to`; fails (leaving both alone) when `to` exists.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True when a metadata query of `path` (not following a last link) succeeds.
bool exists(const std::filesystem::path& path);

// Bytes free to this user on the volume of `path`, or of its nearest existing
// ancestor when it does not exist yet.
Result<std::uint64_t> free_bytes(const std::filesystem::path& path);

// Makes `dir` a private folder of the effective user, creating missing
// parents (as the effective user) on the way: the last component is created
// 0700, or must already be a real directory (not a link) owned by this user
// that nobody else can write.
Result<void> ensure_private_folder(const std::filesystem::path& dir);

}  // namespace ravlon_plattform::filer
