#include "ravlon_plattform/forhojning.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "../linux/barnstart.hpp"
#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_plattform/kommandorad.hpp"
#include "ravlon_proto/kod.hpp"

extern char** environ;

namespace ravlon_plattform::forhojning {

namespace {

struct Answer {
    enum class Kind { Yes, No, Dies } kind = Kind::Yes;
    std::chrono::milliseconds after{0};
};

// "ja", "nej" or "dor", optionally with ":<ms>"; anything else refuses.
Answer parse_answer(const char* text) {
    if (text == nullptr || *text == '\0') return {};
    const std::string_view s(text);
    const auto colon = s.find(':');
    const std::string_view word = s.substr(0, colon);
    const Answer refused{Answer::Kind::No, {}};
    Answer a;
    if (word == "ja")
        a.kind = Answer::Kind::Yes;
    else if (word == "nej")
        a.kind = Answer::Kind::No;
    else if (word == "dor")
        a.kind = Answer::Kind::Dies;
    else
        return refused;
    if (colon != std::string_view::npos) {
        const std::string_view ms = s.substr(colon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
        if (ec != std::errc() || end != ms.data() + ms.size() || value > 600'000) return refused;
        a.after = std::chrono::milliseconds(value);
    }
    return a;
}

class SimulatedPrompt final : public ElevationPrompt {
public:
    explicit SimulatedPrompt(std::function<Answer()> answer) : answer_(std::move(answer)) {}

    StartOutcome run_elevated(const std::string& program, const std::vector<std::string>& args) override {
        const Answer answer = answer_();
        std::this_thread::sleep_for(answer.after);
        if (answer.kind == Answer::Kind::No) return Declined{};
        auto not_started = [&program](int err) {
            return NotStarted{ravlon_grund::Error::format(
                "kunde inte starta {}: {}", ravlon_proto::proto::hide_code_in_path(program), std::strerror(err))};
        };
        // The file name may carry the session code, and other users can list
        // a process's command line and name: the child shows the program's
        // plain name, and runs the file through a descriptor, so that the
        // kernel names it after the descriptor's number, not after the file.
        // Close-on-exec closes it only once the program is loaded.
        const ravlon_grund::OwnedFd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return not_started(errno);
        if (answer.kind == Answer::Kind::Dies) return dying_child(not_started);
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(file.get());
        std::vector<std::string> all{std::string(kommandorad::kShownName)};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Spawned directly: the helper accepts only its parent as the pipe's server.
        barnstart::Program elevated;
        elevated.file = by_descriptor.c_str();
        elevated.argv = argv.data();
        elevated.envp = environ;
        const auto pid = barnstart::start(elevated);
        if (!pid) return not_started(pid.error());
        return Started{static_cast<std::int32_t>(*pid)};
    }

private:
    // A started program that dies before it runs a single step of its own,
    // however long the machine takes to schedule it: killed after the start,
    // a short program could end on its own first.
    template <typename NotStarted>
    static StartOutcome dying_child(const NotStarted& not_started) {
        const pid_t pid = ::fork();
        if (pid < 0) return not_started(errno);
        if (pid == 0) {
            ::raise(SIGKILL);
            ::_exit(127);
        }
        return Started{static_cast<std::int32_t>(pid)};
    }

    std::function<Answer()> answer_;
};

}  // namespace

std::unique_ptr<ElevationPrompt> simulated_prompt(bool approve) {
    const Answer fixed{approve ? Answer::Kind::Yes : Answer::Kind::No, {}};
    return std::make_unique<SimulatedPrompt>([fixed] { return fixed; });
}

std::unique_ptr<ElevationPrompt> desktop_prompt() {
    return std::make_unique<SimulatedPrompt>([] { return parse_answer(std::getenv("RAVLON_UAC_SVAR")); });
}

int wait_for_child(std::int32_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(static_cast<pid_t>(pid), &status, 0) >= 0) break;
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ravlon_plattform::forhojning
