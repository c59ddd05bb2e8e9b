"""The console's RTCP in the form a browser sends it.

A compound RTCP packet starts with a report (RFC 3550 §6.1), and a browser's
report tells about the stream it receives before any NACK, PLI or FIR about
that stream. GStreamer's RTP session sends its early feedback (what it wants
out at once) after a receiver report without report blocks. So the packets
the session sends are watched: a full report's blocks are kept, and a packet
of feedback whose report has none gets them, their delay since the last
sender report (DLSR) brought up to date. The rest goes out as it was made.

Printed (`ut`, from GStreamer's threads):
  {"h": "rtcp-rapport", "t"}        the first full report, once
  {"h": "rtcp-begaran", "typ": "PLI"|"FIR", "paket": ["RR", "SDES", "PLI"],
   "rapport": bool, "t"}            each keyframe request as it leaves;
                                    rapport: the packet starts with a report
                                    about the stream the request is for
"""
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

SR, RR, RTPFB, PSFB = 200, 201, 205, 206
TRANSPORT_FEEDBACK = 15
NAMES = {200: "SR", 201: "RR", 202: "SDES", 203: "BYE", 204: "APP"}
FEEDBACK = {(RTPFB, 1): "NACK", (PSFB, 1): "PLI", (PSFB, 4): "FIR"}
# Where a report's blocks start: after its header and sender's SSRC, and a
# sender report's sender info.
BLOCKS_AT = {SR: 28, RR: 8}


def every_element(pipe, handler):
    """Calls handler(bin, sub, element) for each element the pipeline holds,
    at any depth, now and as they are added."""
    pipe.connect("deep-element-added", handler)
    elements = pipe.iterate_recurse()
    while True:
        result, element = elements.next()
        if result != Gst.IteratorResult.OK:
            break
        handler(pipe, None, element)


def made_by(pipe, factory):
    """The elements the pipeline holds, at any depth, made by `factory`."""
    elements = pipe.iterate_recurse()
    while True:
        result, element = elements.next()
        if result != Gst.IteratorResult.OK:
            return
        made = element.get_factory()
        if made is not None and made.get_name() == factory:
            yield element


def first_pad(pipe, factory, pad_of):
    """The first pad that pad_of(element) gives for an element the pipeline
    holds, at any depth, made by `factory`; None when none gives one."""
    return next((pad for pad in map(pad_of, made_by(pipe, factory)) if pad is not None), None)


def on_rtcp_output(session, probe):
    """Puts a buffer probe on each RTCP output an rtpsession element has or gets."""

    def pad_added(_element, pad):
        if pad.get_name().startswith("send_rtcp_src"):
            pad.add_probe(Gst.PadProbeType.BUFFER, probe)

    session.connect("pad-added", pad_added)
    for pad in session.srcpads:
        pad_added(session, pad)
BLOCK = 24


def packets(data):
    """The packets of a compound RTCP packet, as (offset, length in bytes)."""
    out, i = [], 0
    while i + 4 <= len(data) and data[i] >> 6 == 2:
        n = 4 * (int.from_bytes(data[i + 2:i + 4], "big") + 1)
        if i + n > len(data):
            break
        out.append((i, n))
        i += n
    return out


def body(data, offset, n):
    """The part of one packet after its header and two SSRCs, its padding
    (RFC 3550 §6.4.1: the last byte counts it) left off; None when the packet
    is too short for its header or its padding."""
    slut = offset + n
    if data[offset] & 0x20:
        slut -= data[slut - 1]
    if slut < offset + 12:
        return None
    return data[offset + 12:slut]


def feedback(data):
    """Every keyframe request and every NACK of a compound RTCP packet, each
    packet and each item of it read: (kind, SSRC, sequence numbers), kind
    "NACK" with the numbers its items name (RFC 4585 §6.2.1: each item a
    packet ID and a bitmask of the 16 after it), "PLI" with none, "FIR" once
    for each entry (RFC 5104 §4.3.1) with none. The SSRC is the stream asked
    about: the media source's, a FIR entry's own."""
    out = []
    for at, n in packets(data):
        kind = FEEDBACK.get((data[at + 1], data[at] & 0x1F))
        fci = body(data, at, n) if kind else None
        if fci is None:
            continue
        media = int.from_bytes(data[at + 8:at + 12], "big")
        if kind == "PLI":
            out.append(("PLI", media, []))
        elif kind == "FIR":
            out += [("FIR", int.from_bytes(fci[k:k + 4], "big"), []) for k in range(0, len(fci) - 7, 8)]
        else:
            numbers = []
            for k in range(0, len(fci) - 3, 4):
                pid, blp = int.from_bytes(fci[k:k + 2], "big"), int.from_bytes(fci[k + 2:k + 4], "big")
                numbers += [pid] + [(pid + 1 + b) & 0xFFFF for b in range(16) if blp >> b & 1]
            out.append(("NACK", media, numbers))
    return out


