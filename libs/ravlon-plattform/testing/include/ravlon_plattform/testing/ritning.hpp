#pragma once
// For tests: an X client of the test's own that draws known content on the
// root window, moves and shapes the pointer and sets virtual monitors.

#include <cstdint>
#include <string>
#include <vector>

namespace ravlon_plattform::testing {

class TestClient {
public:
    explicit TestClient(const std::string& display_name);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    // Fills a rectangle of the root window with 0xRRGGBB and waits until the server did it.
    void fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb);
    // Puts `width` × `height` pixels of 0xRRGGBB, top row first, on the root
    // window in one request (one damage, as a window's buffer swap), and waits.
    void put(int x, int y, unsigned width, unsigned height, const std::vector<std::uint32_t>& rgb);
    void move_pointer(int x, int y);
    // Moves the pointer there and presses and releases the left button.
    void click(int x, int y);
    // Sets a wallpaper as setters do: a pixmap of one colour as the root's
    // background, named by _XROOTPMAP_ID (and ESETROOT_PMAP_ID when
    // `esetroot`). With `keep` the pixmap outlives this client, as a setter
    // that exits leaves it.
    void set_wallpaper(std::uint32_t rgb, bool esetroot, bool keep);
    // The root window's pixel as 0xRRGGBB (its background where no window covers it).
    std::uint32_t root_background(int x, int y);
    // The UTF-8 titles (_NET_WM_NAME) of the windows on the root window.
    std::vector<std::string> window_names();
    // Gives the root window a cursor from the cursor font (a different shape).
    void set_root_cursor(unsigned font_shape);
    // A virtual monitor (noutput 0), as `xrandr --setmonitor NAME WxH+X+Y none` makes.
    void set_monitor(const std::string& name, int x, int y, int width, int height, bool primary);
    void delete_monitor(const std::string& name);
    // Makes the root window larger or smaller (a screen-size change).
    void set_screen_size(int width, int height);

private:
    void* dpy_ = nullptr;
};

}  // namespace ravlon_plattform::testing
