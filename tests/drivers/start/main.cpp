// Test driver: the program's whole start-up and role, as ravlon-guest runs
// them, with test behaviour injected instead of switched on in the program.
//
//   ravlon-start-driver [--panik huvudtrad|annan-trad] [--felruta FIL] -- [program arguments]
//
// --panik panics on the main thread ("huvudtrad") or lets an exception escape
// another thread ("annan-trad") just before the role runs. --felruta appends
// the crash box's text, and a NUL byte, to FIL instead of showing the box.
// Without --felruta the real box is shown. The exit is the program's.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main.hpp"
#include "ravlon_plattform/fil.hpp"
#include "ravlon_grund/thread.hpp"

namespace {

void append_to(const std::string& path, std::string_view text) {
    auto fd = ravlon_plattform::fil::open_append_safely(path);
    if (!fd) return;
    std::string bytes(text);
    bytes.push_back('\0');
    (void)ravlon_plattform::fil::write_all(fd->get(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::string how, box_file;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s behöver ett värde\n", arg.c_str());
            return 64;
        }
        if (arg == "--panik")
            how = argv[++i];
        else if (arg == "--felruta")
            box_file = argv[++i];
        else {
            std::fprintf(stderr, "okänt argument %s\n", arg.c_str());
            return 64;
        }
    }
    std::vector<std::string> args(argv + i, argv + argc);

    ravlon_guest::main::StartHooks hooks;
    if (!box_file.empty()) hooks.error_box = [box_file](std::string_view text) { append_to(box_file, text); };
    if (how == "huvudtrad") hooks.before_role = [] { ravlon_guest::main::panic("testpanik på begäran"); };
    if (how == "annan-trad")
        hooks.before_role = [] {
            ravlon_grund::spawn_named("annan-trad", [] { throw std::runtime_error("testundantag på begäran"); }).join();
        };

    auto result = ravlon_guest::main::run(std::move(args), std::move(hooks));
    if (result) return 0;
    std::string text = "Error: " + result.error().debug_form() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}
