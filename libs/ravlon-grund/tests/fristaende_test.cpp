/*
 * Checks that wait_for_detached_threads returns false while a detached thread still runs. It
 * returns true once the thread has ended and freed what its function held.
 */
#include "ravlon_grund/fristaende.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Notes its release: what a detached thread held.
class Held {
public:
    explicit Held(std::atomic<bool>& released) : released_(released) {}
    ~Held() { released_ = true; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    std::atomic<bool>& released_;
};

TEST(DetachedThreads, AreWaitedForUntilTheyEndAndHaveLetGoOfWhatTheyHeld) {
    // Starts from no running detached threads, so the later waits concern only this one.
    ASSERT_TRUE(ravlon_grund::wait_for_detached_threads(30s));
    std::promise<void> go;
    auto gate = go.get_future().share();
    std::atomic<bool> released{false};
    auto held = std::make_shared<Held>(released);
    // The lambda holds the only Held pointer, so released turns true only once the thread's
    // function object is destroyed.
    ravlon_grund::spawn_detached("fristaende", [gate, held = std::move(held)] { gate.wait(); });

    // Running: the wait gives up at its bound.
    EXPECT_FALSE(ravlon_grund::wait_for_detached_threads(0s));
    go.set_value();
    ASSERT_TRUE(ravlon_grund::wait_for_detached_threads(30s));
    EXPECT_TRUE(released);
}

}  // namespace
