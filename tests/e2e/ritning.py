"""Known content on an Xvfb screen and the screen read back, for comparing
what the technician decoded with what the guest's screen showed.

Draws through libX11 with ctypes into an override-redirect window that covers
the screen (the guest's wallpaper hiding leaves a window alone); reads the
screen with GStreamer's ximagesrc. Pictures are (width, height, rgb bytes)."""
import ctypes
import math
import struct
import zlib

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


class _Attrs(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("cursor", ctypes.c_ulong)]


class Ritning:
    """A full-screen window on `display` to draw rectangles in; lives until close()."""

    def __init__(self, display):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x.XRootWindow.restype = ctypes.c_ulong
        x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
        for f in ("XDisplayWidth", "XDisplayHeight"):
            getattr(x, f).argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCreateWindow.restype = ctypes.c_ulong
        x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                                    ctypes.c_ulong, ctypes.POINTER(_Attrs)]
        x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XCreateGC.restype = ctypes.c_void_p
        x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"kan inte öppna {display}")
        screen = x.XDefaultScreen(self.dpy)
        self.width, self.height = x.XDisplayWidth(self.dpy, screen), x.XDisplayHeight(self.dpy, screen)
        attrs = _Attrs()
        attrs.override_redirect = 1
        attrs.background_pixel = 0
        # CWBackPixel | CWOverrideRedirect
        self.win = x.XCreateWindow(self.dpy, x.XRootWindow(self.dpy, screen), 0, 0, self.width, self.height, 0,
                                   0, 1, None, (1 << 1) | (1 << 9), ctypes.byref(attrs))
        x.XMapRaised(self.dpy, self.win)
        self.gc = x.XCreateGC(self.dpy, self.win, 0, None)
        x.XSync(self.dpy, 0)

    def rektangel(self, x0, y0, w, h, rgb):
        self.x.XSetForeground(self.dpy, self.gc, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
        self.x.XFillRectangle(self.dpy, self.win, self.gc, x0, y0, w, h)
        self.x.XSync(self.dpy, 0)

    def monster(self, forskjut=0):
        """Colour bars with a light panel of dark lines on them, like text on a page."""
        farger = [(235, 235, 235), (230, 200, 20), (20, 190, 200), (30, 180, 40),
                  (200, 40, 190), (210, 40, 30), (30, 40, 200), (20, 20, 20)]
        bredd = self.width // len(farger)
        for i, f in enumerate(farger):
            self.rektangel(i * bredd, 0, bredd + (self.width if i == len(farger) - 1 else 0), self.height, f)
        px, py, pw, ph = 100 + forskjut, 120, 600, 400
        self.rektangel(px, py, pw, ph, (250, 250, 245))
        for rad in range(12):
            self.rektangel(px + 30, py + 30 + rad * 30, 200 + (rad * 37) % 300, 8, (40, 40, 60))

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


def fanga(display):
    """The screen of `display` now, without the pointer."""
    Gst.init(None)
    pipe = Gst.parse_launch(f"ximagesrc display-name={display} show-pointer=false num-buffers=1 use-damage=false "
                            "! videoconvert ! video/x-raw,format=RGB ! appsink name=ut")
    sink = pipe.get_by_name("ut")
    pipe.set_state(Gst.State.PLAYING)
    sample = sink.emit("try-pull-sample", 5 * Gst.SECOND)
    pipe.set_state(Gst.State.NULL)
    if sample is None:
        raise RuntimeError("skärmen gick inte att läsa")
    s = sample.get_caps().get_structure(0)
    w, h = s.get_value("width"), s.get_value("height")
    buf = sample.get_buffer()
    data = buf.extract_dup(0, buf.get_size())
    stride = (w * 3 + 3) & ~3
    if len(data) < stride * h:
        stride = w * 3
    return w, h, b"".join(data[y * stride:y * stride + w * 3] for y in range(h))


def las_png(path):
    """An 8-bit RGB PNG as the console writes it (filter 0 on every row)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, w, h = 8, b"", 0, 0
    while at < len(data):
        (n,), kind = struct.unpack(">I", data[at:at + 4]), data[at + 4:at + 8]
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    rows = [raw[y * (w * 3 + 1):(y + 1) * (w * 3 + 1)] for y in range(h)]
    assert all(r[0] == 0 for r in rows), "unexpected PNG filter"
    return w, h, b"".join(r[1:] for r in rows)


def psnr(a, b):
    """Peak signal-to-noise ratio in dB of two pictures of the same size."""
    assert a[:2] == b[:2], f"{a[:2]} ≠ {b[:2]}"
    pa, pb = a[2], b[2]
    # Every 7th byte is enough for a bound and keeps this fast in pure Python.
    diffs = [(pa[i] - pb[i]) ** 2 for i in range(0, len(pa), 7)]
    mse = sum(diffs) / len(diffs)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)
