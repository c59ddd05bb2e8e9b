#include "ravlon_plattform/oppna.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "barnstart.hpp"
#include "ravlon_grund/fristaende.hpp"

extern char** environ;

namespace ravlon_plattform::oppna {

bool open_with_desktop(const std::string& target, Outcome done) {
    std::string argument = target;
    char prog[] = "xdg-open";
    char* argv[] = {prog, argument.data(), nullptr};
    barnstart::Program handler;
    handler.file = prog;
    handler.argv = argv;
    handler.envp = environ;
    handler.search_path = true;
    const auto started = barnstart::start(handler);
    if (!started) return false;
    const pid_t pid = *started;
    // The window must not wait on the handler; a helper reaps it. Not joined
    // but counted: it ends within its bound, and `done` may log.
    ravlon_grund::spawn_detached("oppna-vantar", [pid, done = std::move(done)] {
        using namespace std::chrono_literals;
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                if (done) done(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                return;
            }
            if (r < 0) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    return true;
}

}  // namespace ravlon_plattform::oppna
