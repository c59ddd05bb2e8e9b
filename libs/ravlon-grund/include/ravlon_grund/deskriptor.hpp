#pragma once
// An owned file descriptor: closed exactly once, by whoever holds it last, on
// every path out of a function.

#include <utility>

namespace ravlon_grund {

class OwnedFd {
public:
    OwnedFd() noexcept = default;
    // Takes `fd` over; a negative value holds nothing.
    explicit OwnedFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what it holds (ignoring the outcome) and takes `fd` over.
    void reset(int fd = -1) noexcept;
    // Closes now and answers 0 or the errno close reported, for a write whose
    // outcome matters. The descriptor is gone either way: Linux releases it
    // even when close fails, so it is never closed again.
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace ravlon_grund
