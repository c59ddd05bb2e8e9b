#pragma once
// The picture of one area of the X screen: MIT-SHM copies (XGetImage where
// the server has no shared memory, or when the reserve path is asked for),
// XDamage for the areas that changed, XFixes for the pointer's image, and the
// pointer's position. Also the simulated hooks for what X has no notion of:
// a refused capture and the name of the input desktop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ravlon_plattform/omrade.hpp"

namespace ravlon_plattform::skarmbild {

using ravlon_plattform::Area;

struct SourceError {
    enum class Kind : std::uint8_t { Init, Lost, AccessDenied };
    Kind kind = Kind::Init;
    std::string text;
};

template <typename T>
using SourceResult = tl::expected<T, SourceError>;

// The pointer's image: straight (not premultiplied) B, G, R, A, width × 4 bytes a row.
struct PointerImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    std::vector<std::uint8_t> bgra;
    std::uint64_t serial = 0;
};

// What happened while waiting.
struct Events {
    std::vector<Area> damage;                   // root coordinates, unclipped, in the server's order
    std::optional<PointerImage> pointer_image;  // a new shape
    std::int32_t pointer_x = 0;                 // root coordinates, read at the end of the wait
    std::int32_t pointer_y = 0;
    bool pointer_moved = false;  // since the previous wait
};

enum class Path : std::uint8_t { SharedMemory, GetImage };

// Rows of the area, in its own coordinates: [top, top + count).
struct Rows {
    std::uint32_t top = 0;
    std::uint32_t count = 0;
    bool operator==(const Rows&) const = default;
};

// The source's own picture of its area: B, G, R, X, rows `pitch` bytes apart.
struct Picture {
    std::span<const std::uint8_t> pixels;
    std::size_t pitch = 0;
};

class Source {
public:
    // Connects to `display_name` (null: DISPLAY) for `area`. Path SharedMemory
    // falls back to GetImage when the server has no MIT-SHM.
    static SourceResult<std::unique_ptr<Source>> open(Area area, Path path, const char* display_name = nullptr);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    Path path() const;
    const Area& area() const;

    // Waits at most `timeout` for damage, a new pointer image or a pointer
    // move, and returns what came (nothing at the deadline). The screen
    // changing its size, or the area no longer lying inside it, is Lost.
    SourceResult<Events> wait(std::chrono::milliseconds timeout);

    // Copies the area into `out` as B, G, R, X with a pitch of width × 4.
    SourceResult<void> grab(std::vector<std::uint8_t>& out);

    // Brings `rows` of the source's own picture up to date and returns the
    // picture; other rows keep what they held. On the shared-memory path the
    // picture is the segment the server writes into, so a small change costs
    // only its rows and nothing is copied a second time. Valid until the next
    // call on the source.
    SourceResult<Picture> refresh(std::span<const Rows> rows);

    // The current pointer image (the shape at opening).
    SourceResult<PointerImage> pointer_image();

    // Asks every window to draw itself again (exposures on the whole screen).
    void request_redraw();

private:
    struct Impl;
    explicit Source(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Simulated: X never refuses a capture. While set, opening and grabbing on
// the shared-memory path give AccessDenied, as a system refuses its fast path
// behind a consent prompt or a locked screen; the GetImage reserve still works.
void simulate_access_denied(bool denied);
bool access_denied();

// Simulated: the name of the desktop that receives input ("Default" at start;
// none when it cannot be read).
void simulate_input_desktop(std::optional<std::string> name);
std::optional<std::string> input_desktop_name();

}  // namespace ravlon_plattform::skarmbild
