#!/usr/bin/python3
"""The technician's test console.

Connects to the signalling server as the console, creates a session and
prints its eight-digit code, waits for the guest, makes the offer (four data
channels and an H.264 video section) with its half of the pairing, checks the
guest's answer tag, confirms, trickles its candidates, and then runs a script
of steps. It can misbehave on request (--fel). Written on its own, from the
protocol tables: its own message encoding (kodning.py) and its own side A of
the pairing (parning.py).

Everything it sees is printed on stdout as one JSON object per line, with the
kind in "h":
  {"h": "kod", "kod": "12345678", "session": "…"}   the code to give the guest
  {"h": "gast"}                                     the guest joined
  {"h": "svar", "tagg_ok": true, "sdp": "…"}        the guest's answer
  {"h": "ansluten"}                                 connected, four channels open
  {"h": "meddelande", "kanal": "ravlon.control", "typ": "Pong", …, "t": …}
                                                    "t": the monotonic clock on its arrival
  {"h": "server", "typ": "peer_left", …}            other server messages
  {"h": "dtls", "varde": "closed"}                  each state of the DTLS connection
  {"h": "steg", "steg": "…", "ok": true}            each script step
  {"h": "fel", "text": "…"}                         a failure; exit code 1

Steps (--steg, in order, after the connection is up unless noted):
  skicka <ControlMessage> [args…]     e.g. "skicka Ping 1 2"
  skicka-ra <kanal> <hex>             raw bytes on a channel
  flod <MiB>                          that many MiB in 16 KiB messages, spread over every open
                                      channel, each kept at most 1 MiB ahead of its transport;
                                      prints {"h": "flod", "byte": n} once all of it is handed on
  flod-kanal <kanal> <antal> <byte>   that many messages of that size on one channel, at most
                                      64 KiB queued ahead of its transport; prints
                                      {"h": "flod-kanal", "antal": n} once all of it is handed on
  flod-styr <antal> <ControlMessage> [args…]
                                      that many copies of one control message, queued as flod-kanal;
                                      prints {"h": "flod-styr", "antal": n, "slut": t} once all of it
                                      is handed on (t: the monotonic clock then)
  rtcp-flod <sek> <per-sek> [en|beskrivning|cname|twcc|privat|twcc-stor|psfb15|fir-stor|nack-stor|remb-forst]
                                      receiver reports for that long at that rate, each from a
                                      new sender SSRC (with "en" all from one; with "beskrivning"
                                      from one, each followed by a description counting a chunk
                                      it has no room for and a varying packet; with "cname" sender
                                      reports from our presented stream, each with a description
                                      of it whose CNAME is new; the rest from one, each followed by
                                      a packet the RTP session keeps state for: transport-wide
                                      feedback claiming 65,535 lost packets, a description with
                                      150 private items of new prefixes, one transport-wide feedback
                                      of 64,000 bytes of chunks, 1,100 bytes of application feedback
                                      about the guest's video, a FIR of 179 or a NACK of 359
                                      entries about it; or a bandwidth estimate, a description and
                                      a sender report in that order), through our own SRTP (kallflod.py);
                                      per-sek 0: as fast as it goes; prints {"h": "rtcp-flod", …}
  skicka-urklipp <byte> [delar]       a clipboard text of that many bytes, made up here, as
                                      one Text or in that many Del parts (a message may hold
                                      64 KiB: the guest's answer names no larger size)
  indata <InputEvent> [args…]         one input event on "ravlon.input", e.g. "indata Key 1E ner"
  vanta <GuestMessage-typ> [sek]      wait for a message from the guest
  vanta-server <typ> [sek]            wait for a server message
  sov <sek>
  stang                               close the peer connection
  lamna                               leave the session
  borta                               drop the signalling connection (no leave)
  atervand                            reconnect with the session's reconnect key
  erbjud [sek]                        a new offer (to a guest that came back) and
                                      wait for the connection
  vanta-rad [sek]                     wait for one line on stdin (the test's go-ahead)
  forvanta ja|nej                     tell the server whether we expect to come back
  sena-kandidater                     send the candidates held back (--fel sena-kandidater)
  kandidat <mline> <candidate…>       send one candidate of our own making
  skicka-fil, ta-emot-fil             file transfer on "ravlon.files" (filer.py)
  nack-flod <sek> <per_sek> <antal> [fonster_s]
                                      NACKs at the guest's video, and the retransmissions
                                      that come back per second (nackflod.py)
  falska-kallor <antal>               forged SRTCP from that many new SSRCs raw on our ICE path, then a
                                      NACK and a PLI from one more through our SRTP, till answered (falska.py)
  bild <fil.png> [sek]                write the latest received picture of the guest's screen
                                      (waiting for the first one if none yet)
  rtp-flod <variant> <sek> <per-sek> [fortsatt]
                                      with --presentera: crafted packets in place of the presented
                                      stream's (twcc-upprepad: transport-wide numbers x, x+1, x …;
                                      hopp, hopp-fast: sequence numbers 1,000 ahead each, the RTP
                                      time moving or fixed; hopp-4097: 4,097 ahead each;
                                      jattebild: SPS, PPS and IDR of an 8192 × 8192 picture;
                                      kapad-sps: the same of 7680 × 4320 behind
                                      an SPS cut after its size; smal-bild: a monochrome picture
                                      1 pixel wide), through our own SRTP; or slipped in among
                                      the stream's own, which keep their numbers (inskjutna-4097:
                                      each 4,097 ahead; ensam-1000, ensam-4000: one that far
                                      ahead; sen: one lost, then one 300 behind); the guest's
                                      NACKs counted; with "fortsatt" the stream goes on after
                                      them; prints {"h": "rtp-flod", …} (rtpflod.py)
  stor-bild [sek]                     with --presentera: one picture of noise whose access unit
                                      is above 1 MiB, then the bars again; prints
                                      {"h": "stor-bild", "storlek": n}, that unit's size in bytes
Tile frames on "ravlon.video" are decoded (kakel.py) and printed as one short
line each (seq, kakel, byte); cursor messages with their position or shape size.
--utan-video offers no video section, so the guest sends its screen as tiles.
--prov X,Y prints {"h": "prov", "kalla", "rgb", "t"} for every new picture: the
pixel at (X, Y) and the monotonic clock when the picture was ready (timing runs).
The guest's video track is decoded (video.py): {"h": "nyckelbild"} for each IDR,
{"h": "videobild"} for each picture; the step "pli" asks for a keyframe over RTCP;
lost packets are asked for with NACKs and PLIs, counted in {"h": "forlust"}, each
PLI after a report as a browser sends it (rtcp.py); the step "tappa" loses the next
video packet for good ({"h": "tappat"}); the
offer carries RTX as a browser's does, or with --utan-rtx none;
--profil sets the offered profile-level-id.
With --presentera the offer's video section carries the console's own test
pattern as H.264 (presentation.py), answers the guest's RequestKeyframe with a
keyframe and prints each keyframe with its cause; --tappa-forsta-nyckelbild
throws the first away and makes no others unasked, --bara-rtcp answers only RTCP
(PLI, FIR, NACK: presentation.py) as a browser does; input events the guest sends on
"ravlon.input" print decoded, {"h": "meddelande", "kanal": "ravlon.input", "typ": "MouseMove", …}.
Misbehaviour (--fel, may repeat):
  andra-erbjudande        after the first answer, a new offer from a new connection
  erbjudanden:N           N offers in a row, each after the previous answer, never confirmed
  fel-kod                 pair with other last three digits than the printed code
  trasig-pake             a PAKE message of 32 bytes
  tagg-filtrerad          an overlay candidate line in the offer; the tag over the offer without it
  andrat-fingeravtryck    the offer's a=fingerprint changed (the tag covers the changed text)
  overlay-kandidater      every own candidate also sent with an overlay address
  tyst                    never make an offer
  dov                     send no candidates and add none of the guest's
  sen-bekraftelse         confirm the answer only once connected with the four channels
                          open (as a browser page may be when the guest judges the pairing)
  sena-kandidater         hold our candidates back until the step of that name
                          (the guest then learns our address from our checks)
  extra-kanaler:N         open N channels more than the four, labelled "extra.<n>"
With --webblasar-rtcp the console also sends, once a second, what a browser's
RTCP holds beside the session's own (reports with a CNAME, NACKs and PLIs after
a report): an empty receiver report alone, and transport-wide feedback about
the guest's video alone, padded with the padding bit set (rtcp.py); each time
{"h": "webblasar-rtcp", "antal": n}, the rounds sent.
With --utokningar the offer's video section carries a browser's header
extensions (video.py); what the guest writes in them is printed as
{"h": "rtp-utokningar", "mid", "fordrojning": [min, max], "twcc"}.
"""
import argparse
import asyncio
import json
import os
import random
import re
import ssl
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

