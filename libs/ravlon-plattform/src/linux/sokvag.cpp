/*
 * Finds the running program's file and the user's home directory, then creates the per-user ravlon
 * folder and its log subfolder. Each folder is checked to be a directory owned by the effective
 * uid, and any group or other permissions are stripped.
 */
#include "ravlon_plattform/sokvag.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ravlon_grund/deskriptor.hpp"

namespace ravlon_plattform::sokvag {
namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

std::optional<std::filesystem::path> program_file() {
    std::error_code ec;
    // Reads the /proc/self/exe link, and any error or empty result gives nullopt.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

Result<std::filesystem::path> home_dir() {
    // HOME is used only when it holds an absolute path; otherwise the password entry for the real
    // uid decides.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/')
        return ravlon_grund::fail("hemkatalogen gick inte att hitta");
    return std::filesystem::path(pw.pw_dir);
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return ravlon_grund::fail("kunde inte skapa {}: {}", dir.string(), os_error(errno));
    // Checked on an open handle so that a swap between check and use cannot slip by.
    const ravlon_grund::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return ravlon_grund::fail("kunde inte öppna {}: {}", dir.string(), os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ravlon_grund::fail("kunde inte läsa {}: {}", dir.string(), os_error(errno));
    if (!S_ISDIR(st.st_mode)) return ravlon_grund::fail("{} är ingen katalog", dir.string());
    if (st.st_uid != geteuid()) return ravlon_grund::fail("{} ägs av någon annan (uid {})", dir.string(), st.st_uid);
    // The mode changes only when group or other bits are set, so mode 0755 becomes 0700.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
        return ravlon_grund::fail("kunde inte stänga {} för andra: {}", dir.string(), os_error(errno));
    return {};
}

Result<std::filesystem::path> user_folder() {
    auto home = home_dir();
    if (!home) return tl::unexpected(home.error());
    auto dir = *home / "ravlon";
    if (auto r = ensure_private_dir(dir); !r) return tl::unexpected(r.error());
    return dir;
}

Result<std::filesystem::path> log_folder() {
    auto base = user_folder();
    // An error is passed on unchanged.
    if (!base) return base;
    auto dir = *base / "log";
    if (auto r = ensure_private_dir(dir); !r) return tl::unexpected(r.error());
    return dir;
}

}  // namespace ravlon_plattform::sokvag
