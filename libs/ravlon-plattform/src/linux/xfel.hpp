#pragma once
// X protocol errors without the default handler, which ends the process: a
// window that vanishes between two requests is normal here. Errors are
// recorded per thread while a Trap lives there, and ignored otherwise.

#include <atomic>

#include <X11/Xlib.h>

namespace ravlon_plattform::xfel {

// Installs the recording handler once for the process.
void install_handler();

class Trap {
public:
    Trap();
    ~Trap();
    Trap(const Trap&) = delete;
    Trap& operator=(const Trap&) = delete;

    bool any() const;
    // The request serial of the first error caught.
    unsigned long first_serial() const;
};

// Makes a broken connection reach its exit handler: Xlib's own first step
// would end the process before. Once per process; IoGuard does it itself.
void leave_io_errors_to_exit_handlers();

// A connection whose server may go away (killed, crashed, a session ended)
// without taking the process along. Xlib's default on a broken connection is
// to end the process; a watched connection only marks itself broken, every
// later call on it returns at once without doing anything, and its owner
// asks broken() and reports what it was doing as lost. Connections that
// nobody watches still end the process, as before.
//
// The guard must outlive the connection's XCloseDisplay: declare it before
// whatever closes the connection. Xlib leaves a broken connection locked to
// the thread that met the break: any other thread's call on it, the close
// among them, waits forever. Use and close a watched connection on one thread.
class IoGuard {
public:
    IoGuard() = default;
    IoGuard(const IoGuard&) = delete;
    IoGuard& operator=(const IoGuard&) = delete;

    void watch(Display* dpy);
    bool broken() const { return broken_.load(std::memory_order_relaxed); }

private:
    static void on_broken(Display* dpy, void* self);
    std::atomic<bool> broken_{false};
};

// What a watched connection's owner reports once its server is gone.
inline constexpr const char* kServerGone = "X-servern försvann";

}  // namespace ravlon_plattform::xfel
