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

Packets the RTP session keeps state for, each after an empty receiver
report from the one source, as an admitted sender could send them:
  "twcc"        transport-wide feedback (RTPFB FMT 15, 48 bytes) claiming
                65,535 packets not received, from a base never used before
  "privat"      a description of the source with PRIVATE_ITEMS private
                items (type 8), each with a prefix never used before
  "twcc-stor"   one transport-wide feedback whose FCI is LARGE_TWCC_BYTES of
                zero chunks (one datagram of about 64 KB)
  "psfb15"      application feedback (PSFB FMT 15) of APP_FEEDBACK_BYTES bytes about
                `media` (the guest's video SSRC)
  "fir-stor"    a FIR of LARGE_FIR requests for `media`
  "nack-stor"   a NACK of LARGE_NACK entries about `media`, each naming 17
                packets
                (each 1,436 bytes; once rtcp.py has given the report its
                block about the guest's video, 1,460: the largest compound
                a browser's RTCP sender makes, a NACK after a burst)
And one compound in an order no browser sends:
  "remb-forst"  a bandwidth estimate (REMB, PSFB FMT 15) about `media`, then
                a description of the source with its CNAME, then a sender
                report from it: a reader that cuts out the estimate leaves a
                compound that begins with the description
A rate of 0 sends as fast as the console goes for the given seconds.

Prints {"h": "rtcp-flod", "paket": n, "byte": n, "kallor": n, "fel": None,
"storsta_ut": n} at the end: the reports sent, their bytes, the sources they
came from, the flow result that stopped the sending early, if one did, and
the largest datagram that left for the network meanwhile (after SRTP: a
packet too large for it would not get there).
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
RTPFB = 205
PSFB = 206
CNAME = 1
PRIV = 8
TWCC_FMT = 15
AFB_FMT = 15
# A run-length chunk's longest run (13 bits).
TWCC_RUN = 8191
TWCC_BYTES = 48
TWCC_CLAIMED = 65535
LARGE_TWCC_BYTES = 64000
PRIVATE_ITEMS = 150
APP_FEEDBACK_BYTES = 1100
FIR_FMT = 4
NACK_FMT = 1
LARGE_FIR = 177
LARGE_NACK = 354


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


def twcc(sender, media, bas, n, chunks):
    """Transport-wide feedback from `sender` about `media`: `n` packets from
    sequence number `bas` told as not received, in run-length chunks, and
    `chunks` bytes of chunks in all (zero chunks after the runs)."""
    runs = b""
    kvar = n
    while kvar > 0 and len(runs) < chunks:
        run = min(kvar, TWCC_RUN)
        runs += run.to_bytes(2, "big")  # type 0, symbol 00: not received
        kvar -= run
    fci = (bas & 0xFFFF).to_bytes(2, "big") + n.to_bytes(2, "big") + bytes(4) + runs.ljust(chunks, b"\0")
    body = sender.to_bytes(4, "big") + media.to_bytes(4, "big") + fci
    body += bytes(-len(body) % 4)
    return bytes([0x80 | TWCC_FMT, RTPFB]) + (len(body) // 4).to_bytes(2, "big") + body


def private_items(ssrc, n):
    """A description of `ssrc`: a CNAME, then PRIVATE_ITEMS private items, each
    with a prefix of its own, new for each `n`."""
    items = bytes([CNAME, 6]) + b"konsol"
    for k in range(PRIVATE_ITEMS):
        prefix = f"{n * PRIVATE_ITEMS + k:06x}".encode()
        items += bytes([PRIV, 1 + len(prefix), len(prefix)]) + prefix
    chunk = ssrc.to_bytes(4, "big") + items
    chunk += bytes(4 - len(chunk) % 4)
    return bytes([0x81, SDES]) + (len(chunk) // 4).to_bytes(2, "big") + chunk


def app_feedback(sender, media):
    """Application feedback (PSFB FMT 15) from `sender` about `media`,
    APP_FEEDBACK_BYTES bytes in all."""
    body = sender.to_bytes(4, "big") + media.to_bytes(4, "big") + b"REMB" + bytes(APP_FEEDBACK_BYTES - 16)
    return bytes([0x80 | AFB_FMT, PSFB]) + (len(body) // 4).to_bytes(2, "big") + body


def fir(sender, media, n):
    """A full intra request from `sender` with `n` requests for `media`."""
    fci = b"".join(media.to_bytes(4, "big") + bytes([k & 0xFF, 0, 0, 0]) for k in range(n))
    body = sender.to_bytes(4, "big") + bytes(4) + fci
    return bytes([0x80 | FIR_FMT, PSFB]) + (len(body) // 4).to_bytes(2, "big") + body


def nack(sender, media, n):
    """A generic NACK from `sender` about `media` of `n` entries of 17 packets each."""
    fci = b"".join(((17 * k) & 0xFFFF).to_bytes(2, "big") + b"\xff\xff" for k in range(n))
    body = sender.to_bytes(4, "big") + media.to_bytes(4, "big") + fci
    return bytes([0x80 | NACK_FMT, RTPFB]) + (len(body) // 4).to_bytes(2, "big") + body


def remb_forst(ssrc, media):
    """A bandwidth estimate about `media`, a description of `ssrc` and a
    sender report from it, in that order."""
    estimate = ssrc.to_bytes(4, "big") + bytes(4) + b"REMB" + bytes([1, 0x0F, 0xFF, 0xFF]) + media.to_bytes(4, "big")
    remb = bytes([0x80 | AFB_FMT, PSFB]) + (len(estimate) // 4).to_bytes(2, "big") + estimate
    namn = b"konsol"
    chunk = ssrc.to_bytes(4, "big") + bytes([CNAME, len(namn)]) + namn
    chunk += bytes(4 - len(chunk) % 4)
    beskrivning = bytes([0x81, SDES]) + (len(chunk) // 4).to_bytes(2, "big") + chunk
    return remb + beskrivning + sandarrapport(ssrc, 0)


def stateful(variant, ssrc, media, n):
    """The packet of a variant that the session keeps state for, after its
    empty report; None for the other variants."""
    if variant == "twcc":
        # Room for the runs of 65,535 packets in a 48-byte packet.
        return rapport(ssrc) + twcc(ssrc, media, random.getrandbits(16), TWCC_CLAIMED, TWCC_BYTES - 20)
    if variant == "twcc-stor":
        return rapport(ssrc) + twcc(ssrc, media, random.getrandbits(16), TWCC_CLAIMED, LARGE_TWCC_BYTES)
    if variant == "privat":
        return rapport(ssrc) + private_items(ssrc, n)
    if variant == "psfb15":
        return rapport(ssrc) + app_feedback(ssrc, media)
    if variant == "fir-stor":
        return rapport(ssrc) + fir(ssrc, media, LARGE_FIR)
    if variant == "nack-stor":
        return rapport(ssrc) + nack(ssrc, media, LARGE_NACK)
    if variant == "remb-forst":
        return remb_forst(ssrc, media)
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


def flod(pipe, sekunder, per_sekund, variant="", media=None):
    """Sends the reports (on the caller's thread, which it holds that long);
    the figures, or None without an RTP session to send them in."""
    en_kalla = variant != ""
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
    storsta = [0]

    def ut(_pad, info):
        storsta[0] = max(storsta[0], info.get_buffer().get_size())
        return Gst.PadProbeReturn.OK

    natet = rtcp.first_pad(pipe, "nicesink", lambda sink: sink.get_static_pad("sink"))
    vakt = natet.add_probe(Gst.PadProbeType.BUFFER, ut) if natet is not None else None
    fast = random.getrandbits(32)
    anvanda = set()
    skickat = {"paket": 0, "byte": 0, "fel": None}
    skickade = []
    start = time.monotonic()
    media = fast if media is None else media
    slut = start + sekunder
    n = 0
    while n < sekunder * per_sekund if per_sekund else time.monotonic() < slut:
        ssrc = fast
        while not en_kalla and ssrc in anvanda:
            ssrc = random.getrandbits(32)
        anvanda.add(ssrc)
        if variant == "cname":
            ssrc, rtptid = presenterat(pipe) or (fast, n)
            anvanda = {ssrc}
            data = sandarrapport(ssrc, rtptid) + ny_cname(ssrc, n)
        else:
            data = stateful(variant, ssrc, media, n) or rapport(ssrc) + (
                utan_plats() if variant == "beskrivning" else b"")
        flode = pad.push(Gst.Buffer.new_wrapped(data))
        if flode != Gst.FlowReturn.OK:
            skickat["fel"] = Gst.flow_get_name(flode)
            break
        skickat["paket"] += 1
        skickat["byte"] += len(data)
        skickade.append(time.monotonic())
        n += 1
        vila = start + n / per_sekund - time.monotonic() if per_sekund else 0
        if vila > 0:
            time.sleep(vila)
    sist = sum(1 for t in skickade if t >= time.monotonic() - SISTA_S)
    if vakt is not None:
        natet.remove_probe(vakt)
    return {**skickat, "kallor": len(anvanda), "sista": sist, "storsta_ut": storsta[0]}
