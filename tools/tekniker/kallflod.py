"""RTCP from many sources: the step "rtcp-flod".

Small receiver reports (RFC 3550 §6.4.2, no report blocks), each from a
sender SSRC never used before (or, with "en", all from one), pushed into the
console's own RTP session where its RTCP leaves: they go through the
console's SRTP and reach the guest as any report of ours does, but from
sources the guest was never told of. Paced evenly over the given time, on
the caller's thread.

With "beskrivning" each report comes from the one source and is followed
in the same compound packet by a source description that counts a chunk but
has no room for one (length 0), and then by a packet of another type whose
count, type and length vary: a reader that takes the chunk's SSRC from the
next four bytes, whatever the length says, finds a new one in each.

With "cname" each packet is a sender report from the console's presented
stream (or, presenting nothing, from one fixed source), at that stream's
current RTP time, followed by a description of that source whose CNAME is
new in every packet: a receiver that keeps what it learns of each CNAME for
as long as the stream lasts keeps one more each time.

Prints {"h": "rtcp-flod", "paket": n, "byte": n, "kallor": n, "fel": None}
at the end: the reports sent, their bytes, the sources they came from, and
the flow result that stopped the sending early, if one did.
"""
import random
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

import rtcp  # noqa: E402

SR = 200
RR = 201
SDES = 202
CNAME = 1


def rapport(ssrc):
    """A receiver report without blocks from `ssrc`: 8 bytes."""
    return bytes([0x80, RR, 0, 1]) + ssrc.to_bytes(4, "big")


def sandarrapport(ssrc, rtptid):
    """A sender report without blocks from `ssrc`: now's NTP time and
    `rtptid`, 28 bytes."""
    ntp = int((time.time() + 2208988800) * (1 << 32))
    return (bytes([0x80, SR, 0, 6]) + ssrc.to_bytes(4, "big") + ntp.to_bytes(8, "big")
            + (rtptid & 0xFFFFFFFF).to_bytes(4, "big") + bytes(8))


def ny_cname(ssrc, n):
    """A description of `ssrc` whose one CNAME, the longest an item holds,
    names `n`."""
    namn = f"{n:08x}".encode().ljust(255, b".")
    chunk = ssrc.to_bytes(4, "big") + bytes([CNAME, len(namn)]) + namn
    chunk += bytes(4 - len(chunk) % 4)  # the end of its items, padded to a word
    return bytes([0x81, SDES]) + (len(chunk) // 4).to_bytes(2, "big") + chunk


def presenterat(pipe):
    """The presented stream's SSRC and last RTP time, or None."""
    for pay in rtcp.made_by(pipe, "rtph264pay"):
        stats = pay.get_property("stats")
        return stats.get_value("ssrc"), stats.get_value("timestamp")
    return None


def utan_plats():
    """A description counting one chunk in no room, then a packet of another
    type (203 and up) whose count, type and length are drawn anew."""
    ord_ = random.randrange(16)
    annan = bytes([0x80 | random.randrange(32), random.randrange(203, 256), 0, ord_])
    return bytes([0x81, SDES, 0, 0]) + annan + random.randbytes(4 * ord_)


def rtcp_utgang(pipe):
    """The pad where the RTP session's RTCP leaves for the network, or None."""

    def utgang(session):
        pad = session.get_static_pad("send_rtcp_src")
        return pad if pad is not None and pad.is_linked() else None

    return rtcp.first_pad(pipe, "rtpsession", utgang)


# The flood's last seconds, whose packets are counted apart: what the guest
# refused in them may not be in its log yet (it tallies every 5 s), with
# room for the way there.
SISTA_S = 8


def flod(pipe, sekunder, per_sekund, variant=""):
    """Sends the reports (on the caller's thread, which it holds that long);
    the figures, or None without an RTP session to send them in."""
    en_kalla = variant in ("en", "beskrivning", "cname")
    pad = rtcp_utgang(pipe)
    if pad is None:
        return None
    if pad.get_current_caps() is None:
        # The session has sent no RTCP of its own yet: what its first would
        # have set up before it.
        pad.push_event(Gst.Event.new_stream_start("kallflod"))
        pad.push_event(Gst.Event.new_caps(Gst.Caps.from_string("application/x-rtcp")))
        segment = Gst.Segment()
        segment.init(Gst.Format.TIME)
        pad.push_event(Gst.Event.new_segment(segment))
    fast = random.getrandbits(32)
    anvanda = set()
    skickat = {"paket": 0, "byte": 0, "fel": None}
    skickade = []
    start = time.monotonic()
    for n in range(int(sekunder * per_sekund)):
        ssrc = fast
        while not en_kalla and ssrc in anvanda:
            ssrc = random.getrandbits(32)
        anvanda.add(ssrc)
        if variant == "cname":
            ssrc, rtptid = presenterat(pipe) or (fast, n)
            anvanda = {ssrc}
            data = sandarrapport(ssrc, rtptid) + ny_cname(ssrc, n)
        else:
            data = rapport(ssrc) + (utan_plats() if variant == "beskrivning" else b"")
        flode = pad.push(Gst.Buffer.new_wrapped(data))
        if flode != Gst.FlowReturn.OK:
            skickat["fel"] = Gst.flow_get_name(flode)
            break
        skickat["paket"] += 1
        skickat["byte"] += len(data)
        skickade.append(time.monotonic())
        vila = start + (n + 1) / per_sekund - time.monotonic()
        if vila > 0:
            time.sleep(vila)
    sist = sum(1 for t in skickade if t >= time.monotonic() - SISTA_S)
    return {**skickat, "kallor": len(anvanda), "sista": sist}
