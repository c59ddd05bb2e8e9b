#include "ravlon_logg/fil.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ravlon_plattform/sokvag.hpp"

namespace ravlon_logg::logg {
namespace {

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The path the kernel reports for an open descriptor.
std::string final_path(int fd) {
    std::array<char, 4096> buf{};
    auto link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<LogFile> open_plain_file_safely(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return nullptr;
    // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO
    // planted under the name from blocking start-up (with no reader the open
    // fails, with one fstat refuses it).
    int fd = ::open(absolute.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<LogFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return nullptr;
    // A link among the parent folders shows as a different final path.
    if (final_path(fd) != absolute.string()) return nullptr;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
    return file;
}

std::shared_ptr<LogFile> open_rotating(const std::filesystem::path& folder, std::string_view name) {
    if (!plain_name(name)) return nullptr;
    auto path = folder / name;
    auto file = open_plain_file_safely(path);
    if (!file) return nullptr;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return nullptr;
    if (static_cast<std::uint64_t>(st.st_size) <= rotation_limit) return file;
    file.reset();
    auto aside = folder / rotated_name;
    (void)std::rename(path.c_str(), aside.c_str());  // a failed rename only means no rotation
    return open_plain_file_safely(path);
}

std::shared_ptr<LogFile> open_log_file(std::string_view name) {
    auto folder = ravlon_plattform::sokvag::log_folder();
    if (!folder) return nullptr;
    return open_rotating(*folder, name);
}

std::shared_ptr<LogFile> open_protected_log_file(std::string_view name) {
    const std::filesystem::path dir(ravlon_plattform::sokvag::protected_dir_path);
    (void)ravlon_plattform::sokvag::ensure_protected_dir(dir);
    return open_rotating(dir, name);
}

}  // namespace ravlon_logg::logg
