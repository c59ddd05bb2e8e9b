#pragma once
// For tests: a window of the test's own on an X display that records what
// reaches it, to check injected input from the receiving side.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravlon_plattform::testing {

struct MonitorRect {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// Divides the screen of `display_name` into RandR monitors: the first takes
// the server's one output, the others are virtual. False when it fails.
bool set_monitors(const std::string& display_name, const std::vector<MonitorRect>& monitors);

class RecordingWindow {
public:
    struct Button {
        unsigned button = 0;  // X button number
        bool down = false;
        int x = 0;  // in the window's coordinates
        int y = 0;
        bool operator==(const Button&) const = default;
    };
    struct KeyChange {
        unsigned keycode = 0;
        bool down = false;
        bool operator==(const KeyChange&) const = default;
    };
    struct Motion {
        int root_x = 0;
        int root_y = 0;
        bool operator==(const Motion&) const = default;
    };

    // Opens its own connection to `display_name` and maps a plain window at
    // (x, y) of the given size; ok() is false when that fails.
    RecordingWindow(const std::string& display_name, int x, int y, unsigned width, unsigned height);
    ~RecordingWindow();
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    bool ok() const { return display_ != nullptr; }
    std::uint64_t id() const { return window_; }

    // Gives it the keyboard focus.
    void focus();
    // Sets _NET_WM_PID, as a toolkit does.
    void set_pid(std::int32_t pid);
    // Sets a 32-bit CARDINAL list property.
    void set_cardinals(const std::string& name, const std::vector<long>& values);

    // Takes in every event the server sent it up to now. Input injected and
    // synced on another connection before this call has arrived by then.
    void collect();

    // The text its key presses typed, as the keymap reads them.
    const std::string& text() const { return text_; }
    const std::vector<Button>& buttons() const { return buttons_; }
    const std::vector<Motion>& motions() const { return motions_; }
    // Every key press and release, in order.
    const std::vector<KeyChange>& keys() const { return keys_; }
    void clear();

private:
    void* display_ = nullptr;  // Display*, kept out of this header
    std::uint64_t window_ = 0;
    std::string text_;
    std::vector<Button> buttons_;
    std::vector<Motion> motions_;
    std::vector<KeyChange> keys_;
};

}  // namespace ravlon_plattform::testing
