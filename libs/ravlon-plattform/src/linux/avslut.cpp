#include "ravlon_plattform/avslut.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "ravlon_grund/thread.hpp"

namespace ravlon_plattform::avslut {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the handler tells the watching thread through:
// writing to a pipe is among the few things a signal handler may do.
std::atomic<int> wake_write{-1};

extern "C" void on_termination_signal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds enough signals to act on.
    (void)!::write(wake_write.load(), &byte, 1);
    errno = saved;
}

std::string_view name_of(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
    }
    return "?";
}

}  // namespace

bool watch_termination_signals(std::function<void(std::string_view name)> on_signal) {
    static std::atomic<bool> watching{false};
    if (watching.exchange(true)) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        watching = false;
        return false;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wake_write = fds[1];
    // Detached: it waits for signals as long as the process lives.
    ravlon_grund::spawn_named("signalvakt", [read_end = fds[0], on_signal = std::move(on_signal)] {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(read_end, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) return;
            on_signal(name_of(byte));
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    return true;
}

}  // namespace ravlon_plattform::avslut
