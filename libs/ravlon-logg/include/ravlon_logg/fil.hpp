#pragma once
// Opening a role's log file. Every failure means "no file": there is no log
// yet to report it in, and the role then logs to a standard stream.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <ravlon_grund/deskriptor.hpp>

namespace ravlon_logg::logg {

// An open log file, shared by every writer until the process ends.
class LogFile {
public:
    explicit LogFile(ravlon_grund::OwnedFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }

private:
    ravlon_grund::OwnedFd fd_;
};

// A file larger than this is moved aside when it is opened.
inline constexpr std::uint64_t rotation_limit = 10 * 1024 * 1024;
inline constexpr std::string_view rotated_name = "gammal.txt";

// Opens `path` for appending (created 0600 if missing) and returns it only if
// it is an ordinary file with exactly one link at exactly that path: symbolic
// links (of the file or of a parent folder), hard links and FIFOs are refused.
// A refused file stays created if it was new. Null when refused.
std::shared_ptr<LogFile> open_plain_file_safely(const std::filesystem::path& path);

// Opens `name` in `folder` safely; a file above `rotation_limit` bytes is first
// renamed to "gammal.txt" in the same folder (replacing it) and a new one started.
std::shared_ptr<LogFile> open_rotating(const std::filesystem::path& folder, std::string_view name);

// The customer's and window's log: `name` in the user's private log folder.
std::shared_ptr<LogFile> open_log_file(std::string_view name);

// The root roles' log: `name` in the protected directory, which is made sure
// of first (its error ignored). Rotates like the user's log.
std::shared_ptr<LogFile> open_protected_log_file(std::string_view name);

}  // namespace ravlon_logg::logg
