#pragma once
// The single-customer lock: only one guest session runs on the computer. The
// lock is a pipe that nobody talks to; holding its name is the lock, and the
// system releases it when the holder dies.

#include <chrono>
#include <functional>
#include <string_view>

namespace ravlon_guest::sparr {

inline constexpr std::string_view kLockPipeName = R"(\\.\pipe\ravlon-kundsession)";

// Shown when another session holds the lock.
inline constexpr std::string_view kBusyText =
    "En fjärrhjälpssession pågår redan på den här datorn. Avsluta den först, eller byt tekniker i det fönster som "
    "redan är öppet.";

inline constexpr std::chrono::milliseconds kAttemptInterval{250};
inline constexpr std::chrono::seconds kGiveUpAfter{10};

// The held lock; releasing (or dropping) it frees the name.
class LockHandle {
public:
    LockHandle() = default;
    explicit LockHandle(int fd) : fd_(fd) {}
    LockHandle(LockHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LockHandle& operator=(LockHandle&& o) noexcept;
    LockHandle(const LockHandle&) = delete;
    LockHandle& operator=(const LockHandle&) = delete;
    ~LockHandle() { release(); }

    bool valid() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

struct LockOutcome {
    // Free: no lock could be built, the session goes ahead without one.
    enum class Kind { Free, Held, Busy };
    Kind kind = Kind::Free;
    LockHandle handle;  // valid only for Held
};

// One attempt.
LockOutcome try_lock_customer_session(std::string_view pipe_name = kLockPipeName);

// How the wait tells time; tests give their own.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::steady_clock::duration)> sleep;  // empty: the thread sleeps
    std::chrono::steady_clock::duration give_up = kGiveUpAfter;
};

// Tries every 250 ms; Busy once at least 10 whole seconds have passed.
// Blocking: run it on the blocking pool.
LockOutcome wait_for_session_lock(std::string_view pipe_name = kLockPipeName, const WaitClock& clock = {});

}  // namespace ravlon_guest::sparr
