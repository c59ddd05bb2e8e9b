/*
 * Starts helper programs with stdout on a pipe. ChildProcess owns the pipe's read end and the pid;
 * read_line and read_rest fill buffer_ through read_more. stop, wait and the destructor reap the
 * child once and set pid_ to -1, so any later call answers -1. run_capture chains these: it reads
 * to the end of the output, then waits.
 */
#include "ravlon_grund/testing/barnprocess.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ravlon_grund::testing {

std::filesystem::path source_dir() { return RAVLON_SOURCE_DIR; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both ends out of the started program; dup2 clears that flag on the new
    // stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Owning both ends closes them if fork throws; write_end closes when the constructor returns,
    // so reads see end of output once the child exits.
    OwnedFd read_end(out[0]), write_end(out[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would never send the death signal.
        if (::getppid() != parent) ::_exit(127);  // the test died before prctl
        ::dup2(out[1], STDOUT_FILENO);
        ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    out_ = std::move(read_end);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      buffer_(std::move(other.buffer_)),
      ended_(other.ended_) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) stop(SIGKILL);
}

bool ChildProcess::read_more() {
    while (!ended_ && out_) {
        char chunk[4096];
        const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of output and a negative value is an error; both stop reading for good.
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Closing the descriptor and setting ended_ make every later call return false at once.
    ended_ = true;
    out_.reset();
    return false;
}

std::optional<std::string> ChildProcess::read_line() {
    do {
        if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
    } while (read_more());
    return std::nullopt;
}

std::string ChildProcess::read_rest() {
    while (read_more()) {
    }
    return std::exchange(buffer_, {});
}

namespace {

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    // Also -1 when waitpid fails for a reason other than EINTR.
    return -1;
}

}  // namespace

int ChildProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    // pid_ is cleared before reaping, so the destructor never signals or reaps it again.
    return reap(std::exchange(pid_, -1));
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    return reap(std::exchange(pid_, -1));
}

ChildProcess start_python(const std::filesystem::path& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kPython, script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv);
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    std::string out = child.read_rest();
    // Output is drained before waiting, so a child blocked on a full pipe cannot stall the wait.
    if (child.wait() != 0) return std::nullopt;
    return out;
}

}  // namespace ravlon_grund::testing
