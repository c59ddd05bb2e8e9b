"""The console's RTCP filling against packets written by hand from RFC 3550
and RFC 4585."""
import os
import struct
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtcp  # noqa: E402

US, GUEST = 0x11111111, 0x22222222


def part(pt, count, body):
    return struct.pack("!BBH", 0x80 | count, pt, len(body) // 4) + body


def block(ssrc, lsr, dlsr):
    return struct.pack("!IIIIII", ssrc, 0x01000002, 4000, 7, lsr, dlsr)


def rr(*blocks):
    return part(201, len(blocks), struct.pack("!I", US) + b"".join(blocks))


def sr(*blocks):
    return part(200, len(blocks), struct.pack("!I", US) + bytes(20) + b"".join(blocks))


SDES = part(202, 1, struct.pack("!I", US) + b"\x01\x03abc" + b"\x00" * 3)
PLI = part(206, 1, struct.pack("!II", US, GUEST))
FIR = part(206, 4, struct.pack("!IIII", US, 0, GUEST, 0x05000000))
NACK = part(205, 1, struct.pack("!III", US, GUEST, 0x00640001))
TWCC = part(205, 15, struct.pack("!III", US, GUEST, 0))
FULL = rr(block(GUEST, 0xAAAA0000, 0x00010000))
# Half a second later, as the kept block looks then: DLSR grown by 0.5 s.
AGED = block(GUEST, 0xAAAA0000, 0x00018000)

CASES = [
    ("a PLI after an empty report gets the kept block", [FULL], rr() + SDES + PLI, rr(AGED) + SDES + PLI),
    ("a FIR likewise", [FULL], rr() + SDES + FIR, rr(AGED) + SDES + FIR),
    ("a NACK likewise", [FULL], rr() + SDES + NACK, rr(AGED) + SDES + NACK),
    ("a sender report's blocks go after its sender info", [FULL], sr() + SDES + PLI, sr(AGED) + SDES + PLI),
    ("a block without a sender report to refer to keeps its DLSR", [rr(block(GUEST, 0, 0))],
     rr() + SDES + PLI, rr(block(GUEST, 0, 0)) + SDES + PLI),
    ("before any full report a request goes as it is", [], rr() + SDES + PLI, None),
    ("a report without feedback goes as it is", [FULL], rr() + SDES, None),
    ("a full report goes as it is", [FULL], rr(block(GUEST, 1, 2)) + SDES + PLI, None),
    ("transport-wide feedback on its own goes as it is", [FULL], TWCC, None),
]


@pytest.mark.parametrize("_name, before, sent, expected", CASES, ids=[c[0] for c in CASES])
def test_fill(_name, before, sent, expected):
    seen = []
    reports = rtcp.Rapporter(lambda **f: seen.append(f))
    for earlier in before:
        assert reports.fill(earlier, 100.0) is None
    assert reports.fill(sent, 100.5) == expected
    assert [f["h"] for f in seen] == ["rtcp-rapport"] * bool(before)


def test_a_request_tells_whether_its_stream_was_reported_first():
    seen = []
    reports = rtcp.Rapporter(lambda **f: seen.append(f))
    reports._tell(rr(AGED) + SDES + PLI, 1.0)
    reports._tell(rr(block(0x33333333, 0, 0)) + FIR, 2.0)
    assert seen == [
        {"h": "rtcp-begaran", "typ": "PLI", "paket": ["RR", "SDES", "PLI"], "rapport": True, "t": 1.0},
        {"h": "rtcp-begaran", "typ": "FIR", "paket": ["RR", "FIR"], "rapport": False, "t": 2.0},
    ]


def padded(packet, n):
    """`packet` with `n` bytes of padding, its padding bit set and its length grown."""
    words = struct.unpack("!H", packet[2:4])[0] + n // 4
    return bytes([packet[0] | 0x20, packet[1]]) + struct.pack("!H", words) + packet[4:] + bytes(n - 1) + bytes([n])


TWO_ITEMS = part(205, 1, struct.pack("!IIII", US, GUEST, 0x00640005, 0xFFFF8000))
TWO_ENTRIES = part(206, 4, struct.pack("!IIIIII", US, 0, GUEST, 0x05000000, 0x33333333, 0x06000000))

FEEDBACK_CASES = [
    ("each item of a NACK, its bitmask read", rr(AGED) + SDES + TWO_ITEMS,
     [("NACK", GUEST, [100, 101, 103, 0xFFFF, 15])]),
    ("every packet of a compound", rr() + NACK + PLI + FIR,
     [("NACK", GUEST, [100, 101]), ("PLI", GUEST, []), ("FIR", GUEST, [])]),
    ("each entry of a FIR names its own stream", rr() + TWO_ENTRIES,
     [("FIR", GUEST, []), ("FIR", 0x33333333, [])]),
    ("a NACK's padding is no item", rr() + padded(NACK, 4), [("NACK", GUEST, [100, 101])]),
    ("a PLI alone, padded", padded(PLI, 8), [("PLI", GUEST, [])]),
    ("reports, descriptions and transport-wide feedback ask for nothing", rr(AGED) + SDES + TWCC, []),
    ("a packet cut short ends the reading", rr() + PLI + NACK[:-2], [("PLI", GUEST, [])]),
]


@pytest.mark.parametrize("_name, data, expected", FEEDBACK_CASES, ids=[c[0] for c in FEEDBACK_CASES])
def test_feedback(_name, data, expected):
    assert rtcp.feedback(data) == expected
