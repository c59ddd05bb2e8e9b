#pragma once
// Opening a role's log file. Every failure means "no file": there is no log
// yet to report it in, and the role then logs to a standard stream.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ravlon_grund/deskriptor.hpp"

namespace ravlon_logg::logg {

// An open log file, shared by every writer until the process ends. One that
// was opened in a folder under its name keeps to its size limit while the
// program runs: the line that takes it past the limit is the last one in it,
// then it is moved aside and a new file started, so that a role that runs for
// weeks, or someone who makes it log on purpose, cannot fill the disk.
class LogFile {
public:
    explicit LogFile(ravlon_grund::OwnedFd fd) : fd_(std::move(fd)) {}
    LogFile(ravlon_grund::OwnedFd fd, std::filesystem::path folder, std::string name, std::uint64_t size,
            std::uint64_t limit);

    // Writes all of `bytes` with one write() where it can; false when they
    // could not be written.
    bool append(std::string_view bytes);
    // The file written now (another one after a rotation).
    int fd() const { return fd_.get(); }

private:
    void rotate_locked();

    std::mutex mutex_;
    ravlon_grund::OwnedFd fd_;
    std::filesystem::path folder_;  // empty: never rotated
    std::string name_;
    std::uint64_t size_ = 0;
    std::uint64_t limit_ = 0;
};

// A file larger than this is moved aside when it is opened.
inline constexpr std::uint64_t rotation_limit = 10 * 1024 * 1024;
// Where the log `name` is moved aside: its own name with "-gammal" before the
// extension ("ravlon-kund-logg.txt" -> "ravlon-kund-logg-gammal.txt"), so
// that the roles sharing a folder keep one old file each.
std::string rotated_name(std::string_view name);

// Opens `path` for appending (created 0600 if missing) and returns it only if
// it is an ordinary file with exactly one link at exactly that path: symbolic
// links (of the file or of a parent folder), hard links and FIFOs are refused.
// A refused file stays created if it was new. Null when refused.
std::shared_ptr<LogFile> open_plain_file_safely(const std::filesystem::path& path);

// Opens `name` in `folder` safely; a file above `limit` bytes is renamed to
// its rotated_name in the same folder (replacing it) and a new one started,
// when it is opened and whenever it grows past the limit later.
std::shared_ptr<LogFile> open_rotating(const std::filesystem::path& folder, std::string_view name,
                                       std::uint64_t limit = rotation_limit);

// The customer's and window's log: `name` in the user's private log folder.
std::shared_ptr<LogFile> open_log_file(std::string_view name);

// The root roles' log: `name` in the protected directory `dir`, which the
// caller has judged and sealed first. Rotates like the user's log.
std::shared_ptr<LogFile> open_protected_log_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace ravlon_logg::logg