import websockets  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bild  # noqa: E402
import falska  # noqa: E402
import filer  # noqa: E402
import kakel  # noqa: E402
import kallflod  # noqa: E402
import kodning  # noqa: E402
import nackflod  # noqa: E402
import parning  # noqa: E402
import video  # noqa: E402
import presentation  # noqa: E402
import rtcp  # noqa: E402
import rtpflod  # noqa: E402

LABELS = ["ravlon.control", "ravlon.input", "ravlon.video", "ravlon.files"]
VIDEO_CAPS = ("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
              "packetization-mode=(string)1,profile-level-id=(string)640034,"
              "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
              "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true")
STATES = ["new", "connecting", "connected", "disconnected", "failed", "closed"]


_emit_lock = threading.Lock()


def emit(**fields):
    # Lines also come from GStreamer's threads (the picture probe): one
    # write each, so that they never interleave.
    with _emit_lock:
        sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
        sys.stdout.flush()


class Stopp(Exception):
    pass


# ---------------------------------------------------------------- the WebRTC side

def _stack_url(url, username, credential):
    """A server URL from the join in the form webrtcbin takes, or None."""
    m = re.match(r"^(stun|turn):([^?]+)(?:\?(.*))?$", url)
    if not m:
        return None
    scheme, hostport, query = m.group(1), m.group(2), m.group(3) or ""
    if ":" not in hostport:
        hostport += ":3478"
    if scheme == "stun":
        return "stun://" + hostport
    from urllib.parse import quote
    auth = quote(username or "", safe="") + ":" + quote(credential or "", safe="")
    return f"turn://{auth}@{hostport}" + (f"?{query}" if query else "")


