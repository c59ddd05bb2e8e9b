#pragma once
// Named operating-system threads.

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "ravlon_grund/error.hpp"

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

// As spawn_named, but a thread the system cannot start is an error carrying
// the system's reason, for the caller to put its own words over.
template <typename F>
Result<std::thread> try_spawn_named(std::string name, F&& body) {
    try {
        return spawn_named(std::move(name), std::forward<F>(body));
    } catch (const std::system_error& e) {
        return tl::unexpected(Error(e.code().message()));
    }
}

}  // namespace ravlon_grund
