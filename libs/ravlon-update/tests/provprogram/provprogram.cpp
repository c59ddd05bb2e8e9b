// A stand-in for the customer client in the update's end-to-end test: built
// twice with different versions. It promotes itself when started with
// "--befordra-till", then either prints its version or runs the update task.
//
//   provprogram --version
//   provprogram --uppdatera <base address> <key hex> <report file>
//   provprogram --befordra-till <customer's file> (and then as above)

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ravlon_update/lib.hpp"

namespace {

class NoCodeYet final : public ravlon_update::WindowGate {
public:
    bool customer_has_code() override { return false; }
    bool begin_updating(std::string_view) override { return true; }
    void set_update_state() override {}
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    ravlon_update::Host host;
    ravlon_update::promote_new_version(args, host);

    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--version") {
            std::printf("%s\n", RAVLON_PROVPROGRAM_VERSION);
            return 0;
        }
        if (args[i] == "--uppdatera" && i + 3 < args.size()) {
            ravlon_update::UpdateConfig config;
            config.base_url = args[i + 1];
            config.program = "guest";
            config.version = RAVLON_PROVPROGRAM_VERSION;
            config.signer = "Quarvell Data AB";
            config.public_key = ravlon_update::public_key_from_setting(args[i + 2]);
            NoCodeYet gate;
            ravlon_update::run_update(config, gate, host);
            // Reached only when no new version was started.
            std::ofstream(args[i + 3]) << "ingen uppdatering " << RAVLON_PROVPROGRAM_VERSION << "\n";
            return 0;
        }
    }
    // The promoted start: say so where the test looks.
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--befordra-till") {
            // Whole or not at all: the test reads it as soon as it appears.
            const std::string report = args[i + 1] + ".rapport";
            std::ofstream(report + ".tmp") << "befordrad " << RAVLON_PROVPROGRAM_VERSION << "\n";
            std::filesystem::rename(report + ".tmp", report);
            return 0;
        }
    return 2;
}
