/*
 * Opens log files for appending through the platform's open_append_safely and wraps each
 * descriptor in a LogFile that counts the bytes it has written. A LogFile that knows its folder
 * rotates once its size passes the limit: it renames the file to its "-gammal" name and opens a
 * fresh file under the old name. open_rotating does the same at open time for a file that is
 * already over the limit. Files from open_plain_file_safely have no folder and never rotate.
 * append and the rotation both run under the file's mutex.
 */
#include "ravlon_logg/fil.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "ravlon_plattform/fil.hpp"
#include "ravlon_plattform/sokvag.hpp"

namespace ravlon_logg::logg {
namespace {

// Rejects names that could leave the folder or name it: empty, ".", "..", any slash or NUL, so
// "a/b" fails here.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

LogFile::LogFile(ravlon_grund::OwnedFd fd, std::filesystem::path folder, std::string name, std::uint64_t size,
                 std::uint64_t limit)
    : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)), size_(size), limit_(limit) {}

// The size grows only after a successful write, so the line that crosses the limit stays in the
// old file and the rotation follows it. Once a refused reopen has emptied fd_, every later append
// returns false.
bool LogFile::append(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    if (!fd_) return false;
    if (ravlon_plattform::fil::write_all(fd_.get(), bytes) != 0) return false;
    size_ += bytes.size();
    if (!folder_.empty() && size_ > limit_) rotate_locked();
    return true;
}

// "guest.log" becomes "guest-gammal.log". A name with no dot, or with only a leading dot, gets the
// suffix at the end, so ".log" becomes ".log-gammal".
std::string rotated_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + "-gammal";
    return std::string(name.substr(0, dot)) + "-gammal" + std::string(name.substr(dot));
}

// Must run with mutex_ held, because it swaps fd_ and resets size_ that append reads.
void LogFile::rotate_locked() {
    const auto path = folder_ / name_;
    const auto aside = folder_ / rotated_name(name_);
    // A failed rename keeps writing on in the same file: lines are worth more
    // than the limit, and the next line tries again.
    if (std::rename(path.c_str(), aside.c_str()) != 0) return;
    if (auto fd = ravlon_plattform::fil::open_append_safely(path)) {
        fd_ = std::move(*fd);
        size_ = 0;
    } else {
        // Refused (someone put a link in its place): nothing more is written.
        fd_.reset();
    }
}

std::shared_ptr<LogFile> open_plain_file_safely(const std::filesystem::path& path) {
    auto fd = ravlon_plattform::fil::open_append_safely(path);
    if (!fd) return nullptr;
    return std::make_shared<LogFile>(std::move(*fd));
}

std::shared_ptr<LogFile> open_rotating(const std::filesystem::path& folder, std::string_view name,
                                       std::uint64_t limit) {
    // The name is checked before it is joined, so the path stays inside the folder.
    if (!plain_name(name)) return nullptr;
    auto path = folder / name;
    auto fd = ravlon_plattform::fil::open_append_safely(path);
    if (!fd) return nullptr;
    auto size = ravlon_plattform::fil::size_of(fd->get());
    if (!size) return nullptr;
    if (*size > limit) {
        // The descriptor is dropped before the rename, so the reopen below gets the new file and
        // not the renamed one.
        fd->reset();
        auto aside = folder / rotated_name(name);
        (void)std::rename(path.c_str(), aside.c_str());  // a failed rename only means no rotation
        fd = ravlon_plattform::fil::open_append_safely(path);
        if (!fd) return nullptr;
        // Read again because a failed rename reopens the same oversized file; its real size then
        // makes the first append try to rotate again.
        size = ravlon_plattform::fil::size_of(fd->get());
        if (!size) return nullptr;
    }
    return std::make_shared<LogFile>(std::move(*fd), folder, std::string(name), *size, limit);
}

std::shared_ptr<LogFile> open_log_file(std::string_view name) {
    auto folder = ravlon_plattform::sokvag::log_folder();
    // With no log folder from the platform there is no file, and the caller gets null.
    if (!folder) return nullptr;
    return open_rotating(*folder, name);
}

std::shared_ptr<LogFile> open_protected_log_file(const std::filesystem::path& dir, std::string_view name) {
    return open_rotating(dir, name);
}

}  // namespace ravlon_logg::logg
