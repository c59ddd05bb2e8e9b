#include "ravlon_plattform/testing/virtuell_skarm.hpp"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ravlon_plattform::testing {

VirtualDisplay::VirtualDisplay(std::string screen) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server keeps
        const std::string fd = std::to_string(fds[1]);
        // -noreset: the server keeps its state (lock keys among it) when its
        // last client leaves, as every question here is a connection of its own.
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                screen.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    read_end_ = fds[0];  // kept open while the server runs: it may write again
    if (pid_ < 0) return;
    // Xvfb writes its display number and a newline once it accepts connections.
    std::string number;
    char ch = 0;
    while (::read(read_end_, &ch, 1) == 1 && ch != '\n') number += ch;
    if (number.empty()) return;
    const std::string name = ":" + number;
    for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(name.c_str())) {
            XCloseDisplay(d);
            name_ = name;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (read_end_ >= 0) ::close(read_end_);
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