def name(data, offset):
    pt = data[offset + 1]
    return FEEDBACK.get((pt, data[offset] & 0x1F), NAMES.get(pt, str(pt)))


def report_blocks(data):
    """The report blocks of the packet's first part, if that is a report."""
    if len(data) < 8 or data[1] not in BLOCKS_AT:
        return []
    start = BLOCKS_AT[data[1]]
    return [data[start + BLOCK * k:start + BLOCK * (k + 1)] for k in range(data[0] & 0x1F)]


def asked_about(data, offset):
    """The SSRC a PLI or FIR asks a keyframe of: the PLI's media source, the
    FIR's first entry."""
    at = offset + (8 if name(data, offset) == "PLI" else 12)
    return data[at:at + 4]


def with_blocks(data, blocks):
    """`data` with `blocks` in its first report, which has none."""
    pt, start = data[1], BLOCKS_AT[data[1]]
    added = b"".join(blocks)
    words = int.from_bytes(data[2:4], "big") + len(added) // 4
    head = bytes([(data[0] & 0xE0) | len(blocks), pt]) + words.to_bytes(2, "big")
    return head + data[4:start] + added + data[start:]


def aged(block, seconds):
    """A report block `seconds` later: its DLSR grown, when it has a sender
    report to refer to."""
    lsr = int.from_bytes(block[16:20], "big")
    if not lsr:
        return block
    dlsr = min(int.from_bytes(block[20:24], "big") + int(seconds * 65536), 0xFFFFFFFF)
    return block[:20] + dlsr.to_bytes(4, "big")


class Rapporter:
    """Watches one RTP session's outgoing RTCP (see the module's text)."""

    def __init__(self, ut):
        self.ut = ut
        self.sessions = set()
        self.last = None  # (monotonic time, the blocks) of the last full report

    def attach(self, session):
        """Starts watching an rtpsession element's RTCP output."""
        if session in self.sessions:
            return
        self.sessions.add(session)
        on_rtcp_output(session, self._probe)

    def fill(self, data, now):
        """The packet as a browser would send it, or None to send it as it is.
        Keeps a full report's blocks."""
        blocks = report_blocks(data)
        if blocks:
            if self.last is None:
                self.ut(h="rtcp-rapport", t=now)
            self.last = (now, blocks)
            return None
        if self.last is None or data[1] not in BLOCKS_AT:
            return None
        if not any(name(data, at) in FEEDBACK.values() for at, _ in packets(data)):
            return None
        then, kept = self.last
        return with_blocks(data, [aged(b, now - then) for b in kept])

    def _probe(self, pad, info):
        buf = info.get_buffer()
        ok, karta = buf.map(Gst.MapFlags.READ)
        if not ok:
            return Gst.PadProbeReturn.OK
        try:
            data = bytes(karta.data)
        finally:
            buf.unmap(karta)
        now = time.monotonic()
        filled = self.fill(data, now)
        if filled is not None:
            # A probe cannot change a buffer it does not own: the filled one
            # goes in its place, and through this probe again.
            ny = Gst.Buffer.new_wrapped(filled)
            ny.pts, ny.dts = buf.pts, buf.dts
            pad.push(ny)
            return Gst.PadProbeReturn.DROP
        self._tell(data, now)
        return Gst.PadProbeReturn.OK

    def _tell(self, data, now):
        parts = packets(data)
        names = [name(data, at) for at, _ in parts]
        reported = {b[:4] for b in report_blocks(data)}
        for (at, _), typ in zip(parts, names):
            if typ in ("PLI", "FIR"):
                self.ut(h="rtcp-begaran", typ=typ, paket=names, rapport=asked_about(data, at) in reported, t=now)


def empty_report(ssrc):
    """A receiver report without blocks, alone: what a browser sends when it
    has received nothing to report on."""
    return bytes([0x80, RR, 0, 1]) + ssrc.to_bytes(4, "big")


def padded_transport_feedback(sender, media, seq):
    """Transport-wide feedback for one packet, `seq`, received, as a browser
    sends it alone: padded to a word, with the padding bit set."""
    fci = (seq & 0xFFFF).to_bytes(2, "big") + (1).to_bytes(2, "big") + bytes(3) + bytes([seq & 0xFF])
    # One run-length chunk (a run of 1, "received, small delta"), its delta.
    fci += (0x2001).to_bytes(2, "big") + bytes([4])
    body = sender.to_bytes(4, "big") + media.to_bytes(4, "big") + fci
    padding = -(len(body) + 4) % 4 or 4
    body += bytes(padding - 1) + bytes([padding])
    return bytes([0xA0 | TRANSPORT_FEEDBACK, RTPFB]) + (len(body) // 4).to_bytes(2, "big") + body
