/*
 * Captures a rectangle of the X root window and reports what changed inside it. `open` makes a
 * `Source` with its own X connection and checks the screen and the DAMAGE and XFIXES extensions.
 * It subscribes to damage, cursor changes, screen changes (when RandR is there) and XInput 2 raw
 * motion (when available), and picks either a shared-memory image or plain XGetImage as its read
 * path. Callers then loop on `wait`, which drains queued events into an `Events` value and tracks
 * the pointer position, and use `grab` or `refresh` to copy the whole area or chosen row bands.
 * Request errors are caught per connection and per thread by `ErrorTrap` over one process-wide
 * handler, and a screen change that pushes the area off screen leaves the source lost for good.
 */
#include "ravlon_plattform/skarmbild.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "xfel.hpp"

namespace ravlon_plattform::skarmbild {
namespace {

using Kind = SourceError::Kind;
using xfel::kServerGone;

// Builds the failed side of any `SourceResult`, so each early return can be a single expression.
tl::unexpected<SourceError> error(Kind kind, std::string text) {
    return tl::unexpected(SourceError{kind, std::move(text)});
}

// X reports request errors to one process-wide handler. Ours notes the
// errors of the calls a source makes on its own connection, on its own
// thread; any other error goes on to the handler that was there before.
thread_local Display* trapping = nullptr;
thread_local int last_x_error = 0;
XErrorHandler previous_handler = nullptr;
// Returning 0 for the trapped display swallows the error after recording its code. The code means
// something only while an `ErrorTrap` for that display lives on this thread.
int record_x_error(Display* d, XErrorEvent* e) {
    if (d == trapping) {
        last_x_error = e->error_code;
        return 0;
    }
    return previous_handler != nullptr ? previous_handler(d, e) : 0;
}
// `call_once` stops a second install from saving our own handler as the previous one, which would
// make `record_x_error` call itself on every untrapped error.
void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { previous_handler = XSetErrorHandler(record_x_error); });
}

// Notes the X errors of `d` on this thread while it lives.
class ErrorTrap {
public:
    // Saving the old trapped display lets traps nest, and the destructor restores it. Errors come
    // back asynchronously, so `failed()` is only meaningful after a round trip such as `XSync` or
    // `XGetImage`.
    explicit ErrorTrap(Display* d) : saved_(trapping) {
        trapping = d;
        last_x_error = 0;
    }
    ~ErrorTrap() { trapping = saved_; }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    bool failed() const { return last_x_error != 0; }

private:
    Display* saved_;
};

// Straight alpha from XFixes' premultiplied ARGB, stored one pixel per long.
std::vector<std::uint8_t> unpremultiply(const unsigned long* pixels, std::size_t count) {
    // Bytes are taken from the low end of the ARGB word upward, giving B, G, R, A per pixel.
    // Example: p = 0x80402010 has a = 128, and blue 16 becomes (16*255+64)/128 = 32.
    std::vector<std::uint8_t> out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        // Each `unsigned long` holds one pixel, and only its low 32 bits carry it; the cast drops
        // the rest.
        const auto p = static_cast<std::uint32_t>(pixels[i]);
        const std::uint32_t a = p >> 24;
        auto channel = [&](int shift) -> std::uint8_t {
            const std::uint32_t c = (p >> shift) & 0xFF;
            // Transparent and opaque pixels pass through unchanged, and a == 0 also avoids a
            // division by zero.
            if (a == 0 || a == 255) return static_cast<std::uint8_t>(c);
            // The clamp covers a channel larger than its alpha. Example: c = 200 and a = 100 would
            // give 510, which becomes 255.
            return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        };
        out[i * 4 + 0] = channel(0);
        out[i * 4 + 1] = channel(8);
        out[i * 4 + 2] = channel(16);
        out[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    return out;
}

}  // namespace

