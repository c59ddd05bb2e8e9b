"""The presented stream's answers to the guest's RTCP: which packets are sent
again, which are too old for SRTP to protect again, which were never sent."""
import os
import struct
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import presentation  # noqa: E402
from presentation import Gst  # noqa: E402

US = 0x44444444
N = presentation.HISTORIK


def rtp(seq, ssrc=US):
    return struct.pack("!BBHII", 0x80, 96, seq & 0xFFFF, 0, ssrc) + bytes([seq & 0xFF])


def history(*numbers):
    """Each number sent; one in a tuple slipped in by another (rtpflod.py)."""
    h = presentation.Historik()
    for seq in numbers:
        if isinstance(seq, tuple):
            presentation.INSKJUTNA.add(rtp(*seq))
        h.lagg(rtp(*seq) if isinstance(seq, tuple) else rtp(seq))
    return h


HISTORY_CASES = [
    ("the newest", range(N + 72), N + 71, rtp(N + 71)),
    ("the oldest SRTP protects again", range(N + 72), 72, rtp(72)),
    ("one older: sent, too old", range(N + 72), 71, "for_gamla"),
    ("ahead of the stream: never sent", range(N + 72), N + 100, "okanda"),
    ("over the wrap", range(65500, 65600), 65535, rtp(65535)),
    ("after the wrap", range(65500, 65600), 63, rtp(63)),
    ("a number a jump skipped was never sent", range(0, 5 * N, N), N // 2, "okanda"),
    ("a jump leaves the packet before it behind the window", range(0, 5 * N, N), 3 * N, "for_gamla"),
    ("a packet sent again is not kept as the newest", [1, 2, 3, 1], 3, rtp(3)),
    ("another stream's packet is not ours", [1, 2], 2, rtp(2)),
    ("one slipped in far ahead leaves the stream's own kept", [1, 2, (4002,), 3], 3, rtp(3)),
    ("one slipped in is not the sender's to send again", [1, (2,), 3], 2, "okanda"),
]


@pytest.mark.parametrize("_name, sent, seq, expected", HISTORY_CASES, ids=[c[0] for c in HISTORY_CASES])
def test_history(_name, sent, seq, expected):
    h = history(*sent)
    h.lagg(rtp(seq, ssrc=US + 1))
    assert h.hitta(seq) == expected


class Keyframes:
    def __init__(self):
        self.asked = 0

    def begar(self):
        self.asked += 1


def answering(*sent):
    Gst.init(None)
    seen = []
    a = presentation.Aterkoppling(Gst.Pipeline(), Keyframes(), lambda **f: seen.append(f))
    for seq in sent:
        a.historik.lagg(rtp(seq))
    return a, seen


def test_a_nack_is_answered_with_the_packets_still_kept_and_a_keyframe_for_one_too_old():
    a, _ = answering(*range(N + 200))
    again, keyframe = a.ta(1.0, ("NACK", US, [N + 199, N + 150, 100, N + 300]))
    assert (again, keyframe) == ([rtp(N + 199), rtp(N + 150)], True)
    assert a.rakning == {"nack_paket": 1, "begarda": 4, "omskickade": 0, "for_gamla": 1, "okanda": 1}


def test_a_packet_is_sent_again_once_for_requests_that_come_together():
    a, _ = answering(*range(10))
    assert a.ta(1.0, ("NACK", US, [5]))[0] == [rtp(5)]
    assert a.ta(1.001, ("NACK", US, [5]))[0] == []
    assert a.ta(1.05, ("NACK", US, [5]))[0] == [rtp(5)]


def test_keyframe_requests_about_the_presented_stream_are_answered_and_told():
    a, seen = answering(1)
    assert a.ta(2.0, ("PLI", US, [])) == ([], True)
    assert a.ta(3.0, ("FIR", US, [])) == ([], True)
    assert a.ta(4.0, ("PLI", US + 1, [])) == ([], False)
    assert a.ta(5.0, ("NACK", US + 1, [1])) == ([], False)
    assert seen == [{"h": "presentation-begaran", "typ": "PLI", "t": 2.0},
                    {"h": "presentation-begaran", "typ": "FIR", "t": 3.0}]


class Encoder:
    """An encoder's two ends as Nyckelbilder uses them: its output's probe,
    and the keyframe events sent to it."""

    def __init__(self):
        self.events = 0
        self.probe = None

    def get_static_pad(self, _name):
        return self

    def add_probe(self, _kind, probe):
        self.probe = probe

    def send_event(self, _event):
        self.events += 1

    def out(self, keyframe):
        buf = Gst.Buffer.new()
        if not keyframe:
            buf.set_flags(Gst.BufferFlags.DELTA_UNIT)
        info = type("Info", (), {"get_buffer": lambda _self: buf})()
        return self.probe(None, info)


# Steps: ("ask", seconds on the clock) or ("out", keyframe?); then the events
# the encoder was sent and each keyframe's printed cause.
KEYFRAME_CASES = [
    ("two requests before the keyframe leaves make one",
     [("ask", 1.0), ("ask", 1.04), ("out", True), ("out", False)], 1, ["begard"]),
    ("a request after it leaves makes another",
     [("ask", 1.0), ("out", True), ("ask", 1.04), ("out", True)], 2, ["begard", "begard"]),
    ("one never answered is sent again in time",
     [("ask", 1.0), ("ask", 1.0 + presentation.VANTAD_NYCKELBILD_S), ("out", True)], 2, ["begard"]),
    ("unasked the encoder's own",
     [("out", True), ("ask", 2.0), ("out", False), ("out", True)], 1, ["egen", "begard"]),
]


@pytest.mark.parametrize("_name, steps, events, causes", KEYFRAME_CASES, ids=[c[0] for c in KEYFRAME_CASES])
def test_keyframes_asked_for(monkeypatch, _name, steps, events, causes):
    Gst.init(None)
    encoder, printed = Encoder(), []
    keyframes = presentation.Nyckelbilder(encoder, False, lambda **f: printed.append(f["orsak"]))
    for kind, value in steps:
        if kind == "ask":
            monkeypatch.setattr(presentation.time, "monotonic", lambda: value)
            keyframes.begar()
        else:
            encoder.out(value)
    assert (encoder.events, printed) == (events, causes)
