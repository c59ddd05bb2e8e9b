"""The console's tile and pointer reading against frames written by hand from
the message table, with WebP tiles made by libwebp's own encoder."""
import ctypes
import os
import struct
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kakel  # noqa: E402
import kodning  # noqa: E402
from kodning import boolean, varint  # noqa: E402


def webp(w, h, rgb):
    lib = kakel._libwebp()
    lib.WebPEncodeLosslessRGB.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_void_p)]
    lib.WebPEncodeLosslessRGB.restype = ctypes.c_size_t
    lib.WebPFree.argtypes = [ctypes.c_void_p]
    out = ctypes.c_void_p()
    n = lib.WebPEncodeLosslessRGB(rgb, w, h, w * 3, ctypes.byref(out))
    data = ctypes.string_at(out, n)
    lib.WebPFree(out)
    return data


def tile(x, y, w, h, colour, encoding=0, size=None):
    ew, eh = size or (w, h)
    data = webp(ew, eh, bytes(colour) * (ew * eh))
    return varint(x) + varint(y) + varint(w) + varint(h) + varint(encoding) + varint(len(data)) + data


def frame(seq, width, height, tiles, full=False, monitor=0):
    return (varint(monitor) + varint(seq) + varint(1000 + seq) + boolean(full) + varint(width) + varint(height)
            + varint(len(tiles)) + b"".join(tiles))


class Holder:
    def __init__(self):
        self.pictures = []

    def satt(self, w, h, rgb, kalla):
        self.pictures.append((w, h, bytes(rgb), kalla))


def pixel(picture, x, y):
    w, _, rgb, _ = picture
    i = (y * w + x) * 3
    return tuple(rgb[i:i + 3])


RED, GREEN = (255, 0, 0), (0, 255, 0)


def test_tiles_are_painted_where_they_say_and_later_frames_paint_over():
    holder = Holder()
    screen = kakel.Skarm(holder)
    line = screen.ta_emot(frame(1, 200, 150, [tile(0, 0, 128, 128, RED), tile(128, 128, 72, 22, GREEN)], full=True))
    assert line == {"typ": "TileFrame", "seq": 1, "full": True, "kakel": 2, "byte": line["byte"]}
    first = holder.pictures[-1]
    assert first[:2] == (200, 150) and first[3] == "kakel"
    assert [pixel(first, *p) for p in [(0, 0), (127, 127), (128, 128), (199, 149), (150, 10)]] == [
        RED, RED, GREEN, GREEN, (0, 0, 0)]
    screen.ta_emot(frame(2, 200, 150, [tile(0, 0, 10, 10, GREEN)]))
    assert [pixel(holder.pictures[-1], *p) for p in [(9, 9), (10, 10), (128, 128)]] == [GREEN, RED, GREEN]


@pytest.mark.parametrize("tiles, width, height, fault", [
    ([tile(128, 0, 128, 128, RED)], 200, 150, "utanför"),           # reaches past the right edge
    ([tile(0, 100, 64, 64, RED)], 200, 150, "utanför"),             # past the bottom
    ([tile(0, 0, 129, 1, RED)], 200, 150, "utanför"),               # wider than a tile
    ([tile(0, 0, 16, 16, RED, size=(8, 8))], 200, 150, "8×8"),      # the image is not the tile's size
    ([tile(0, 0, 16, 16, RED, encoding=2)], 200, 150, "H264"),      # a coding the console does not take
    ([tile(0, 0, 8, 8, RED)], 8193, 8, "orimlig"),                  # beyond the picture limit
    ([tile(0, 0, 8, 8, GREEN), tile(300, 0, 8, 8, RED)], 200, 150, "utanför"),  # one bad tile spoils the frame
])
def test_a_frame_that_does_not_fit_is_reported_and_not_painted(tiles, width, height, fault):
    holder = Holder()
    screen = kakel.Skarm(holder)
    line = screen.ta_emot(frame(1, width, height, tiles))
    assert fault in line["fel"]
    assert holder.pictures == []


@pytest.mark.parametrize("data", [
    frame(1, 200, 150, [tile(0, 0, 8, 8, RED)])[:-3],          # cut short
    varint(0) + varint(1) + varint(1) + b"\x02",                 # a bool of 2
    frame(1, 8, 8, [])[:-1] + varint(1) + varint(0) * 4 + varint(4),  # tile coding index 4
])
def test_a_frame_that_does_not_read_is_one_line_saying_so(data):
    line = kakel.Skarm(Holder()).ta_emot(data)
    assert line["typ"] == "obegripligt" and line["byte"] == len(data)


def test_a_gap_in_the_sequence_is_told():
    screen = kakel.Skarm(Holder())
    assert "lucka" not in screen.ta_emot(frame(1, 8, 8, [tile(0, 0, 8, 8, RED)]))
    assert screen.ta_emot(frame(4, 8, 8, [tile(0, 0, 8, 8, RED)]))["lucka"] == 2


@pytest.mark.parametrize("data, want", [
    (b"\x03\x00" + struct.pack("<ff", 0.5, 0.25), {"pekare": "Moved", "x": 0.5, "y": 0.25}),
    (b"\x03\x02", {"pekare": "Hidden"}),
    (b"\x03\x01" + varint(2) + varint(3) + varint(1) + varint(0) + varint(24) + bytes(24),
     {"pekare": "Shape", "width": 2, "height": 3, "hotspot_x": 1, "hotspot_y": 0, "byte": 24, "hel": True}),
    (b"\x03\x01" + varint(2) + varint(3) + varint(1) + varint(0) + varint(4) + bytes(4),
     {"pekare": "Shape", "width": 2, "height": 3, "hotspot_x": 1, "hotspot_y": 0, "byte": 4, "hel": False}),
])
def test_pointer_messages(data, want):
    assert kakel.las_pekare(data) == {"typ": "Cursor", **want}


def test_an_unknown_pointer_update_does_not_read():
    with pytest.raises(kodning.Avkodningsfel):
        kakel.las_pekare(b"\x03\x03")
