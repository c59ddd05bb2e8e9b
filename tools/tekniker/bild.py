"""The latest picture of the guest's screen that the console has decoded.

Either receiving path (the video track or the tile frames) hands its
decoded picture here; the step "bild <fil.png>" writes it as a PNG. The
video path calls from a GStreamer thread, hence the lock.
"""
import struct
import threading
import zlib


def png(width, height, rgb):
    """An 8-bit RGB PNG of `rgb` (rows top to bottom, 3 bytes a pixel)."""
    stride = width * 3
    if len(rgb) != stride * height:
        raise ValueError(f"{len(rgb)} byte passar inte {width}×{height}")
    raw = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


class SenasteBild:
    def __init__(self, vack=lambda: None):
        self._vack = vack  # called after each new picture, from the caller's thread
        self._lock = threading.Lock()
        self._bild = None  # (bredd, hojd, rgb, kalla)
        self.antal = 0     # pictures handed in so far

    def satt(self, bredd, hojd, rgb, kalla):
        with self._lock:
            self._bild = (bredd, hojd, bytes(rgb), kalla)
            self.antal += 1
        self._vack()

    def finns(self):
        with self._lock:
            return self._bild is not None

    def pixel(self, x, y):
        """((r, g, b), kalla) at (x, y) of the latest picture; black outside it."""
        with self._lock:
            bild = self._bild
        if bild is None:
            return (0, 0, 0), None
        bredd, hojd, rgb, kalla = bild
        if not (0 <= x < bredd and 0 <= y < hojd):
            return (0, 0, 0), kalla
        i = (y * bredd + x) * 3
        return tuple(rgb[i:i + 3]), kalla

    def spara_png(self, sokvag):
        with self._lock:
            bild = self._bild
        if bild is None:
            raise ValueError("ingen bild har tagits emot")
        bredd, hojd, rgb, kalla = bild
        with open(sokvag, "wb") as f:
            f.write(png(bredd, hojd, rgb))
        return {"fil": sokvag, "bredd": bredd, "hojd": hojd, "kalla": kalla}
