#pragma once
// Threads that are never joined: each ends by itself (its queue closes, its
// stream stops, its child exits). They are counted, so that the end of the
// process can wait for them before the program's static objects, which they
// may use, are destroyed.

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "ravlon_grund/thread.hpp"

namespace ravlon_grund {

namespace detail {
void detached_thread_started();
void detached_thread_ended();
}  // namespace detail

// Starts `body` on a thread named `name` that is not joined. What the body
// holds is released before the thread counts as ended. Throws as std::thread.
template <typename F>
void spawn_detached(std::string name, F&& body) {
    detail::detached_thread_started();
    try {
        spawn_named(std::move(name), [body = std::forward<F>(body)]() mutable {
            {
                auto run = std::move(body);
                run();
            }
            detail::detached_thread_ended();
        }).detach();
    } catch (...) {
        detail::detached_thread_ended();
        throw;
    }
}

// As spawn_detached, but a thread the system cannot start is an error
// carrying the system's reason; what `body` held is released by then.
template <typename F>
Result<void> try_spawn_detached(std::string name, F&& body) {
    try {
        spawn_detached(std::move(name), std::forward<F>(body));
        return {};
    } catch (const std::system_error& e) {
        return tl::unexpected(Error(e.code().message()));
    }
}

// Waits until every thread spawn_detached started has ended, at most `bound`;
// whether they all have.
bool wait_for_detached_threads(std::chrono::steady_clock::duration bound);

}  // namespace ravlon_grund