class Peer:
    """One webrtcbin pipeline. Its callbacks only post into the asyncio inbox."""

    def __init__(self, loop, inbox, generation, bind, video=True, extra=0):
        self.loop = loop
        self.inbox = inbox
        self.gen = generation
        self.pipe = Gst.Pipeline()
        self.w = Gst.ElementFactory.make("webrtcbin")
        self.pipe.add(self.w)
        self.w.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        # webrtcbin keeps its ICE agent as a floating reference; the Python
        # wrappers take it over, so they must live as long as the pipeline.
        self.ice_agent = self.w.get_property("ice-agent")
        self.ice_agent.set_property("ice-tcp", False)
        for address in bind:
            self.ice_agent.emit("add-local-ip-address", address)
        self.nice_agent = self.ice_agent.get_property("agent")
        self.nice_agent.set_property("upnp", False)
        self.w.connect("on-ice-candidate", self._on_candidate)
        self.w.connect("notify::connection-state", self._on_state)
        self.pipe.connect("deep-notify::connection-state", self._on_deep)
        self.pipe.set_state(Gst.State.PLAYING)
        self.presentation = presentation.koppla(self.pipe, self.w, VIDEO_CAPS, emit) if video else None
        if video and not self.presentation:
            self.w.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.SENDRECV,
                        Gst.Caps.from_string(VIDEO_CAPS))
        # Lost video packets are asked for again, as a browser asks (video.py).
        n = 0
        while (transceiver := self.w.emit("get-transceiver", n)) is not None:
            transceiver.set_property("do-nack", True)
            n += 1
        self.channels = {}
        for label in LABELS + [f"extra.{n}" for n in range(extra)]:
            ch = self.w.emit("create-data-channel", label, None)
            ch.connect("on-open", self._on_open, label)
            ch.connect("on-message-data", self._on_data, label)
            ch.connect("on-message-string", self._on_string, label)
            ch.connect("on-close", self._on_close, label)
            self.channels[label] = ch
        self.mids = []

    def use_ice_servers(self, ice_servers):
        """The join's ICE servers; before the offer, since gathering starts with it."""
        stun_set = False
        for server in ice_servers:
            for url in server.get("urls", []):
                stack = _stack_url(url, server.get("username"), server.get("credential"))
                if not stack:
                    continue
                if stack.startswith("stun://"):
                    if not stun_set:
                        self.w.set_property("stun-server", stack)
                        stun_set = True
                else:
                    self.w.emit("add-turn-server", stack)

    def _post(self, *item):
        self.loop.call_soon_threadsafe(self.inbox.put_nowait, ("pc", self.gen) + item)

    def _on_candidate(self, _w, mline, candidate):
        self._post("kandidat", mline, candidate)

    def _on_state(self, w, _pspec):
        self._post("tillstand", STATES[int(w.get_property("connection-state"))])

    def _on_deep(self, _pipe, element, _pspec):
        """The DTLS encoder's own state shows a close from the far side (a
        close_notify) at once. Read from the encoder, not from webrtcbin,
        whose lock may be held by the thread that tells us."""
        factory = element.get_factory() if isinstance(element, Gst.Element) else None
        if factory is not None and factory.get_name() == "dtlsenc":
            self._post("dtls", element.get_property("connection-state").value_nick)

    def _on_open(self, _ch, label):
        self._post("oppen", label)

    def _on_close(self, _ch, label):
        self._post("stangd", label)

    def _on_data(self, _ch, data, label):
        self._post("data", label, bytes(data.get_data()) if data else b"")

    def _on_string(self, _ch, text, label):
        self._post("data", label, (text or "").encode("utf-8"))

    async def _promise(self, signal, *args):
        fut = self.loop.create_future()

        def done(promise, _):
            reply = promise.get_reply()
            result = {}
            if reply is not None:
                if reply.has_field("error"):
                    result["error"] = str(reply.get_value("error"))
                for f in ("offer", "answer"):
                    if reply.has_field(f):
                        result[f] = reply.get_value(f).sdp.as_text()
            self.loop.call_soon_threadsafe(fut.set_result, result)

        self.w.emit(signal, *args, Gst.Promise.new_with_change_func(done, None))
        result = await asyncio.wait_for(fut, 10)
        if "error" in result:
            raise Stopp(f"{signal}: {result['error']}")
        return result

    async def make_offer(self):
        offer = (await self._promise("create-offer", None))["offer"]
        await self.set_description("set-local-description", GstWebRTC.WebRTCSDPType.OFFER, offer)
        self.mids = re.findall(r"^a=mid:(\S+)", offer, re.M)
        return offer

    async def set_answer(self, sdp):
        await self.set_description("set-remote-description", GstWebRTC.WebRTCSDPType.ANSWER, sdp)

    async def set_description(self, signal, kind, text):
        ok, msg = GstSdp.SDPMessage.new_from_text(text)
        if ok != GstSdp.SDPResult.OK:
            raise Stopp("SDP gick inte att tolka")
        await self._promise(signal, GstWebRTC.WebRTCSessionDescription.new(kind, msg))

    def add_candidate(self, candidate, mid, mline):
        if mline is None:
            mline = self.mids.index(mid) if mid in self.mids else 0
        self.w.emit("add-ice-candidate", mline, candidate)

    def send(self, label, data):
        self.channels[label].send_data(GLib.Bytes.new(data))

    async def flood(self, total):
        """`total` bytes over every open channel, never more than 1 MiB queued
        on one; the bytes handed on (all of them, unless every channel closed)."""
        message = bytes(16 * 1024)
        sent = 0
        while sent < total:
            open_ = [ch for ch in self.channels.values()
                     if ch.get_property("ready-state") == GstWebRTC.WebRTCDataChannelState.OPEN]
            if not open_:
                print("flod: ingen kanal är öppen", {k: ch.get_property("ready-state").value_nick
                                                     for k, ch in self.channels.items()}, file=sys.stderr)
                break
            room = [ch for ch in open_ if ch.get_property("buffered-amount") < 1024 * 1024]
            for ch in room:
                if sent >= total:
                    break
                ch.send_data(GLib.Bytes.new(message))
                sent += len(message)
            if not room:
                await asyncio.sleep(0.005)
        while any(ch.get_property("buffered-amount") > 0 for ch in self.channels.values()
                  if ch.get_property("ready-state") == GstWebRTC.WebRTCDataChannelState.OPEN):
            await asyncio.sleep(0.005)
        return sent

    async def flood_one(self, label, count, data):
        """`count` messages of `data` on one channel, never more than 64 KiB
        queued on it; how many were handed on (fewer if it closed)."""
        ch = self.channels[label]
        message = GLib.Bytes.new(data)
        sent = 0
        while sent < count:
            if ch.get_property("ready-state") != GstWebRTC.WebRTCDataChannelState.OPEN:
                break
            if ch.get_property("buffered-amount") >= 64 * 1024:
                await asyncio.sleep(0.002)
                continue
            for _ in range(min(1000, count - sent)):
                ch.send_data(message)
            sent += min(1000, count - sent)
        while (ch.get_property("ready-state") == GstWebRTC.WebRTCDataChannelState.OPEN
               and ch.get_property("buffered-amount") > 0):
            await asyncio.sleep(0.005)
        return sent

    def close(self):
        self.pipe.set_state(Gst.State.NULL)


