"""NACK floods at the guest's video, and the retransmissions they bring back.

The step `nack-flod <sek> <per_sek> <antal> [fonster_s]` sends, for `sek` seconds,
`per_sek` compound RTCP packets a second, each a receiver report about the
guest's video followed by one generic NACK (RFC 4585) for `antal` packets
the guest has sent (the newest seen when the packet leaves):
  antal > 17: the `antal` packets before the newest, in entries of 17;
  otherwise: `antal` packets in a row, each time further back within the
             newest 120, so that the packets asked for change.
They go out as the console's RTP session sends its own RTCP: from its SSRC,
on its RTCP output, into the SRTP encoder.

Every RTP packet of the guest's video is looked at as it arrives, before
the SRTP decoder (which drops a packet it has had as a replay): a retransmission is a packet on the video's own SSRC
no newer than the newest seen (the link loses nothing), or any packet of a
retransmission format (RTX) the guest's answer names. When the flood is over
and a second more has passed, one line:
  {"h": "nack-flod", "nackar", "namngivna", "primar", "rtx", "storsta_sekund",
   "fonster_s", "storsta_fonster", "storsta_fonster_primar", "storsta_fonster_rtx",
   "rtx_i_svaret", "borjan", "slut"}
nackar: NACK packets sent; namngivna: the packets they named; primar, rtx:
the retransmissions received on each; storsta_sekund: the most of them that
arrived within any one second; storsta_fonster*: within any `fonster_s`
seconds (1 unless given), both together and each on its own; borjan, slut:
the console's monotonic clock when counting began (before the first NACK)
and ended. Arrival times move with the load on the machine; the counting
window does not: whatever was counted, the guest sent after `borjan` (no
NACK existed before) and before `slut`.
"""
import re
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

import rtcp  # noqa: E402

STEG = ("nack-flod",)
# How long after the flood retransmissions still count: they leave the guest
# paced, behind its other packets.
EFTERSLAP_S = 1.0
# The packets a small NACK picks among, back from the newest: inside the
# guest's resend window.
SMA_INOM = 120


def entries(numbers):
    """Generic NACK entries (PID, BLP) naming exactly `numbers`."""
    out = []
    for n in numbers:
        if out and 0 < (n - out[-1][0]) & 0xFFFF <= 16:
            pid, blp = out[-1]
            out[-1] = (pid, blp | 1 << (((n - pid) & 0xFFFF) - 1))
        else:
            out.append((n & 0xFFFF, 0))
    return out


