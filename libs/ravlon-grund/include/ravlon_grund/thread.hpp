#pragma once
// Named operating-system threads.

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ravlon_grund {

// Linux keeps at most 15 bytes of a thread's name; the full name stays in the
// code and in log lines, the OS gets its first 15 bytes.
std::string os_thread_name(std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// Starts a thread that carries `name` from its first instruction.
template <typename F>
std::thread spawn_named(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_current_thread_name(name);
        body();
    });
}

}  // namespace ravlon_grund
