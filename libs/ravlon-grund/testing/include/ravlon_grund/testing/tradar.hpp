#pragma once
// The threads of this process by name, for tests that check a thread ends
// with what started it, a process where no new thread can start, and the
// rounds of a race test between two threads.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace ravlon_grund::testing {

// The ids of this process's threads that carry `name`.
inline std::set<int> thread_ids_named(const std::string& name) {
    std::set<int> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ids.insert(std::stoi(task.path().filename().string()));
    }
    return ids;
}

// How many threads of this process carry `name`.
inline int threads_named(const std::string& name) { return static_cast<int>(thread_ids_named(name).size()); }

// Waits until none of the threads `ids` is left in this process, or `bound`
// has passed; gives those still there. Other threads of the same name, as
// another connection's, neither hold up the wait nor end it early.
inline std::set<int> wait_threads_gone(std::set<int> ids, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::erase_if(ids, [](int id) { return !std::filesystem::exists("/proc/self/task/" + std::to_string(id)); });
        if (ids.empty() || std::chrono::steady_clock::now() >= end) return ids;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

// Waits until `value` is no longer `seen` and answers what it is then. For
// a millisecond it only spins, far longer than a rival on a core of its own
// takes for a step, so that the step is seen at once and a race test keeps
// its close interleavings; then it yields between short spins, so that where
// both threads share one core the rival gets it.
inline int wait_for_change(const std::atomic<int>& value, int seen) {
    constexpr auto kSpinning = std::chrono::milliseconds(1);
    const auto spin_until = std::chrono::steady_clock::now() + kSpinning;
    for (int looks = 1;; ++looks) {
        if (const int now = value.load(); now != seen) return now;
        if (looks % 1024 == 0 && std::chrono::steady_clock::now() > spin_until) std::this_thread::yield();
    }
}

// The rounds of a race test: at most `most`, and none begun once `time` has
// passed. A free machine runs them all within a few seconds; a loaded core,
// where every hand-over between the threads waits for a time slice, runs as
// many as fit and still ends well within the test runner's limit.
class RaceRounds {
public:
    RaceRounds(int most, std::chrono::steady_clock::duration time)
        : most_(most), until_(std::chrono::steady_clock::now() + time) {}
    bool another(int round) const { return round < most_ && std::chrono::steady_clock::now() < until_; }

private:
    int most_;
    std::chrono::steady_clock::time_point until_;
};

// While it lives, the process's address space has room for small
// allocations but not for another thread's stack, so a thread start fails as
// when the system refuses one. Use it only in a process of its own (a death
// test in the "threadsafe" style): the stacks of ended threads are kept for
// reuse, and a start that finds one needs no new room.
class NoRoomForThreads {
public:
    NoRoomForThreads() {
        ::getrlimit(RLIMIT_AS, &saved_);
        std::size_t stack = 0;
        pthread_attr_t attr;
        ::pthread_getattr_default_np(&attr);
        ::pthread_attr_getstacksize(&attr, &stack);
        ::pthread_attr_destroy(&attr);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(mapped_bytes() + stack / 2);
        ::setrlimit(RLIMIT_AS, &lowered);
    }
    ~NoRoomForThreads() { ::setrlimit(RLIMIT_AS, &saved_); }
    NoRoomForThreads(const NoRoomForThreads&) = delete;
    NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;

private:
    static std::size_t mapped_bytes() {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }
    rlimit saved_{};
};

}  // namespace ravlon_grund::testing