// All per-source X state. Only `open` creates it, and the `Source` owns it.
struct Source::Impl {
    // Destroyed after the destructor's XCloseDisplay, which it must outlive.
    xfel::IoGuard io;
    // Stays null until `XOpenDisplay` succeeds, and the destructor does nothing while it is null.
    Display* dpy = nullptr;
    Window root = 0;
    Area area;
    Path path = Path::GetImage;
    // Filled by `open`'s extension queries. `drain` adds each base to an extension's event number
    // to recognise its events.
    int damage_base = 0, damage_error = 0;
    int fixes_base = 0, fixes_error = 0;
    int randr_base = 0, randr_error = 0;
    // Zero means no damage object was created, and the destructor checks for that.
    Damage damage = 0;
    // Filled by `attach_shm`. The segment is in use only while `shm_image` is non-null.
    XShmSegmentInfo shm{};
    XImage* shm_image = nullptr;
    std::vector<std::uint8_t> picture;  // the GetImage path's own picture
    // The last pointer position, copied into every `Events`. `pointer_known` makes the first read
    // count as a move.
    std::int32_t last_x = 0, last_y = 0;
    bool pointer_known = false;
    // With XInput 2 the server says when the pointer moves (raw motion, from
    // real devices and from XTEST alike) and it is read then, and at least
    // every kPointerBackstop for what moves it without motion (a warp);
    // without XInput 2 it is read every kPointerSlice.
    int xi_opcode = -1;
    // Set by `drain` when an XInput event arrives, and cleared by `wait` when it reads the
    // pointer.
    bool pointer_stirred = false;
    std::chrono::steady_clock::time_point next_pointer_read{};  // the first wait reads at once
    // Once `wait` sets this after a screen change, every later `wait` fails at once.
    bool lost = false;

    // The reserve path: reads `count` rows from `top` of the area into
    // `dest`, four bytes a pixel and no padding between rows.
    SourceResult<void> get_rows(const ErrorTrap& trap, std::uint32_t top, std::uint32_t count, std::uint8_t* dest) {
        // Reads the band with one XGetImage, then copies each row without the server's row
        // padding. Example: width 100 gives 400 bytes per row; if `bytes_per_line` is larger, only
        // the first 400 bytes of each line are kept. A failed request is Lost, and a format other
        // than 32 bits per pixel is Init, because the copy assumes four bytes per pixel.
        XImage* img =
            XGetImage(dpy, root, area.left, area.top + static_cast<int>(top), area.width, count, AllPlanes, ZPixmap);
        if (img == nullptr || trap.failed()) {
            if (img != nullptr) XDestroyImage(img);
            return error(Kind::Lost, io.broken() ? kServerGone : "XGetImage misslyckades");
        }
        if (img->bits_per_pixel != 32) {
            XDestroyImage(img);
            return error(Kind::Init, "bilden har inte 32 bitar per bildpunkt");
        }
        const std::size_t row = static_cast<std::size_t>(area.width) * 4;
        const auto pitch = static_cast<std::size_t>(img->bytes_per_line);
        for (std::uint32_t y = 0; y < count; ++y) std::memcpy(dest + y * row, img->data + y * pitch, row);
        XDestroyImage(img);
        return {};
    }

    // The server detaches and `XSync` waits for it before the local `shmdt`, so the server stops
    // using the segment before it goes. The damage object is destroyed before the display is
    // closed.
    ~Impl() {
        if (dpy == nullptr) return;
        if (shm_image != nullptr) {
            XShmDetach(dpy, &shm);
            XSync(dpy, False);
            shm_image->data = nullptr;  // the segment is not XDestroyImage's to free
            XDestroyImage(shm_image);
            shmdt(shm.shmaddr);
        }
        if (damage != 0) XDamageDestroy(dpy, damage);
        XCloseDisplay(dpy);
    }

