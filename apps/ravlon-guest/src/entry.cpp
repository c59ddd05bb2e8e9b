#include <cstdio>
#include <string>
#include <vector>

#include "main.hpp"
#include "ravlon_plattform/kommandorad.hpp"
#include "ravlon_proto/kod.hpp"

namespace {

namespace kommandorad = ravlon_plattform::kommandorad;

// A code in the program's file name is shown to every local user from the
// start. It goes before any shared library runs its constructors: the
// executable's preinit entries run first, once the libraries are loaded,
// which is as early as code of ours can run. An argument shows the code when
// it holds it as the name writes it (a path to the file, the name itself),
// also in a download the browser renamed. A copy started through a
// descriptor is named after its number; it takes the plain name too.
void hide_code_in_file_name(int argc, char** argv, char** /*envp*/) {
    const std::string name = kommandorad::own_file_name();
    const auto written = ravlon_proto::proto::program_code_as_written(name);
    kommandorad::hide_early(argc, argv, written ? std::string(*written) : std::string());
}

[[gnu::used, gnu::section(".preinit_array")]] void (*hide_code_entry)(int, char**, char**) = hide_code_in_file_name;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = ravlon_guest::main::run(std::move(args));
    if (result) return 0;
    std::string text = "Error: " + result.error().debug_form() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}
