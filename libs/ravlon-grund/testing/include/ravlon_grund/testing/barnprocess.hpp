#pragma once
// The helper programs tests start (the Python test servers and peers under
// tools/): started with their output on a pipe, read line by line, and never
// left behind.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ravlon_grund/deskriptor.hpp"

namespace ravlon_grund::testing {

// The root of the source tree, where tools/ lives.
std::filesystem::path source_dir();

// Debian's interpreter, which sees Debian's Python packages; the python3
// first on PATH may not.
inline constexpr const char* kPython = "/usr/bin/python3";

class ChildProcess {
public:
    // Starts argv[0] (a full path) with `argv`. Its standard output goes to a
    // pipe the test reads, its standard error stays the test's; it keeps no
    // other descriptor of the test's, and dies with the test's process.
    explicit ChildProcess(const std::vector<std::string>& argv);
    // Kills and reaps it if it still runs.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line it printed, without the line end; none once its output
    // has ended. Waits as long as it takes: a hang is for the test runner's
    // timeout to end, not for a guessed bound.
    std::optional<std::string> read_line();
    // Everything it prints from here until it closes its output.
    std::string read_rest();
    // Sends `signal` (when it still runs) and reaps it; answers its exit
    // code, or 128 and the signal's number when a signal ended it.
    int stop(int signal);
    // Waits for it to end by itself; the same answer.
    int wait();

    pid_t pid() const { return pid_; }

private:
    // Appends what it printed next to buffer_; false once its output ended.
    bool read_more();

    pid_t pid_ = -1;
    OwnedFd out_;
    std::string buffer_;
    bool ended_ = false;
};

// A forked copy of the test that runs `body` and exits with its answer
// (tests of what another process of ours sees); killed and reaped when
// dropped. Buffered output is flushed first, so it is not written twice.
class ForkedChild {
public:
    template <typename F>
    explicit ForkedChild(F body) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) ::_exit(body());
    }
    ~ForkedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    pid_t pid() const { return pid_; }
    // Waits for it to end; its exit code, or 128 and the signal's number.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// `script` run by kPython with `args`.
ChildProcess start_python(const std::filesystem::path& script, const std::vector<std::string>& args = {});

// Runs `argv` to its end and answers what it printed; none when it could not
// start or did not exit with 0.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

}  // namespace ravlon_grund::testing