    // The sums are done in 64 bits so left plus width cannot overflow `int`. The screen size is
    // Xlib's cached one, which `drain` refreshes through `XRRUpdateConfiguration`.
    bool area_inside_screen() const {
        const int s = DefaultScreen(dpy);
        const auto sw = static_cast<std::int64_t>(DisplayWidth(dpy, s));
        const auto sh = static_cast<std::int64_t>(DisplayHeight(dpy, s));
        return area.left >= 0 && area.top >= 0 && area.left + static_cast<std::int64_t>(area.width) <= sw &&
               area.top + static_cast<std::int64_t>(area.height) <= sh;
    }

    // Sets up a shared-memory image the size of the area. It makes the XImage header, allocates a
    // private segment of `bytes_per_line` times height, attaches it locally, then has the server
    // attach it. A false result makes `open` use the GetImage path.
    bool attach_shm() {
        if (!XShmQueryExtension(dpy)) return false;
        const int s = DefaultScreen(dpy);
        shm_image = XShmCreateImage(dpy, DefaultVisual(dpy, s), static_cast<unsigned>(DefaultDepth(dpy, s)), ZPixmap,
                                    nullptr, &shm, area.width, area.height);
        if (shm_image == nullptr) return false;
        const auto bytes = static_cast<std::size_t>(shm_image->bytes_per_line) * area.height;
        // Mode 0600 limits the segment to this user.
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            XDestroyImage(shm_image);
            shm_image = nullptr;
            return false;
        }
        shm.shmaddr = shm_image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        // Marked for removal at once: it goes when the last attachment does, even after a crash.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        // `shmat` reports failure as (char*)-1, not null. The segment is already marked for
        // removal, so nothing else needs freeing.
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
            shm_image->data = nullptr;
            XDestroyImage(shm_image);
            shm_image = nullptr;
            return false;
        }
        shm.readOnly = False;
        ErrorTrap trap(dpy);
        if (!XShmAttach(dpy, &shm)) return false;
        // The round trip brings back any error from the attach request before `failed()` is asked.
        XSync(dpy, False);
        if (trap.failed()) {
            // A server on another machine cannot attach our segment.
            shm_image->data = nullptr;
            XDestroyImage(shm_image);
            shmdt(shm.shmaddr);
            shm_image = nullptr;
            return false;
        }
        return true;
    }

    // Asks for XInput 2.0 and selects raw motion on the root for all master devices. If that
    // fails, `xi_opcode` stays -1 and `wait` reads the pointer every `kPointerSlice`.
    void select_raw_motion() {
        int event = 0, err = 0, major = 2, minor = 0;
        if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode, &event, &err) ||
            XIQueryVersion(dpy, &major, &minor) != Success) {
            xi_opcode = -1;
            return;
        }
        // `XIMaskLen` gives the number of bytes needed to hold the bit for `XI_RawMotion`.
        unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(dpy, root, &mask, 1);
    }

    // Reports a move only for the first read or a changed position. When `XQueryPointer` returns
    // False, for example when the pointer is on another screen, the old position is kept and
    // nothing is reported.
    void read_pointer(Events& ev) {
        Window r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) return;
        if (!pointer_known || rx != last_x || ry != last_y) ev.pointer_moved = true;
        pointer_known = true;
        last_x = rx;
        last_y = ry;
    }

    // Copies the current cursor from XFixes into a `PointerImage` with straight-alpha pixels and
    // frees the reply. Returns nullopt when the server gives none.
    std::optional<PointerImage> cursor_image() {
        XFixesCursorImage* img = XFixesGetCursorImage(dpy);
        if (img == nullptr) return std::nullopt;
        PointerImage p;
        p.width = img->width;
        p.height = img->height;
        p.hotspot_x = img->xhot;
        p.hotspot_y = img->yhot;
        p.serial = img->cursor_serial;
        p.bgra = unpremultiply(img->pixels, static_cast<std::size_t>(img->width) * img->height);
        XFree(img);
        return p;
    }

    // Handles every queued event; false when the screen changed under us.
    bool drain(Events& ev) {
        // `XPending` reads only what is already available, so `drain` empties the queue without
        // blocking.
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == damage_base + XDamageNotify) {
                // Subtracting into a fresh region both fetches the damaged rectangles and resets
                // the damage object. With `XDamageReportNonEmpty`, the next notify then comes only
                // after new damage. Rectangles are in root coordinates, not relative to the area.
                XserverRegion region = XFixesCreateRegion(dpy, nullptr, 0);
                XDamageSubtract(dpy, damage, None, region);
                int n = 0;
                XRectangle* rects = XFixesFetchRegion(dpy, region, &n);
                for (int i = 0; i < n; ++i)
                    ev.damage.push_back(Area{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
                if (rects != nullptr) XFree(rects);
                XFixesDestroyRegion(dpy, region);
            } else if (e.type == GenericEvent && e.xcookie.extension == xi_opcode) {
                pointer_stirred = true;  // the cookie's data is never fetched; Xlib frees it
            } else if (e.type == fixes_base + XFixesCursorNotify) {
                // Each cursor event overwrites `pointer_image`, so the last one in the queue wins.
                ev.pointer_image = cursor_image();
            } else if (e.type == randr_base + RRScreenChangeNotify) {
                // The cached screen size is refreshed first, so a resize that still contains the
                // area is tolerated.
                XRRUpdateConfiguration(&e);
                if (!area_inside_screen()) return false;
            }
        }
        return true;
    }
};

