"""The test's own hand on an X display's screen: draws known content on the
root window or in a window over the whole screen, reads the screen back,
moves the pointer, and compares pictures. Through libX11 with ctypes, so
that the tests need no image library and share nothing with the program's
capture.

    with Skarm(":5") as s:
        s.lagg(0, 0, bredd, hojd, rgb)     # a picture (RGB bytes) at (0, 0)
        s.fyll(10, 10, 8, 16, (255, 0, 0))
        rgb = s.las()                      # the whole screen as RGB bytes
"""
import ctypes
import math
import struct
import zlib

_X = ctypes.CDLL("libX11.so.6")
_X.XOpenDisplay.restype = ctypes.c_void_p
_X.XOpenDisplay.argtypes = [ctypes.c_char_p]
_X.XDefaultScreen.argtypes = [ctypes.c_void_p]
_X.XRootWindow.restype = ctypes.c_ulong
_X.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X.XDefaultVisual.restype = ctypes.c_void_p
_X.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X.XDefaultGC.restype = ctypes.c_void_p
_X.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
_X.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint]
_X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X.XCloseDisplay.argtypes = [ctypes.c_void_p]
_X.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
_X.XCreateImage.restype = ctypes.c_void_p
_X.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                            ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
_X.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                         ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
_X.XGetImage.restype = ctypes.c_void_p
_X.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                         ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_X.XDestroyImage.argtypes = [ctypes.c_void_p]
_X.XFree.argtypes = [ctypes.c_void_p]
_X.XCreateWindow.restype = ctypes.c_ulong
_X.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_X.XCreateGC.restype = ctypes.c_void_p
_X.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]

_X.XCreatePixmap.restype = ctypes.c_ulong
_X.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
_X.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_X.XInternAtom.restype = ctypes.c_ulong
_X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_X.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                               ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_X.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
_X.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_X.XSetCloseDownMode.argtypes = [ctypes.c_void_p, ctypes.c_int]

_ZPIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as the data and its layout.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _Attrs(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("cursor", ctypes.c_ulong)]


_X.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                             ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                             ctypes.c_ulong, ctypes.POINTER(_Attrs)]


