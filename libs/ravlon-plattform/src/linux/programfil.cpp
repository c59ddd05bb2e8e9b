/*
 * Puts program files in place on Linux and starts them. Each write goes to a hidden temporary file
 * beside the target. finish makes that file executable, syncs it and renames it over the target,
 * so the target name switches in one step to a complete file. write_executable does this for bytes
 * in memory, and copy_over does it for another file by retrying copy_once. write_executable also
 * returns a read-only descriptor of the new inode, and start_detached runs a program through such
 * an inherited descriptor via /proc/self/fd.
 */
#include "ravlon_plattform/programfil.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "barnstart.hpp"
#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_proto/kod.hpp"

extern char** environ;

namespace ravlon_plattform::programfil {
namespace {

using ravlon_grund::fail;
using ravlon_grund::OwnedFd;

// Five tries in all with four 250 ms pauses between them, so a copy that keeps failing gives up
// after about a second of waiting plus the tries themselves.
constexpr int kCopyAttempts = 5;
constexpr auto kCopyPause = std::chrono::milliseconds(250);

std::string sys_error(int err) { return std::strerror(err); }

// A path as an error may name it: the customer's copy of the program may
// carry the session code in its name.
std::string shown(const std::filesystem::path& path) { return ravlon_proto::proto::hide_code_in_path(path.string()); }

// A fresh file beside `target`, named after it, that nobody else holds.
Result<std::pair<OwnedFd, std::filesystem::path>> temp_beside(const std::filesystem::path& target) {
    // The leading dot hides the file, and staying in the target's directory keeps it on the same
    // filesystem, which the final rename needs; for target /opt/app/prog the template is
    // /opt/app/.prog.XXXXXX.
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the six X's inside `name` and creates the file exclusively. Close-on-exec
    // keeps a child started meanwhile from inheriting the write descriptor.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("{}: {}", ravlon_proto::proto::hide_program_code(name, target.filename().string()),
                    sys_error(errno));
    return std::pair{OwnedFd(fd), std::filesystem::path(name)};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    // write may take only part of the span; the rest is written from where it stopped, and an
    // interrupted call is simply repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Syncs, closes and renames the temporary file over `target`; removes it on failure.
Result<void> finish(OwnedFd fd, const std::filesystem::path& temp, const std::filesystem::path& target) {
    int err = 0;
    // Mode 0755 is set before the rename so the file is executable the moment its name appears,
    // and fsync puts the contents on disk before the name points at them; the first failing step's
    // errno is kept and later steps are skipped.
    if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) err = errno;
    // The descriptor is closed even after an earlier failure; a close error counts only if nothing
    // failed before it.
    if (const int closed = fd.close(); err == 0 && closed != 0) err = closed;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    // Any failure leaves the target untouched and removes the temporary file.
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail("{}: {}", shown(target), sys_error(err));
    }
    return {};
}

Result<void> copy_once(const std::filesystem::path& from, const std::filesystem::path& to) {
    OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail("{}: {}", shown(from), sys_error(errno));
    auto temp = temp_beside(to);
    if (!temp) return tl::unexpected(temp.error());
    auto& [out, temp_path] = *temp;
    // A 64 KiB buffer; a read of 0 bytes is the end of the source.
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::unlink(temp_path.c_str());
            return fail("{}: {}", shown(from), sys_error(err));
        }
        if (n == 0) break;
        if (auto w = write_all(out.get(), std::span(buf.data(), static_cast<std::size_t>(n))); !w) {
            ::unlink(temp_path.c_str());
            return fail("{}: {}", shown(to), w.error().message());
        }
    }
    // finish takes the descriptor by move and closes it on every path.
    return finish(std::move(out), temp_path, to);
}

}  // namespace

Result<OwnedFd> write_executable(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto temp = temp_beside(path);
    if (!temp) return tl::unexpected(temp.error());
    auto& [fd, temp_path] = *temp;
    if (auto w = write_all(fd.get(), bytes); !w) {
        ::unlink(temp_path.c_str());
        return fail("{}: {}", shown(path), w.error().message());
    }
    // The same inode again, for reading only: a file still open for writing
    // cannot be run.
    OwnedFd held(::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!held) {
        const int err = errno;
        ::unlink(temp_path.c_str());
        return fail("{}: {}", shown(path), sys_error(err));
    }
    // After the rename `held` still refers to the same inode, now under `path`: a descriptor of
    // the kind start_detached takes as `program`.
    if (auto r = finish(std::move(fd), temp_path, path); !r) return tl::unexpected(r.error());
    return held;
}

Result<std::vector<std::uint8_t>> read_whole(int fd, std::size_t max) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(1 << 16);
    // pread at an explicit offset reads from the start and leaves the descriptor's own file
    // position alone.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sys_error(errno));
        if (n == 0) return out;
        // The bound is checked before appending: with max 100000, two 65536-byte reads would make
        // 131072 and fail, while a file of exactly max bytes passes.
        if (out.size() + static_cast<std::size_t>(n) > max) return fail("filen är större än {} byte", max);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        at += n;
    }
}

Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename replaces an existing `to` in one step; both names must be on one filesystem.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail("{}: {}", shown(to), sys_error(errno));
    return {};
}

Result<ravlon_grund::OwnedFd> open_running_image() {
    ravlon_grund::OwnedFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!fd) return ravlon_grund::fail("kunde inte öppna /proc/self/exe: {}", sys_error(errno));
    return fd;
}

Result<void> copy_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Placeholder so `last` has a value before the first try; with five attempts the loop always
    // replaces it.
    Result<void> last = fail("");
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        // No pause before the first try.
        if (attempt > 0) {
            auto& clock = ravlon_grund::real_clock();
            clock.sleep_thread_until(clock.now() + kCopyPause);
        }
        last = copy_once(from, to);
        if (last) return last;
    }
    return last;
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

Result<void> start_detached(int program, const std::filesystem::path& shown, const std::vector<std::string>& args,
                            const std::filesystem::path& working_dir) {
    // The child runs the file its inherited descriptor holds: the one checked.
    // Close-on-exec closes it only once the new program is loaded.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(program);
    std::vector<std::string> owned;
    // argv[0] is the given display path, while the file actually run is reached by descriptor
    // number.
    owned.push_back(shown.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    barnstart::Program started;
    started.file = by_descriptor.c_str();
    started.argv = argv.data();
    // The child gets this process's environment as it stands now.
    started.envp = environ;
    started.working_dir = working_dir.c_str();
    // The start's error is turned into text as an errno value; the pid itself is not kept.
    if (auto pid = barnstart::start(started); !pid) return fail(sys_error(pid.error()));
    return {};
}

// _exit ends the process at once: no atexit handlers, no static destructors and no stdio flush.
void end_process_now(int code) { ::_exit(code); }

}  // namespace ravlon_plattform::programfil
