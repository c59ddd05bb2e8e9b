#include "ravlon_plattform/forhojning.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace ravlon_plattform::forhojning {

namespace {

class SimulatedPrompt final : public ElevationPrompt {
public:
    explicit SimulatedPrompt(bool approve) : approve_(approve) {}

    Result<std::int32_t> run_elevated(const std::string& program, const std::vector<std::string>& args) override {
        if (!approve_) return ravlon_grund::fail("kunden godkände inte förhöjda rättigheter");
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // Spawned directly: the helper accepts only its parent as the pipe's server.
        const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0) return ravlon_grund::fail(fmt::format("kunde inte starta {}: {}", program, std::strerror(rc)));
        return static_cast<std::int32_t>(pid);
    }

private:
    bool approve_;
};

}  // namespace

std::unique_ptr<ElevationPrompt> simulated_prompt(bool approve) { return std::make_unique<SimulatedPrompt>(approve); }

int wait_for_child(std::int32_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(static_cast<pid_t>(pid), &status, 0) >= 0) break;
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ravlon_plattform::forhojning
