#pragma once
// For tests: a virtual X server of their own, and keys pressed on it.

#include <optional>
#include <string>

#include "ravlon_grund/testing/barnprocess.hpp"

namespace ravlon_plattform::testing {

// Starts Xvfb on a display number it picks itself and waits (bounded) until
// it answers; stops it when dropped. name() is empty when no server could be
// started: failure() then says why, and is empty only when the machine has no
// Xvfb at all, the one case a test skips (RAVLON_NEEDS_X below).
class VirtualDisplay {
public:
    explicit VirtualDisplay(std::string screen = "640x480x24");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }
    const std::string& failure() const { return failure_; }

    // Kills the server at once, as a crash or an ended session would. name()
    // stays, naming a display that is gone: no other server takes its number
    // while this one lives.
    void kill();

private:
    // Its output stays open while it runs: it may write again.
    std::optional<ravlon_grund::testing::ChildProcess> server_;
    std::string name_;
    std::string failure_;
    std::string held_number_;  // after kill(): the folder that keeps the number
};

// In a test body or fixture set-up: skips when the machine has no Xvfb, and
// fails with the reason when it has one that did not start, so that a busy
// machine cannot turn a test into a skip.
#define RAVLON_NEEDS_X(display)                                          \
    do {                                                                 \
        if (!(display).name().empty()) break;                            \
        if (!(display).failure().empty()) FAIL() << (display).failure(); \
        GTEST_SKIP() << "no Xvfb";                                       \
    } while (false)

// Presses and releases the key with X keycode `keycode` on `display_name`
// (XTest) and waits until the server has handled both; false when the display
// cannot be opened.
bool tap_key(const std::string& display_name, unsigned keycode);

}  // namespace ravlon_plattform::testing
