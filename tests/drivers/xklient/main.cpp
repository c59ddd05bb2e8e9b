// Test driver: a window of the test's own on $DISPLAY, covering the screen
// and holding the keyboard focus, that tells what input reached it.
//
//   ravlon-xklient-driver <width> <height>
//
// stdout, one JSON object per line: {"h": "klar"} once the window is up;
// for each line "samla" on stdin, {"h": "samlat", "text", "tangenter":
// [[keycode, down]…], "knappar": [[button, down, x, y]…], "rorelser": [[x, y]…]}
// with what came since the last one.

#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ravlon_plattform/testing/xklient.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "användning: ravlon-xklient-driver <bredd> <höjd>" << std::endl;
        return 2;
    }
    const char* display = std::getenv("DISPLAY");
    ravlon_plattform::testing::RecordingWindow window(display ? display : "", 0, 0,
                                                      static_cast<unsigned>(std::stoul(argv[1])),
                                                      static_cast<unsigned>(std::stoul(argv[2])));
    if (!window.ok()) {
        std::cerr << "kunde inte öppna fönstret" << std::endl;
        return 1;
    }
    window.focus();
    std::cout << nlohmann::json{{"h", "klar"}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "samla") continue;
        window.collect();
        nlohmann::json keys = nlohmann::json::array(), buttons = nlohmann::json::array(),
                       motions = nlohmann::json::array();
        for (const auto& k : window.keys()) keys.push_back({k.keycode, k.down});
        for (const auto& b : window.buttons()) buttons.push_back({b.button, b.down, b.x, b.y});
        for (const auto& m : window.motions()) motions.push_back({m.root_x, m.root_y});
        std::cout << nlohmann::json{{"h", "samlat"},
                                    {"text", window.text()},
                                    {"tangenter", keys},
                                    {"knappar", buttons},
                                    {"rorelser", motions}}
                         .dump()
                  << std::endl;
        window.clear();
    }
    return 0;
}
