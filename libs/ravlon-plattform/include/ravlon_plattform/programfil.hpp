#pragma once
// The program's own executable file: writing a new one beside it, putting it
// in place, starting it, and ending this process for it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::programfil {

using ravlon_grund::Result;

// Writes `bytes` as the whole executable file `path` (mode 0755), creating
// or replacing it: a temporary file beside it is written, synced and renamed
// over it, so the name never holds half a file. Answers the written file
// opened for reading: the very file, whatever its name comes to hold later,
// so that what is checked and started is what was written.
Result<ravlon_grund::OwnedFd> write_executable(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// All of the open file `fd` from its start; refused when it holds more than
// `max` bytes.
Result<std::vector<std::uint8_t>> read_whole(int fd, std::size_t max);

// Renames `from` to `to`, replacing a file at `to`.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the file `from` over `to` (mode 0755) through a temporary file
// beside `to` that is synced and renamed into place; tries a few times over
// about a second, since the process that ran `to` may still be ending. On
// failure `to` is as it was.
Result<void> copy_over(const std::filesystem::path& from, const std::filesystem::path& to);

// The file this process runs, opened for reading: exactly the bytes that
// run now, whatever its name has come to hold since.
Result<ravlon_grund::OwnedFd> open_running_image();

// Removes a file; the outcome is ignored.
void remove_quietly(const std::filesystem::path& path);

// Starts the file open at `program` (never looked up by name again) with
// `shown` as its name and then `args`, in the folder `working_dir`, not
// waiting for it; the error text is the system's.
Result<void> start_detached(int program, const std::filesystem::path& shown, const std::vector<std::string>& args,
                            const std::filesystem::path& working_dir);

// Ends this process at once with `code`, running no exit handlers.
[[noreturn]] void end_process_now(int code);

}  // namespace ravlon_plattform::programfil
