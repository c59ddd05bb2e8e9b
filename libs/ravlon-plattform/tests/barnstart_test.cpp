// Every way this program starts another one hands it the three standard
// streams and nothing else of its own, as Windows does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/forhojning.hpp"
#include "ravlon_plattform/oppna.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/programfil.hpp"

namespace ravlon_plattform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A descriptor of the test's own that is not close-on-exec, as most of a
// process's are (the network libraries' sockets among them), at a number no
// shell opens by itself.
struct Marked {
    ravlon_grund::OwnedFd fd;
    Marked() {
        ravlon_grund::OwnedFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        fd = ravlon_grund::OwnedFd(::fcntl(null.get(), F_DUPFD, 300));
    }
};

// The shell's words: "inherited" or "clean" in `out` (whole, by a rename)
// as its process holds the marked descriptor or not.
std::string reporting(const Marked& marked, const fs::path& out) {
    return fmt::format(
        "if [ -e /proc/$$/fd/{0} ]; then r=inherited; else r=clean; fi; echo $r > '{1}.tmp' && mv '{1}.tmp' '{1}'",
        marked.fd.get(), out.string());
}

std::string report_in(const fs::path& out) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    std::string word;
    in >> word;
    return word;
}

struct Starter {
    const char* name;
    // Starts /bin/sh with `script`; false when it could not.
    std::function<bool(const std::string& script, const fs::path& dir)> start;
};

const Starter kStarters[] = {
    {"a process of the service manager's or the login's",
     [](const std::string& script, const fs::path&) {
         processer::SpawnRequest request;
         request.argv = {"/bin/sh", "-c", script};
         request.env = {"PATH=/usr/bin:/bin"};
         request.detached = false;
         auto done = processer::run_tool(request, 60s);
         return done && done->code == 0;
     }},
    {"the elevated installer",
     [](const std::string& script, const fs::path&) {
         auto started = forhojning::simulated_prompt(true)->run_elevated("/bin/sh", {"-c", script});
         auto* child = std::get_if<forhojning::Started>(&started);
         return child && forhojning::wait_for_child(child->pid) == 0;
     }},
    {"the copied program, detached",
     [](const std::string& script, const fs::path& dir) {
         ravlon_grund::OwnedFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
         return programfil::start_detached(shell.get(), "sh", {"-c", script}, dir).has_value();
     }},
    {"the desktop's handler of a received file",
     [](const std::string& script, const fs::path& dir) {
         // Its own process: the handler is looked up in PATH.
         const fs::path handler = dir / "xdg-open";
         std::ofstream(handler) << "#!/bin/sh\n" << script << "\n";
         fs::permissions(handler, fs::perms::owner_all);
         ravlon_grund::testing::ForkedChild child([&] {
             ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
             return oppna::open_with_desktop("ingen", nullptr) ? 0 : 1;
         });
         return child.wait() == 0;
     }},
};

TEST(Starting, AStartedProgramGetsNoneOfTheStartersDescriptors) {
    const Marked marked;
    ASSERT_GE(marked.fd.get(), 300);
    for (const auto& starter : kStarters) {
        SCOPED_TRACE(starter.name);
        ravlon_grund::testing::TempDir dir;
        const fs::path out = dir.path() / "svar";
        ASSERT_TRUE(starter.start(reporting(marked, out), dir.path()));
        EXPECT_EQ(report_in(out), "clean");
    }
}

}  // namespace
}  // namespace ravlon_plattform
