#include "xfel.hpp"

#include <mutex>

namespace ravlon_plattform::xfel {
namespace {

struct State {
    bool armed = false;
    bool caught = false;
    unsigned long serial = 0;
};
thread_local State state;

int record(Display*, XErrorEvent* e) {
    if (state.armed && !state.caught) {
        state.caught = true;
        state.serial = e->serial;
    }
    return 0;
}

}  // namespace

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(record); });
}

Trap::Trap() {
    install_handler();
    state = State{true, false, 0};
}

Trap::~Trap() { state = State{}; }

bool Trap::any() const { return state.caught; }

unsigned long Trap::first_serial() const { return state.serial; }

}  // namespace ravlon_plattform::xfel
