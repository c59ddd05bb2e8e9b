#pragma once
// Files that hold secrets: written so that only their owner can read them,
// and never through a link planted in their place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::fil {

using ravlon_grund::Result;

// Writes `text` as the whole file at `path`, readable and writable by the
// owner only (0600 whatever the umask): a fresh temporary file beside it
// (never following a link) is written, synced and renamed over the target, so
// a reader sees the old file or the new one, never a part.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

// Opens `path` for appending (created 0600 if missing) and returns its
// descriptor (close-on-exec) only if it is an ordinary
// file with exactly one link at exactly that path: symbolic links (of the file
// or of a parent folder), hard links and FIFOs are refused. A refused file
// stays created if it was new. None when refused.
std::optional<ravlon_grund::OwnedFd> open_append_safely(const std::filesystem::path& path);

// The process's standard output and error.
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Writes all of `bytes` to `fd`, going on after interruptions and short
// writes; 0 when done, else the error number of the write that failed.
int write_all(int fd, std::string_view bytes);

// The size of the open file `fd`; none when it cannot be read.
std::optional<std::uint64_t> size_of(int fd);

}  // namespace ravlon_plattform::fil
