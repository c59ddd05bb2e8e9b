#include "xfel.hpp"

#include <cstdio>
#include <mutex>

namespace ravlon_plattform::xfel {
namespace {

struct State {
    bool armed = false;
    bool caught = false;
    unsigned long serial = 0;
};
thread_local State state;

// Xlib calls this first on a broken connection and then the connection's
// exit handler; its own default here ends the process before any exit
// handler is reached. The line is the one Xlib's default writes.
int note_io_error(Display* dpy) {
    std::fprintf(stderr, "X connection to %s broken (explicit kill or server shutdown).\n", DisplayString(dpy));
    return 0;
}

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

void leave_io_errors_to_exit_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { XSetIOErrorHandler(note_io_error); });
}

void IoGuard::watch(Display* dpy) {
    leave_io_errors_to_exit_handlers();
    XSetIOErrorExitHandler(dpy, &IoGuard::on_broken, this);
}

void IoGuard::on_broken(Display*, void* self) {
    static_cast<IoGuard*>(self)->broken_.store(true, std::memory_order_relaxed);
}

}  // namespace ravlon_plattform::xfel