# ---------------------------------------------------------------- the console

class Console:
    def __init__(self, args):
        self.args = args
        self.loop = asyncio.get_running_loop()
        self.inbox = asyncio.Queue()
        self.ws = None
        self.reader = None
        self.peer = None
        self.ready_peer = None  # made while we wait for the guest, used by the first offer
        self.gen = 0
        self.fel = set(args.fel)
        self.offers_left = 1
        for f in args.fel:
            if f.startswith("erbjudanden:"):
                self.offers_left = int(f.split(":", 1)[1])
        if "andra-erbjudande" in self.fel:
            self.offers_left = 2
        self.confirm = not any(f.startswith("erbjudanden:") for f in args.fel)
        self.confirmation = None  # held back until connected with --fel sen-bekraftelse
        self.handshake = None
        self.offer_sent = None
        self.state = "new"
        self.open = set()
        self.connected_told = False
        self.messages = []
        self.server_messages = []
        self.reconnect_key = None
        self.held = []  # candidates held back: (candidate, mid, mline)
        self.release_held = False
        self.lines = []  # the lines read on stdin by "vanta-rad"
        self.urklipp_id = 0  # the id of the next text sent in parts
        # A picture decoded on another thread wakes a waiting step through the inbox.
        self.bild = bild.SenasteBild(self._ny_bild)
        self.prov = tuple(int(v) for v in args.prov.split(",")) if args.prov else None
        self.skarm = kakel.Skarm(self.bild)

    def _ny_bild(self):
        # Runs on the thread that decoded the picture: the probe is taken
        # there, before a later picture can replace it.
        if self.prov:
            rgb, kalla = self.bild.pixel(*self.prov)
            emit(h="prov", kalla=kalla, rgb=list(rgb), t=time.monotonic())
        self.loop.call_soon_threadsafe(self.inbox.put_nowait, ("bild",))

    # ---- signalling

    async def connect_ws(self):
        ctx = ssl.create_default_context(cafile=self.args.ca) if self.args.server.startswith("wss:") else None
        self.ws = await asyncio.wait_for(websockets.connect(self.args.server, ssl=ctx), 10)
        await self.send_ws({"type": "hello", "protocol_version": 3, "role": "console",
                            "client_version": "0.9.111"})
        welcome = json.loads(await asyncio.wait_for(self.ws.recv(), 10))
        if welcome.get("type") != "welcome":
            raise Stopp(f"väntade welcome, fick {welcome}")

    def start_reader(self):
        ws = self.ws

        async def read():
            try:
                async for text in ws:
                    await self.inbox.put(("ws", json.loads(text)))
            except websockets.ConnectionClosed:
                pass
            await self.inbox.put(("ws-slut", ws))

        self.reader = asyncio.ensure_future(read())

    async def send_ws(self, msg):
        await self.ws.send(json.dumps(msg, ensure_ascii=False, separators=(",", ":")))

    async def send_signal(self, signal, **members):
        await self.send_ws({"type": "signal", "signal": signal, **members})

    # ---- the offer

    def code_for_pairing(self):
        if "fel-kod" in self.fel:
            return self.code5 * 1000 + (self.last3 + 1) % 1000
        return self.code

    def new_peer(self):
        self.gen += 1
        extra = sum(int(f.split(":", 1)[1]) for f in self.fel if f.startswith("extra-kanaler:"))
        return Peer(self.loop, self.inbox, self.gen, self.args.bind, video=not self.args.utan_video, extra=extra)

    async def make_offer(self):
        if self.peer:
            self.peer.close()
        if self.ready_peer:
            self.peer, self.ready_peer = self.ready_peer, None
        else:
            self.peer = self.new_peer()
        self.peer.use_ice_servers(self.ice_servers)
        # The guest's screen track; its lines are printed from the loop's thread.
        ut = lambda **f: self.loop.call_soon_threadsafe(lambda: emit(**f))  # noqa: E731
        utokningar = video.ERBJUDNA_UTOKNINGAR if self.args.utokningar else {}
        self.video = video.VideoMottagare(self.peer.pipe, self.bild, ut, {u: i for i, u in utokningar.items()})
        self.peer.w.connect("pad-added", self.video.pad_added)
        self.nackflod = nackflod.NackFlod(self.peer.pipe, self.peer.w)
        self.state, self.open, self.connected_told = "new", set(), False
        offer = erbjud_utokningar(await self.peer.make_offer(), utokningar)
        if self.args.utan_rtx:
            offer = utan_rtx(offer)
        if "andrat-fingeravtryck" in self.fel:
            offer = re.sub(r"(a=fingerprint:sha-256 [0-9A-Fa-f:]*)([0-9A-Fa-f])(\r?\n)",
                           lambda m: m.group(1) + ("0" if m.group(2) != "0" else "1") + m.group(3), offer)
        tagged = offer
        if "tagg-filtrerad" in self.fel:
            offer = re.sub(r"(a=mid:\S+\r?\n)",
                           lambda m: m.group(1) + "a=candidate:1 1 UDP 2015363583 100.100.1.2 40000 typ host\r\n",
                           offer, count=1)
            tagged = parning.strip_overlay(offer)
        self.handshake = parning.SidaA(self.session, self.code_for_pairing())
        pake = self.handshake.message
        if "trasig-pake" in self.fel:
            pake = pake[:32]
        self.offer_sent, self.offer_tagged = offer, tagged
        self.offers_left -= 1
        await self.send_signal("offer", sdp=offer, pake=list(pake))
        emit(h="erbjudande", nummer=self.gen)

    async def on_answer(self, msg):
        try:
            key = self.handshake.finish(bytes(msg["pake"]))
        except Exception as e:  # the guest's message is the thing under test
            emit(h="svar", tagg_ok=False, fel=f"pake: {e}", sdp=msg.get("sdp"))
            return
        ok = parning.check_auth(key, True, msg["sdp"], msg["auth"])
        emit(h="svar", tagg_ok=ok, sdp=msg["sdp"])
        await self.peer.set_answer(msg["sdp"])
        if self.offers_left > 0:
            await self.make_offer()
            return
        if self.confirm:
            self.confirmation = parning.make_auth(key, False, self.offer_tagged)
            if "sen-bekraftelse" not in self.fel:
                await self.confirm_offer()

    async def confirm_offer(self):
        auth, self.confirmation = self.confirmation, None
        await self.send_signal("bekraftelse", auth=auth)
        emit(h="bekraftelse")

    # ---- the inbox

    async def handle(self, item):
        kind = item[0]
        if kind == "ws":
            msg = item[1]
            t = msg.get("type")
            if t == "signal":
                s = msg.get("signal")
                if s == "answer":
                    await self.on_answer(msg)
                elif s == "ice_candidate" and self.peer and "dov" not in self.fel:
                    self.peer.add_candidate(msg["candidate"], msg.get("sdp_mid"), msg.get("sdp_mline_index"))
                else:
                    emit(h="signal", signal=s)
            else:
                self.server_messages.append(msg)
                if t == "reconnected":
                    self.reconnect_key = msg.get("reconnect_key")
                if t == "peer_joined" or t == "peer_returned":
                    self.ice_servers = msg.get("ice_servers", [])
                    self.joined = True
                    emit(h="gast" if t == "peer_joined" else "server", typ=t)
                else:
                    emit(h="server", **msg)
            return
        if kind == "rad":
            self.lines.append(item[1])
            return
        if kind == "bild":
            return  # only wakes the pump (a picture came, or went out)
        if kind == "ws-slut":
            if item[1] is self.ws:
                emit(h="server", typ="stangd")
            return
        _, gen, what, *rest = item
        if gen != self.gen:
            return  # an old connection's leftovers
        if what == "kandidat":
            if "dov" in self.fel:
                return
            mline, candidate = rest
            mid = self.peer.mids[mline] if mline < len(self.peer.mids) else None
            if "sena-kandidater" in self.fel and not self.release_held:
                self.held.append((candidate, mid, mline))
                return
            await self.send_signal("ice_candidate", candidate=candidate, sdp_mid=mid, sdp_mline_index=mline)
            if "overlay-kandidater" in self.fel:
                fake = re.sub(r" \d+\.\d+\.\d+\.\d+ ", " 100.100.7.7 ", candidate, count=1)
                await self.send_signal("ice_candidate", candidate=fake, sdp_mid=mid, sdp_mline_index=mline)
        elif what == "tillstand":
            self.state = rest[0]
            emit(h="tillstand", varde=self.state)
        elif what == "dtls":
            emit(h="dtls", varde=rest[0])
        elif what == "oppen":
            self.open.add(rest[0])
        elif what == "stangd":
            self.open.discard(rest[0])
            emit(h="kanal-stangd", kanal=rest[0])
        elif what == "data" and rest[0] == filer.KANAL:
            filer.ta_emot(self.messages, rest[1], emit)
        elif what == "data":
            label, data = rest
            if label == "ravlon.control":
                try:
                    decoded = kodning.guest(data)
                    if decoded["typ"] == "Cursor":
                        decoded = kakel.las_pekare(data)
                except kodning.Avkodningsfel as e:
                    decoded = {"typ": "obegripligt", "fel": str(e), "hex": data.hex()}
            elif label == "ravlon.video":
                decoded = self.skarm.ta_emot(data)
            elif label == "ravlon.input":
                try:
                    decoded = presentation.indata(data)
                except kodning.Avkodningsfel as e:
                    decoded = {"typ": "obegripligt", "fel": str(e), "hex": data.hex()}
            else:
                decoded = {"typ": "data", "hex": data.hex()}
            if label == "ravlon.control":
                decoded["t"] = time.monotonic()
            self.messages.append(decoded)
            emit(h="meddelande", kanal=label, **decoded)
            # After the line: the answer's own line comes from GStreamer's thread.
            if decoded.get("typ") == "RequestKeyframe" and self.peer and self.peer.presentation:
                self.peer.presentation.pa_kontrollkanalen()
        if self.confirmation is not None and self.state == "connected" and set(LABELS) <= self.open:
            await self.confirm_offer()
        if not self.connected_told and self.state == "connected" and set(LABELS) <= self.open:
            self.connected_told = True
            emit(h="ansluten")
            if self.args.webblasar_rtcp:
                threading.Thread(target=self.rtcp_as_a_browser, args=(self.nackflod,), daemon=True).start()

    async def pump(self, until, seconds):
        """Handles the inbox until `until()` holds; Stopp after `seconds`."""
        deadline = self.loop.time() + seconds
        while not until():
            left = deadline - self.loop.time()
            if left <= 0:
                raise Stopp("tiden tog slut")
            try:
                item = await asyncio.wait_for(self.inbox.get(), left)
            except asyncio.TimeoutError:
                raise Stopp("tiden tog slut")
            await self.handle(item)

    def rtcp_as_a_browser(self, nf):
        """Once a second while this connection lasts, once the session's RTCP
        and the guest's video have begun: an empty report, then padded
        transport-wide feedback, each alone."""
        gen, seq = self.gen, 0
        while gen == self.gen:
            time.sleep(1)
            with nf.lock:
                pad, sender, media = nf.rtcp_ut, nf.sender, nf.media
            if pad is None or media is None:
                continue
            pad.push(Gst.Buffer.new_wrapped(rtcp.empty_report(sender)))
            pad.push(Gst.Buffer.new_wrapped(rtcp.padded_transport_feedback(sender, media, seq)))
            seq += 1
            emit(h="webblasar-rtcp", antal=seq)

    # ---- the script

    async def step(self, text):
        words = text.split()
        cmd, args = words[0], words[1:]
        if cmd == "skicka":
            self.peer.send("ravlon.control", kodning.control(args[0], *args[1:]))
        elif cmd == "skicka-urklipp":
            # A text of the given size, of the console's own making (ASCII, so
            # bytes and characters agree; too large for a step's words), as
            # one Text or in parts of equal size.
            n, delar = int(args[0]), int(args[1]) if len(args) > 1 else 1
            rad = "urklipp fran teknikern 0123456789\n"
            urklipp = (rad * (n // len(rad) + 1))[:n]
            if delar == 1:
                self.peer.send("ravlon.control", kodning.control("Clipboard", urklipp))
            else:
                storlek = -(-n // delar)
                for nr in range(delar):
                    del_ = urklipp[nr * storlek:(nr + 1) * storlek]
                    self.peer.send("ravlon.control", kodning.control("ClipboardDel", self.urklipp_id, nr, delar, del_))
                self.urklipp_id += 1
        elif cmd == "indata":
            self.peer.send("ravlon.input", kodning.indata(args[0], *args[1:]))
        elif cmd == "skicka-ra":
            self.peer.send(args[0], bytes.fromhex(args[1]))
        elif cmd == "flod":
            emit(h="flod", byte=await self.peer.flood(int(args[0]) * 1024 * 1024))
        elif cmd == "flod-kanal":
            emit(h="flod-kanal", antal=await self.peer.flood_one(args[0], int(args[1]), bytes(int(args[2]))))
        elif cmd == "flod-styr":
            antal = await self.peer.flood_one("ravlon.control", int(args[0]), kodning.control(args[1], *args[2:]))
            emit(h="flod-styr", antal=antal, slut=time.monotonic())
        elif cmd == "rtcp-flod":
            sekunder, per_sekund, klar = float(args[0]), float(args[1]), []

            def kor():
                with self.nackflod.lock:
                    media = self.nackflod.media
                klar.append(kallflod.flod(self.peer.pipe, sekunder, per_sekund, *args[2:3], media=media))
                self.loop.call_soon_threadsafe(self.inbox.put_nowait, ("bild",))  # wakes the pump

            threading.Thread(target=kor, daemon=True).start()
            await self.pump(lambda: klar, sekunder + 60)
            if klar[0] is None:
                raise Stopp("ingen RTP-session att skicka RTCP i")
            emit(h="rtcp-flod", **klar[0])
        elif cmd == "vanta":
            want = args[0]
            secs = float(args[1]) if len(args) > 1 else 20
            # Each wait takes one message of the kind, seen before or after.
            def take():
                for i, m in enumerate(self.messages):
                    if m.get("typ") == want:
                        del self.messages[i]
                        return True
                return False
            await self.pump(take, secs)
        elif cmd == "vanta-server":
            want = args[0]
            secs = float(args[1]) if len(args) > 1 else 20
            def take():
                for i, m in enumerate(self.server_messages):
                    if m.get("type") == want:
                        del self.server_messages[i]
                        return True
                return False
            await self.pump(take, secs)
        elif cmd == "sov":
            try:
                await self.pump(lambda: False, float(args[0]))
            except Stopp:
                pass
        elif cmd == "stang":
            if self.peer:
                self.peer.close()
                self.gen += 1
        elif cmd == "lamna":
            await self.send_ws({"type": "leave"})
            await self.ws.close()
        elif cmd == "borta":
            await self.ws.close()
        elif cmd == "forvanta":
            await self.send_ws({"type": "expect_return", "expect": args[0] == "ja"})
        elif cmd == "sena-kandidater":
            self.release_held = True
            held, self.held = self.held, []
            for candidate, mid, mline in held:
                await self.send_signal("ice_candidate", candidate=candidate, sdp_mid=mid, sdp_mline_index=mline)
            emit(h="sena-kandidater", antal=len(held))
        elif cmd == "kandidat":
            await self.send_signal("ice_candidate", candidate=" ".join(args[1:]), sdp_mid=None,
                                   sdp_mline_index=int(args[0]))
        elif cmd == "erbjud":
            self.offers_left = 1
            await self.make_offer()
            await self.pump(lambda: self.connected_told, float(args[0]) if args else 40)
        elif cmd == "vanta-rad":
            # A daemon thread: a read that never ends must not hold up the exit.
            # The line wakes the inbox, which the wait sleeps on.
            before = len(self.lines)

            def read():
                line = sys.stdin.readline()
                self.loop.call_soon_threadsafe(self.inbox.put_nowait, ("rad", line))

            threading.Thread(target=read, daemon=True).start()
            await self.pump(lambda: len(self.lines) > before, float(args[0]) if args else 60)
        elif cmd == "atervand":
            await self.connect_ws()
            await self.send_ws({"type": "reconnect", "key": self.reconnect_key})
            self.start_reader()
        elif cmd in filer.STEG:
            await filer.steg(self, cmd, args, emit)
        elif cmd in nackflod.STEG:
            await nackflod.steg(self, args, emit)
        elif cmd in falska.STEG:
            await falska.steg(self, args, emit)
        elif cmd in rtpflod.STEG:
            await rtpflod.steg(self, args, emit)
        elif cmd == "pli":
            if not self.video.be_om_nyckelbild():
                raise Stopp("ingen videoström att be om en nyckelbild i")
        elif cmd == "tappa":
            self.video.tappa()
        elif cmd == "stor-bild":
            skickad = []

            def klar(storlek):
                skickad.append(storlek)
                self.loop.call_soon_threadsafe(self.inbox.put_nowait, ("bild",))

            if not presentation.stor_bild(self.peer.pipe, klar):
                raise Stopp("stor-bild utan --presentera")
            await self.pump(lambda: skickad, float(args[0]) if args else 20)
            emit(h="stor-bild", storlek=skickad[0])
        elif cmd == "bild":
            await self.pump(self.bild.finns, float(args[1]) if len(args) > 1 else 20)
            emit(h="bild", **self.bild.spara_png(args[0]))
        else:
            raise Stopp(f"okänt steg {cmd}")
        emit(h="steg", steg=text, ok=True)

    async def run(self):
        await self.connect_ws()
        await self.send_ws({"type": "create_session", "auth_token": self.args.token, "case_reference": None})
        created = json.loads(await asyncio.wait_for(self.ws.recv(), 10))
        if created.get("type") != "session_created":
            raise Stopp(f"väntade session_created, fick {created}")
        self.session = int(created["session"])
        self.code5 = int(created["code"])
        self.last3 = self.args.kod_slut if self.args.kod_slut is not None else random.randrange(1000)
        self.code = self.code5 * 1000 + self.last3
        self.reconnect_key = created.get("reconnect_key")
        emit(h="kod", kod=f"{self.code:08d}", session=str(self.session))
        self.start_reader()
        self.joined = False
        if "tyst" not in self.fel:
            self.ready_peer = self.new_peer()
        await self.pump(lambda: self.joined, self.args.vanta_gast)
        if "tyst" in self.fel:
            for s in self.args.steg:
                await self.step(s)
            return
        await self.make_offer()
        if not self.args.utan_anslutning:
            await self.pump(lambda: self.connected_told, self.args.vanta_anslutning)
        for s in self.args.steg:
            await self.step(s)


def utan_rtx(offer):
    """The offer without its retransmission formats (RTX) and their streams:
    lost packets can then come again only on the stream they were lost on."""
    pts = re.findall(r"^a=rtpmap:(\d+) rtx/", offer, flags=re.M)
    rtx_ssrcs = re.findall(r"^a=ssrc-group:FID \d+ (\d+)", offer, flags=re.M)
    ut = []
    for line in offer.splitlines(keepends=True):
        if any(re.match(rf"a=(rtpmap|fmtp|rtcp-fb):{pt}\b", line) for pt in pts):
            continue
        if line.startswith("a=ssrc-group:FID ") or any(line.startswith(f"a=ssrc:{s} ") for s in rtx_ssrcs):
            continue
        if line.startswith("m=video "):
            falt = line.rstrip("\r\n").split(" ")
            line = " ".join(falt[:3] + [f for f in falt[3:] if f not in pts]) + line[len(line.rstrip("\r\n")):]
        ut.append(line)
    return "".join(ut)


def erbjud_utokningar(offer, utokningar):
    """The offer with a browser's header extensions in its video section
    (after its a=mid line), as a browser offers them; webrtcbin offers none."""
    if not utokningar:
        return offer
    rader = "".join(f"a=extmap:{i} {uri}\r\n" for i, uri in sorted(utokningar.items()))
    delar = re.split(r"(?=^m=)", offer, flags=re.M)
    for n, del_ in enumerate(delar):
        if del_.startswith("m=video "):
            delar[n] = re.sub(r"(^a=mid:\S+\r?\n)", lambda m: m.group(1) + rader, del_, count=1, flags=re.M)
            break
    return "".join(delar)


def warm_up():
    """Loads the stack's plugins and makes the process's DTLS certificate
    (created with the first dtlsdec, shared by every later one) while we wait
    for the guest, so that the offer does not wait for them."""
    for name in ("dtlsdec", "dtlssrtpenc", "dtlssrtpdec", "sctpenc", "sctpdec", "nicesrc", "nicesink",
                 "rtpbin", "rtpfunnel", "webrtcbin"):
        Gst.ElementFactory.make(name, None)


def main():
    p = argparse.ArgumentParser(description="Teknikerns testkonsol")
    p.add_argument("--server", required=True, help="wss://värd:port")
    p.add_argument("--ca", default=os.environ.get("SSL_CERT_FILE"))
    p.add_argument("--token", default="test-token")
    p.add_argument("--bind", action="append", default=[], help="ICE-adress (kan upprepas)")
    p.add_argument("--kod-slut", type=int, default=None, help="kodens tre sista siffror")
    p.add_argument("--fel", action="append", default=[])
    p.add_argument("--profil", default="640034", help="profile-level-id i erbjudandets H.264")
    p.add_argument("--steg", action="append", default=[])
    p.add_argument("--vanta-gast", type=float, default=60)
    p.add_argument("--vanta-anslutning", type=float, default=40)
    p.add_argument("--utan-video", action="store_true", help="erbjud ingen videosektion: skärmen som kakel")
    p.add_argument("--utokningar", action="store_true",
                   help="erbjud en webbläsares RTP-huvudutökningar (mid, twcc, uppspelningsfördröjning …)")
    p.add_argument("--webblasar-rtcp", action="store_true",
                   help="skicka också RTCP som en webbläsare: tom mottagarrapport, vadderad transportåterkoppling")
    p.add_argument("--utan-rtx", action="store_true",
                   help="erbjud ingen RTX: förlorade paket kan bara komma igen på sin egen ström")
    p.add_argument("--prov", default=None, help="X,Y: skriv bildpunkten där för varje ny bild")
    p.add_argument("--utan-anslutning", action="store_true",
                   help="kör stegen direkt efter erbjudandet, utan att vänta på förbindelsen")
    presentation.lagg_till_argument(p)
    args = p.parse_args()
    global VIDEO_CAPS
    VIDEO_CAPS = VIDEO_CAPS.replace("640034", args.profil)
    Gst.init(None)
    threading.Thread(target=warm_up, daemon=True).start()
    presentation.valj(args)

    async def run():
        console = Console(args)
        try:
            await console.run()
        finally:
            for peer in (console.peer, console.ready_peer):
                if peer:
                    peer.close()
            if console.ws:
                await console.ws.close()

    try:
        asyncio.run(run())
    except Stopp as e:
        emit(h="fel", text=str(e))
        sys.exit(1)
    emit(h="slut")


if __name__ == "__main__":
    main()