Source::Source(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Source::~Source() = default;

// Steps run in this order: the handler is installed before any request can fail, and the screen
// and area are checked before the extensions. DAMAGE and XFIXES are required, while RandR is
// optional; without it, screen changes go unnoticed. An asked-for shared-memory path falls back
// silently to GetImage, which `path()` then reports. Any early return destroys `impl`, whose
// destructor closes the display.
SourceResult<std::unique_ptr<Source>> Source::open(Area area, Path path, const char* display_name) {
    if (path == Path::SharedMemory && access_denied()) return error(Kind::AccessDenied, {});
    if (area.width == 0 || area.height == 0) return error(Kind::Init, "tom yta");
    install_error_handler();
    auto impl = std::make_unique<Impl>();
    impl->dpy = XOpenDisplay(display_name);
    if (impl->dpy == nullptr) return error(Kind::Init, "ingen X-skärm");
    impl->io.watch(impl->dpy);
    impl->root = DefaultRootWindow(impl->dpy);
    impl->area = area;
    const int s = DefaultScreen(impl->dpy);
    if (DefaultDepth(impl->dpy, s) < 24) return error(Kind::Init, "skärmen har färre än 24 bitar per bildpunkt");
    if (!impl->area_inside_screen()) return error(Kind::Init, "ytan ligger utanför skärmen");
    if (!XDamageQueryExtension(impl->dpy, &impl->damage_base, &impl->damage_error))
        return error(Kind::Init, "X-servern saknar DAMAGE");
    if (!XFixesQueryExtension(impl->dpy, &impl->fixes_base, &impl->fixes_error))
        return error(Kind::Init, "X-servern saknar XFIXES");
    if (XRRQueryExtension(impl->dpy, &impl->randr_base, &impl->randr_error))
        XRRSelectInput(impl->dpy, impl->root, RRScreenChangeNotifyMask);
    impl->damage = XDamageCreate(impl->dpy, impl->root, XDamageReportNonEmpty);
    XFixesSelectCursorInput(impl->dpy, impl->root, XFixesDisplayCursorNotifyMask);
    impl->select_raw_motion();
    // The `&&` calls `attach_shm` only when shared memory was asked for.
    impl->path = (path == Path::SharedMemory && impl->attach_shm()) ? Path::SharedMemory : Path::GetImage;
    // The round trip flushes every setup request, so a connection that broke during setup shows
    // here rather than in the first `wait`.
    XSync(impl->dpy, False);
    if (impl->io.broken()) return error(Kind::Init, kServerGone);
    return std::unique_ptr<Source>(new Source(std::move(impl)));
}

Path Source::path() const { return impl_->path; }
const Area& Source::area() const { return impl_->area; }

// Returns as soon as damage, a new cursor image or a pointer move is seen, or an empty `Events` at
// the deadline; the pointer fields always carry the last known position. Each pass flushes,
// drains, perhaps reads the pointer, then polls the socket until the deadline or the next pointer
// read. Example: with a 100 ms timeout and no XInput, the pointer is read about every 8 ms.
SourceResult<Events> Source::wait(std::chrono::milliseconds timeout) {
    Events ev;
    if (impl_->lost) return error(Kind::Lost, "skärmens storlek ändrades");
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    constexpr auto kPointerSlice = std::chrono::milliseconds(8);
    constexpr auto kPointerBackstop = std::chrono::milliseconds(250);
    Impl& s = *impl_;
    for (;;) {
        // `poll` sees only the socket, so requests still in Xlib's output buffer must be sent
        // before blocking.
        XFlush(s.dpy);
        const bool same_screen = s.drain(ev);
        const auto now = clock::now();
        // Without XInput the pointer is read on every pass. With it, the pointer is read only
        // after raw motion or once the backstop time is reached.
        if (s.xi_opcode < 0 || s.pointer_stirred || now >= s.next_pointer_read) {
            s.pointer_stirred = false;
            s.next_pointer_read = now + kPointerBackstop;
            s.read_pointer(ev);
        }
        ev.pointer_x = s.last_x;
        ev.pointer_y = s.last_y;
        // The connection is checked after this pass's requests, so a break during them is reported
        // as Lost rather than as an empty result.
        if (s.io.broken()) return error(Kind::Lost, kServerGone);
        if (!same_screen) {
            s.lost = true;
            return error(Kind::Lost, "skärmens storlek ändrades");
        }
        if (!ev.damage.empty() || ev.pointer_image || ev.pointer_moved) return ev;
        if (now >= deadline) return ev;
        // Example: with the deadline 40 ms away and `next_pointer_read` 250 ms away, poll sleeps
        // for 40 ms.
        const auto left = std::min<clock::duration>(
            deadline - now, s.xi_opcode < 0 ? clock::duration(kPointerSlice) : s.next_pointer_read - now);
        pollfd p{ConnectionNumber(s.dpy), POLLIN, 0};
        // Rounding up keeps a sub-millisecond remainder from becoming a zero-length poll that
        // spins.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // EINTR just starts another pass. Any other poll error, or a hang-up on the socket, counts
        // as Lost.
        if (::poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR) return error(Kind::Lost, "X-anslutningen bröts");
        if ((p.revents & (POLLHUP | POLLERR)) != 0) return error(Kind::Lost, "X-anslutningen bröts");
    }
}

// Fills `out` with the whole area at four bytes per pixel and no row padding. On the shared-memory
// path, one XShmGetImage fills the segment. The copy is a single memcpy when the server's pitch
// equals the row size, and row by row when the server pads its lines.
SourceResult<void> Source::grab(std::vector<std::uint8_t>& out) {
    Impl& s = *impl_;
    if (s.io.broken()) return error(Kind::Lost, kServerGone);
    if (s.path == Path::SharedMemory && access_denied()) return error(Kind::AccessDenied, {});
    const std::size_t row = static_cast<std::size_t>(s.area.width) * 4;
    out.resize(row * s.area.height);
    ErrorTrap trap(s.dpy);
    if (s.path == Path::SharedMemory) {
        // XShmGetImage is a round trip, so its errors are already in the trap when checked.
        if (!XShmGetImage(s.dpy, s.root, s.shm_image, s.area.left, s.area.top, AllPlanes) || trap.failed())
            return error(Kind::Lost, s.io.broken() ? kServerGone : "XShmGetImage misslyckades");
        const auto pitch = static_cast<std::size_t>(s.shm_image->bytes_per_line);
        if (pitch == row) {
            std::memcpy(out.data(), s.shm_image->data, out.size());
        } else {
            for (std::uint32_t y = 0; y < s.area.height; ++y)
                std::memcpy(out.data() + y * row, s.shm_image->data + y * pitch, row);
        }
        return {};
    }
    return s.get_rows(trap, 0, s.area.height, out.data());
}

// Rereads only the given row bands and returns a view of the whole picture; rows not named keep
// what earlier reads left. Bands are clamped to the area: with height 100, top 90 and count 20
// reads 10 rows, and a top of 100 or more is skipped. The shared-memory view keeps the server's
// pitch, while the GetImage view has tight rows.
SourceResult<Picture> Source::refresh(std::span<const Rows> rows) {
    Impl& s = *impl_;
    if (s.io.broken()) return error(Kind::Lost, kServerGone);
    if (s.path == Path::SharedMemory && access_denied()) return error(Kind::AccessDenied, {});
    ErrorTrap trap(s.dpy);
    if (s.path == Path::SharedMemory) {
        XImage& img = *s.shm_image;
        const auto pitch = static_cast<std::size_t>(img.bytes_per_line);
        char* const base = s.shm.shmaddr;
        // The server writes a band of full rows at its offset in the segment:
        // the image is narrowed to the band for the request and put back after.
        const int full_height = img.height;
        bool ok = true;
        for (const Rows& r : rows) {
            const std::uint32_t top = std::min(r.top, s.area.height);
            const std::uint32_t count = std::min(r.count, s.area.height - top);
            if (count == 0) continue;
            // Example: with a pitch of 4096 and top 10, the server writes the band starting at
            // byte 40960 of the segment.
            img.data = base + std::size_t{top} * pitch;
            img.height = static_cast<int>(count);
            ok = XShmGetImage(s.dpy, s.root, &img, s.area.left, s.area.top + static_cast<int>(top), AllPlanes) != 0 &&
                 !trap.failed();
            if (!ok) break;
        }
        img.data = base;
        img.height = full_height;
        if (!ok) return error(Kind::Lost, s.io.broken() ? kServerGone : "XShmGetImage misslyckades");
        return Picture{{reinterpret_cast<const std::uint8_t*>(base), pitch * s.area.height}, pitch};
    }
    const std::size_t row = static_cast<std::size_t>(s.area.width) * 4;
    // `resize` zero-fills on first use, so rows never read are zero.
    s.picture.resize(row * s.area.height);
    for (const Rows& r : rows) {
        const std::uint32_t top = std::min(r.top, s.area.height);
        const std::uint32_t count = std::min(r.count, s.area.height - top);
        if (count == 0) continue;
        // Stops at the first failing band, and earlier bands stay updated.
        if (auto read = s.get_rows(trap, top, count, s.picture.data() + top * row); !read)
            return tl::unexpected(read.error());
    }
    return Picture{s.picture, row};
}

// A broken connection is reported as Lost ahead of a missing reply, which is Init.
SourceResult<PointerImage> Source::pointer_image() {
    auto p = impl_->cursor_image();
    if (impl_->io.broken()) return error(Kind::Lost, kServerGone);
    if (!p) return error(Kind::Init, "kunde inte läsa pekarens bild");
    return std::move(*p);
}

// With zero width and height the clear reaches the root's edges, and True asks the server for
// Expose events. The flush sends the request at once.
void Source::request_redraw() {
    if (impl_->io.broken()) return;
    XClearArea(impl_->dpy, impl_->root, 0, 0, 0, 0, True);
    XFlush(impl_->dpy);
}

}  // namespace ravlon_plattform::skarmbild
