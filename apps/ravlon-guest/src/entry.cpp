#include <cstdio>
#include <string>
#include <vector>

#include "main.hpp"
#include "ravlon_plattform/kommandorad.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ravlon_plattform::kommandorad::keep(argc, argv);
    auto result = ravlon_guest::main::run(std::move(args));
    if (result) return 0;
    std::string text = "Error: " + result.error().debug_form() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}
