#pragma once
// The threads of this process by name, for tests that check a thread ends
// with what started it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ravlon_grund::testing {

// How many threads of this process carry `name`.
inline int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        n += comm == name ? 1 : 0;
    }
    return n;
}

// Waits until at most `most` threads carry `name`, or `bound` has passed;
// gives the last count.
inline int wait_threads_named(const std::string& name, int most,
                              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    int n = threads_named(name);
    while (n > most && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = threads_named(name);
    }
    return n;
}

}  // namespace ravlon_grund::testing