def nack_packet(sender, media, numbers):
    """A receiver report with one block about `media`, then a NACK of `numbers`."""
    block = media.to_bytes(4, "big") + bytes(20)
    report = bytes([0x81, rtcp.RR]) + (1 + len(block) // 4).to_bytes(2, "big") + sender.to_bytes(4, "big") + block
    fci = b"".join(pid.to_bytes(2, "big") + blp.to_bytes(2, "big") for pid, blp in entries(numbers))
    nack = bytes([0x81, rtcp.RTPFB]) + (2 + len(fci) // 4).to_bytes(2, "big") + sender.to_bytes(4, "big") \
        + media.to_bytes(4, "big") + fci
    return report + nack


def named(newest, antal, k):
    """The packets the k-th NACK of a flood names (see the module's text)."""
    if antal > 17:
        return [(newest - antal + i) & 0xFFFF for i in range(antal)]
    back = 1 + (k * antal) % (SMA_INOM - antal)
    return [(newest - back - antal + 1 + i) & 0xFFFF for i in range(antal)]


def storsta(tider, fonster=1.0):
    """The most of `tider` (sorted) within any `fonster` seconds."""
    most, first = 0, 0
    for last, t in enumerate(tider):
        while t - tider[first] >= fonster:
            first += 1
        most = max(most, last - first + 1)
    return most


class NackFlod:
    """Watches the console's RTP sessions in `pipe` (see the module's text)."""

    def __init__(self, pipe, webrtc):
        self.webrtc = webrtc
        self.lock = threading.Lock()
        self.rtcp_ut = None  # the RTP session's RTCP output, and its SSRC
        self.sender = None
        self.media = None  # the video's SSRC and the newest sequence number seen
        self.newest = None
        self.rtx_pt = None
        self.mottagna = None  # while counting: [(monotonic time, "primar"|"rtx")]
        rtcp.every_element(pipe, self._element_tillagt)

    def _element_tillagt(self, _bin, _sub, element):
        factory = element.get_factory()
        name = factory.get_name() if factory is not None else None
        if name == "nicesrc":
            # What arrives, before the SRTP decoder, which drops a packet it
            # has had already as a replay.
            element.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST,
                                                    self._in_probe)
        if name != "rtpsession":
            return
        rtcp.on_rtcp_output(element, self._rtcp_ut_probe)

    def _rtcp_ut_probe(self, pad, info):
        buf = info.get_buffer()
        if buf.get_size() >= 8:
            head = buf.extract_dup(0, 8)
            with self.lock:
                self.rtcp_ut, self.sender = pad, int.from_bytes(head[4:8], "big")
        return Gst.PadProbeReturn.OK

    def _in_probe(self, _pad, info):
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            lista = info.get_buffer_list()
            buffers = [lista.get(i) for i in range(lista.length())]
        else:
            buffers = [info.get_buffer()]
        now = time.monotonic()
        for buf in buffers:
            if buf.get_size() >= 12:
                head = buf.extract_dup(0, 12)
                # RTP (version 2, not one of RTCP's types); its header is
                # not encrypted.
                if head[0] >> 6 == 2 and not 64 <= head[1] & 0x7F < 96:
                    self._rtp_in(head, now)
        return Gst.PadProbeReturn.OK

    def _rtp_in(self, head, now):
        pt, seq = head[1] & 0x7F, int.from_bytes(head[2:4], "big")
        ssrc = int.from_bytes(head[8:12], "big")
        with self.lock:
            if self.rtx_pt is not None and pt in self.rtx_pt:
                if self.mottagna is not None:
                    self.mottagna.append((now, "rtx"))
                return
            if self.media is None:
                self.media = ssrc
            if ssrc != self.media:
                return
            if self.newest is None or 0 < (seq - self.newest) & 0xFFFF < 0x8000:
                self.newest = seq
            elif self.mottagna is not None:
                self.mottagna.append((now, "primar"))

    def flod(self, sekunder, per_sekund, antal, fonster=1.0):
        """Sends the flood (on the calling thread) and returns its line."""
        desc = self.webrtc.get_property("remote-description")
        svar = desc.sdp.as_text() if desc is not None else ""
        with self.lock:
            self.rtx_pt = {int(pt) for pt in re.findall(r"^a=rtpmap:(\d+) rtx/", svar, flags=re.M)}
            self.mottagna = []
            borjan = time.monotonic()
            pad, sender, media = self.rtcp_ut, self.sender, self.media
        if pad is None or media is None:
            raise RuntimeError("ingen video och ingen RTCP att skicka NACK i")
        start = time.monotonic()
        nackar = namngivna = 0
        while nackar < sekunder * per_sekund:
            time.sleep(max(0.0, start + nackar / per_sekund - time.monotonic()))
            with self.lock:
                newest = self.newest
            numbers = named(newest, antal, nackar)
            pad.push(Gst.Buffer.new_wrapped(nack_packet(sender, media, numbers)))
            nackar += 1
            namngivna += len(numbers)
        time.sleep(EFTERSLAP_S)
        with self.lock:
            mottagna, self.mottagna = self.mottagna, None
            slut = time.monotonic()
        alla = sorted(t for t, _ in mottagna)
        tider = {k: [t for t, s in mottagna if s == k] for k in ("primar", "rtx")}
        return {"h": "nack-flod", "nackar": nackar, "namngivna": namngivna,
                "primar": len(tider["primar"]), "rtx": len(tider["rtx"]), "storsta_sekund": storsta(alla),
                "fonster_s": fonster, "storsta_fonster": storsta(alla, fonster),
                "storsta_fonster_primar": storsta(tider["primar"], fonster),
                "storsta_fonster_rtx": storsta(tider["rtx"], fonster), "rtx_i_svaret": bool(self.rtx_pt),
                "borjan": borjan, "slut": slut}


async def steg(konsol, args, emit):
    """`nack-flod <sek> <per_sek> <antal> [fonster_s]` on the console's current connection."""
    sekunder, per_sekund, antal = float(args[0]), float(args[1]), int(args[2])
    fonster = float(args[3]) if len(args) > 3 else 1.0
    klar = []

    def kor():
        try:
            klar.append(konsol.nackflod.flod(sekunder, per_sekund, antal, fonster))
        except Exception as e:  # told as the step's failure
            klar.append({"h": "fel", "text": f"nack-flod: {e}"})
        konsol.loop.call_soon_threadsafe(konsol.inbox.put_nowait, ("bild",))  # wakes the pump

    threading.Thread(target=kor, daemon=True).start()
    await konsol.pump(lambda: klar, sekunder + EFTERSLAP_S + 60)
    emit(**klar[0])