def _bgrx(rgb):
    out = bytearray(len(rgb) // 3 * 4)
    out[0::4], out[1::4], out[2::4] = rgb[2::3], rgb[1::3], rgb[0::3]
    return bytes(out)


class Skarm:
    def __init__(self, display):
        self.dpy = _X.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"kunde inte öppna {display}")
        self.scr = _X.XDefaultScreen(self.dpy)
        self.root = _X.XRootWindow(self.dpy, self.scr)
        self.gc = _X.XDefaultGC(self.dpy, self.scr)
        self.bredd = _X.XDisplayWidth(self.dpy, self.scr)
        self.hojd = _X.XDisplayHeight(self.dpy, self.scr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.dpy:
            _X.XCloseDisplay(self.dpy)
            self.dpy = None

    def fyll(self, x, y, w, h, rgb):
        r, g, b = rgb
        _X.XSetForeground(self.dpy, self.gc, (r << 16) | (g << 8) | b)
        _X.XFillRectangle(self.dpy, self.root, self.gc, x, y, w, h)
        _X.XSync(self.dpy, 0)

    def bakgrundsbild(self, rgb):
        """Sets a wallpaper the way wallpaper setters do: a pixmap of one
        colour as the root's background, named in _XROOTPMAP_ID and
        ESETROOT_PMAP_ID, kept by the server after this connection closes."""
        r, g, b = rgb
        pm = _X.XCreatePixmap(self.dpy, self.root, 64, 64, 24)
        gc = _X.XCreateGC(self.dpy, pm, 0, None)
        _X.XSetForeground(self.dpy, gc, (r << 16) | (g << 8) | b)
        _X.XFillRectangle(self.dpy, pm, gc, 0, 0, 64, 64)
        _X.XFreeGC(self.dpy, gc)
        value = ctypes.c_ulong(pm)
        for namn in (b"_XROOTPMAP_ID", b"ESETROOT_PMAP_ID"):
            atom = _X.XInternAtom(self.dpy, namn, 0)
            _X.XChangeProperty(self.dpy, self.root, atom, 20, 32, 0, ctypes.byref(value), 1)  # XA_PIXMAP
        _X.XSetWindowBackgroundPixmap(self.dpy, self.root, pm)
        _X.XClearWindow(self.dpy, self.root)
        _X.XSetCloseDownMode(self.dpy, 1)  # RetainPermanent
        _X.XSync(self.dpy, 0)

    def lagg(self, x, y, w, h, rgb):
        """RGB bytes of w×h at (x, y)."""
        data = ctypes.create_string_buffer(_bgrx(rgb), w * h * 4)
        img = _X.XCreateImage(self.dpy, _X.XDefaultVisual(self.dpy, self.scr), 24, _ZPIXMAP, 0,
                              ctypes.cast(data, ctypes.c_char_p), w, h, 32, 0)
        _X.XPutImage(self.dpy, self.root, self.gc, img, 0, 0, x, y, w, h)
        _X.XSync(self.dpy, 0)
        ctypes.cast(img, ctypes.POINTER(_XImage)).contents.data = None  # the buffer is ours
        _X.XDestroyImage(img)

    def las(self, ruta=None):
        """The screen, or the rectangle `ruta` (x, y, w, h) of it, as RGB bytes, rows top to bottom."""
        x, y, w, h = ruta or (0, 0, self.bredd, self.hojd)
        img = _X.XGetImage(self.dpy, self.root, x, y, w, h, _ALL_PLANES, _ZPIXMAP)
        if not img:
            raise RuntimeError("XGetImage misslyckades")
        try:
            im = ctypes.cast(img, ctypes.POINTER(_XImage)).contents
            if im.bits_per_pixel != 32:
                raise RuntimeError(f"{im.bits_per_pixel} bitar per bildpunkt stöds inte")
            rad = w * 4
            raw = ctypes.string_at(im.data, im.bytes_per_line * h)
            if im.bytes_per_line != rad:
                raw = b"".join(raw[j * im.bytes_per_line:j * im.bytes_per_line + rad] for j in range(h))
        finally:
            _X.XDestroyImage(img)
        rgb = bytearray(w * h * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = raw[2::4], raw[1::4], raw[0::4]
        return bytes(rgb)

    def pekare(self, x, y):
        _X.XWarpPointer(self.dpy, 0, self.root, 0, 0, 0, 0, x, y)
        _X.XSync(self.dpy, 0)


class Ritning(Skarm):
    """Draws in an override-redirect window over the whole screen instead of
    on the root window, where the guest's wallpaper hiding would paint over
    it; lives until close()."""

    def __init__(self, display):
        super().__init__(display)
        attrs = _Attrs()
        attrs.override_redirect = 1
        attrs.background_pixel = 0
        # CWBackPixel | CWOverrideRedirect
        self.root = _X.XCreateWindow(self.dpy, self.root, 0, 0, self.bredd, self.hojd, 0, 0, 1, None,
                                     (1 << 1) | (1 << 9), ctypes.byref(attrs))
        _X.XMapRaised(self.dpy, self.root)
        self.gc = _X.XCreateGC(self.dpy, self.root, 0, None)
        _X.XSync(self.dpy, 0)

    def monster(self, forskjut=0):
        """Colour bars with a light panel of dark lines on them, like text on a page."""
        farger = [(235, 235, 235), (230, 200, 20), (20, 190, 200), (30, 180, 40),
                  (200, 40, 190), (210, 40, 30), (30, 40, 200), (20, 20, 20)]
        bredd = self.bredd // len(farger)
        for i, f in enumerate(farger):
            self.fyll(i * bredd, 0, bredd + (self.bredd if i == len(farger) - 1 else 0), self.hojd, f)
        px, py, pw, ph = 100 + forskjut, 120, 600, 400
        self.fyll(px, py, pw, ph, (250, 250, 245))
        for rad in range(12):
            self.fyll(px + 30, py + 30 + rad * 30, 200 + (rad * 37) % 300, 8, (40, 40, 60))


def fanga(display):
    """(bredd, hojd, rgb) of the screen of `display` now, windows included."""
    with Skarm(display) as s:
        return s.bredd, s.hojd, s.las()


# ---------------------------------------------------------------- known content

def monster(bredd, hojd):
    """A screen of known content: flat panels of a few colours (as windows
    and text have), a thin-line grid, and a colour gradient that needs the
    lossy path."""
    rgb = bytearray(bredd * hojd * 3)
    for y in range(hojd):
        rad = bytearray(bredd * 3)
        for x in range(0, bredd):
            if y < hojd // 2:
                # panels of 160×100 in four colours, with a one-pixel grid
                farg = [(240, 240, 240), (30, 90, 200), (250, 200, 40), (20, 20, 20)][(x // 160 + y // 100) % 4]
                if x % 32 == 0 or y % 32 == 0:
                    farg = (200, 30, 30)
            else:
                farg = ((x * 255) // bredd, ((y - hojd // 2) * 255) // (hojd - hojd // 2),
                        int(127 + 120 * math.sin(x / 40.0)))
            rad[x * 3:x * 3 + 3] = bytes(farg)
        rgb[y * bredd * 3:(y + 1) * bredd * 3] = rad
    return bytes(rgb)


def psnr(a, b):
    """Peak signal-to-noise ratio of two equal-sized RGB pictures, in dB
    (infinite when they are the same)."""
    if len(a) != len(b):
        raise ValueError(f"olika storlek: {len(a)} och {len(b)} byte")
    fel = sum((x - y) * (x - y) for x, y in zip(a, b))
    if fel == 0:
        return math.inf
    return 10 * math.log10(255 * 255 * len(a) / fel)


def las_png(sokvag):
    """(bredd, hojd, rgb) of an 8-bit RGB PNG without interlace, as the
    console writes them (filter 0 on every row)."""
    data = open(sokvag, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, bredd, hojd = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            bredd, hojd, djup, typ = struct.unpack(">IIBB", body[:10])
            assert (djup, typ) == (8, 2), "bara 8-bitars RGB"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = bredd * 3
    rader = []
    for j in range(hojd):
        rad = raw[j * (stride + 1):(j + 1) * (stride + 1)]
        assert rad[0] == 0, "bara filter 0"
        rader.append(rad[1:])
    return bredd, hojd, b"".join(rader)
