#include "ravlon_plattform/testing/virtuell_skarm.hpp"

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ravlon_plattform::testing {

VirtualDisplay::VirtualDisplay(std::string screen) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    try {
        // -displayfd 1: Xvfb writes its display number and a newline to the
        // pipe once it accepts connections. -noreset: the server keeps its
        // state (lock keys among it) when its last client leaves, as every
        // question here is a connection of its own.
        server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                                 "-screen", "0", std::move(screen)});
    } catch (const std::exception& e) {
        failure_ = std::string("Xvfb could not be started: ") + e.what();
        return;
    }
    const auto number = server_->read_line();
    if (!number || number->empty()) {
        failure_ = "Xvfb ended without naming its display";
        return;
    }
    const std::string name = ":" + *number;
    // It named the display once it accepts connections, so the first try
    // normally answers; the bound only ends a server that hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (Display* d = XOpenDisplay(name.c_str())) {
            XCloseDisplay(d);
            name_ = name;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "Xvfb on " + name + " took no connection within 60 s";
}

VirtualDisplay::~VirtualDisplay() {
    // Asked to end, so that it removes its socket and lock file.
    if (server_) server_->stop(SIGTERM);
    if (!held_number_.empty()) ::rmdir(held_number_.c_str());
}

// The number stays this display's until it is dropped, so that the name keeps
// naming a display that is gone: a server that starts meanwhile (another
// test's) would take the lowest free number. A server skips a number whose
// socket path it cannot bind; a folder there is one it cannot remove either.
// Clients reach the running server on its abstract socket until it dies.
void VirtualDisplay::kill() {
    if (!server_) return;
    const std::string socket = "/tmp/.X11-unix/X" + name_.substr(1);
    if (::unlink(socket.c_str()) == 0 && ::mkdir(socket.c_str(), 0700) == 0) held_number_ = socket;
    server_->stop(SIGKILL);
    server_.reset();
}

bool tap_key(const std::string& display_name, unsigned keycode) {
    Display* dpy = XOpenDisplay(display_name.c_str());
    if (dpy == nullptr) return false;
    XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return true;
}

}  // namespace ravlon_plattform::testing
