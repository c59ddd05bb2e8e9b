"""The guest's screen as tile frames on "ravlon.video", and its pointer.

Reads each `TileFrame` with the console's own reader (kodning.Lasare),
decodes its WebP tiles through libwebp (ctypes: the console has no other
image library), paints them into a canvas of the picture's size and hands
the canvas to the latest-picture holder after every frame, so that a change
shows as soon as its tile has come. Frames that do not fit the picture
(a tile outside it, a tile of another size than its WebP image, a size
beyond 8192) are reported and dropped, never painted half.

Cursor messages (GuestMessage 3) are read here too: position, shape size
and hot spot, or hidden.
"""
import ctypes
import ctypes.util

import kodning

KAKEL_MAX = 128        # a tile is at most this many pixels each way
BILD_MAX = 8192        # a picture is at most this many pixels each way
KODNING = ["WebpLossless", "WebpLossy", "H264", "Vp9"]


class Kakelfel(Exception):
    pass


# ---------------------------------------------------------------- libwebp

_webp = None


def _libwebp():
    global _webp
    if _webp is None:
        name = ctypes.util.find_library("webp") or "libwebp.so.7"
        lib = ctypes.CDLL(name)
        lib.WebPGetInfo.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        lib.WebPGetInfo.restype = ctypes.c_int
        lib.WebPDecodeRGBInto.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                          ctypes.c_size_t, ctypes.c_int]
        lib.WebPDecodeRGBInto.restype = ctypes.c_void_p
        _webp = lib
    return _webp


def webp_rgb(data, w, h):
    """The WebP image `data` as w×h RGB bytes; Kakelfel when it is not one
    or not of that size."""
    lib = _libwebp()
    bw, bh = ctypes.c_int(), ctypes.c_int()
    if not lib.WebPGetInfo(data, len(data), ctypes.byref(bw), ctypes.byref(bh)):
        raise Kakelfel("inte en WebP-bild")
    if (bw.value, bh.value) != (w, h):
        raise Kakelfel(f"WebP-bilden är {bw.value}×{bh.value}, kaklet {w}×{h}")
    out = ctypes.create_string_buffer(w * h * 3)
    if not lib.WebPDecodeRGBInto(data, len(data), out, len(out), w * 3):
        raise Kakelfel("WebP-avkodningen misslyckades")
    return out.raw


# ---------------------------------------------------------------- reading

def las_ruta(data):
    """One TileFrame as a dict; kodning.Avkodningsfel when it does not read."""
    r = kodning.Lasare(data)
    ruta = {"monitor": r.varint(32), "seq": r.varint(64), "time": r.varint(64), "full": r.boolean(),
            "width": r.varint(32), "height": r.varint(32)}
    n = r.varint(64)
    if n > len(data):  # every tile takes bytes; a larger count is a lie
        raise kodning.Avkodningsfel("orimligt antal kakel")
    kakel = []
    for _ in range(n):
        x, y, w, h = r.varint(32), r.varint(32), r.varint(32), r.varint(32)
        enc = r.varint(32)
        if enc >= len(KODNING):
            raise kodning.Avkodningsfel("okänd kakelkodning")
        kakel.append({"x": x, "y": y, "w": w, "h": h, "encoding": KODNING[enc], "data": r.raw(r.varint(64))})
    ruta["tiles"] = kakel
    return ruta


def las_pekare(data):
    """A GuestMessage Cursor (variant 3) as the console's line fields."""
    r = kodning.Lasare(data)
    if r.varint(32) != 3:
        raise kodning.Avkodningsfel("inte ett pekarmeddelande")
    v = r.varint(32)
    if v == 0:
        return {"typ": "Cursor", "pekare": "Moved", "x": r.f32(), "y": r.f32()}
    if v == 1:
        w, h, hx, hy = r.varint(32), r.varint(32), r.varint(32), r.varint(32)
        rgba = r.raw(r.varint(64))
        return {"typ": "Cursor", "pekare": "Shape", "width": w, "height": h, "hotspot_x": hx, "hotspot_y": hy,
                "byte": len(rgba), "hel": len(rgba) == w * h * 4}
    if v == 2:
        return {"typ": "Cursor", "pekare": "Hidden"}
    raise kodning.Avkodningsfel("okänd pekaruppdatering")


# ---------------------------------------------------------------- the picture

class Skarm:
    """The canvas of the guest's screen, painted from tile frames."""

    def __init__(self, bild):
        self.bild = bild
        self.geometri = None  # (monitor, width, height) of the canvas
        self.canvas = None
        self.senaste_seq = 0

    def ta_emot(self, data):
        """One message of "ravlon.video": its summary line's fields."""
        try:
            ruta = las_ruta(data)
        except kodning.Avkodningsfel as e:
            return {"typ": "obegripligt", "fel": str(e), "byte": len(data)}
        rad = {"typ": "TileFrame", "seq": ruta["seq"], "full": ruta["full"], "kakel": len(ruta["tiles"]),
               "byte": len(data)}
        if self.senaste_seq and ruta["seq"] != self.senaste_seq + 1:
            rad["lucka"] = ruta["seq"] - self.senaste_seq - 1
        self.senaste_seq = ruta["seq"]
        try:
            self._mala(ruta)
        except Kakelfel as e:
            rad["fel"] = str(e)
        return rad

    def _mala(self, ruta):
        width, height = ruta["width"], ruta["height"]
        if not (0 < width <= BILD_MAX and 0 < height <= BILD_MAX):
            raise Kakelfel(f"orimlig bildstorlek {width}×{height}")
        # Decode and check every tile before painting any: a bad frame leaves
        # the canvas as it was.
        malade = []
        for t in ruta["tiles"]:
            x, y, w, h = t["x"], t["y"], t["w"], t["h"]
            if not (0 < w <= KAKEL_MAX and 0 < h <= KAKEL_MAX) or x + w > width or y + h > height:
                raise Kakelfel(f"kaklet {w}×{h} vid ({x},{y}) ligger utanför bilden {width}×{height}")
            if t["encoding"] not in ("WebpLossless", "WebpLossy"):
                raise Kakelfel(f"kakelkodningen {t['encoding']} tas inte emot")
            malade.append((x, y, w, h, webp_rgb(t["data"], w, h)))
        geometri = (ruta["monitor"], width, height)
        if geometri != self.geometri:
            self.geometri = geometri
            self.canvas = bytearray(width * height * 3)
        stride = width * 3
        for x, y, w, h, rgb in malade:
            rad = w * 3
            for j in range(h):
                start = (y + j) * stride + x * 3
                self.canvas[start:start + rad] = rgb[j * rad:(j + 1) * rad]
        self.bild.satt(width, height, self.canvas, "kakel")
