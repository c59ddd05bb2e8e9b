"""Forged packets from many sources on the console's own path, and the
technician's feedback after them: the step `falska-kallor <antal>`.

`antal` receiver reports in SRTCP's form (RFC 3711 §3.4), each from a sender
SSRC never used before, with an index and a tag no key made, go out raw on
the console's ICE transport (into its nicesink, behind the SRTP encoder):
from the console's own address and port on the selected pair, as anyone who
can send on that path could. Then, from one more SSRC never used and through
the console's own SRTP, as a browser sends its feedback from an SSRC it names
nowhere: a NACK for recent packets of the guest's video, again each second
until a retransmission arrives, and then a PLI, again each second until a new
keyframe arrives (each after a report, in one compound packet). One line:
  {"h": "falska-kallor", "forfalskade": n, "kalla": ssrc, "omsanda": n,
   "nyckelbilder": n}
omsanda: retransmissions counted; nyckelbilder: keyframes that came after
the first PLI. Either is 0 when nothing came within the step's bound.
"""
import random
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

import nackflod  # noqa: E402
import rtcp  # noqa: E402

STEG = ("falska-kallor",)
# How long the NACK, and then the PLI, are repeated before the step gives up.
GRANS_S = 20.0


def forfalskad(ssrc, index):
    """A receiver report without blocks from `ssrc`, an SRTCP index with the
    encryption flag, and ten bytes where the tag would be."""
    rapport = bytes([0x80, rtcp.RR, 0, 1]) + ssrc.to_bytes(4, "big")
    return rapport + (0x80000000 | index).to_bytes(4, "big") + random.randbytes(10)


def pli_packet(sender, media):
    """A receiver report with one block about `media`, then a PLI for it."""
    block = media.to_bytes(4, "big") + bytes(20)
    report = bytes([0x81, rtcp.RR]) + (1 + len(block) // 4).to_bytes(2, "big") + sender.to_bytes(4, "big") + block
    return report + bytes([0x81, rtcp.PSFB, 0, 2]) + sender.to_bytes(4, "big") + media.to_bytes(4, "big")


def ice_utgang(pipe):
    """The pad that feeds the console's ICE transport, or None."""
    return rtcp.first_pad(pipe, "nicesink", lambda sink: sink.get_static_pad("sink").get_peer())


def upprepa(skicka, klart):
    """Calls skicka() each second until klart() or GRANS_S has passed."""
    slut = time.monotonic() + GRANS_S
    while not klart() and time.monotonic() < slut:
        skicka()
        nasta = time.monotonic() + 1.0
        while not klart() and time.monotonic() < nasta:
            time.sleep(0.02)


def kor(konsol, antal):
    """Sends it all (on the calling thread) and returns the step's line."""
    ut = ice_utgang(konsol.peer.pipe)
    nf = konsol.nackflod
    with nf.lock:
        pad, media = nf.rtcp_ut, nf.media
    if ut is None or pad is None or media is None:
        raise RuntimeError("ingen ICE-förbindelse, video eller RTCP att skicka i")
    anvanda = {media, nf.sender}
    kallor = []
    while len(kallor) < antal + 1:
        ssrc = random.getrandbits(32)
        if ssrc not in anvanda:
            anvanda.add(ssrc)
            kallor.append(ssrc)
    for n, ssrc in enumerate(kallor[:antal]):
        ut.push(Gst.Buffer.new_wrapped(forfalskad(ssrc, n + 1)))
    kalla = kallor[antal]

    with nf.lock:
        nf.mottagna = []

    def omsanda():
        with nf.lock:
            return len(nf.mottagna)

    def nack():
        with nf.lock:
            newest = nf.newest
        numbers = [(newest - k) & 0xFFFF for k in range(4, 0, -1)]
        pad.push(Gst.Buffer.new_wrapped(nackflod.nack_packet(kalla, media, numbers)))

    upprepa(nack, lambda: omsanda() > 0)
    with nf.lock:
        mottagna, nf.mottagna = len(nf.mottagna), None

    fore = konsol.video.nyckelbilder
    upprepa(lambda: pad.push(Gst.Buffer.new_wrapped(pli_packet(kalla, media))),
            lambda: konsol.video.nyckelbilder > fore)
    return {"h": "falska-kallor", "forfalskade": antal, "kalla": kalla, "omsanda": mottagna,
            "nyckelbilder": konsol.video.nyckelbilder - fore}


async def steg(konsol, args, emit):
    """`falska-kallor <antal>` on the console's current connection."""
    antal = int(args[0])
    klar = []

    def trad():
        try:
            klar.append(kor(konsol, antal))
        except Exception as e:  # told as the step's failure
            klar.append({"h": "fel", "text": f"falska-kallor: {e}"})
        konsol.loop.call_soon_threadsafe(konsol.inbox.put_nowait, ("bild",))  # wakes the pump

    threading.Thread(target=trad, daemon=True).start()
    await konsol.pump(lambda: klar, 2 * GRANS_S + 60)
    emit(**klar[0])
