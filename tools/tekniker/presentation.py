"""The console presents its own screen: a test pattern it draws, sent as H.264
on the offer's video section, and the guest's input in the view read back.

The pattern is GStreamer's SMPTE colour bars (videotestsrc pattern 0) at a
fixed size, so that a test can compare what the guest shows with the same
bars drawn here (monster(), skillnad()). Its bottom right quarter is new noise
in every picture and is left out of the comparison. The encoder is OpenH264
(gst-plugins-bad).

The guest's RequestKeyframe is answered with a keyframe (Nyckelbilder;
with --bara-rtcp it is not, as a browser page's console cannot), and so is its RTCP as a browser answers it (Aterkoppling): each PLI or FIR about
the presented stream, and each NACKed packet is sent again on the stream's own
SSRC with its own sequence number (a browser without RTX), while it is among
the last HISTORIK sent (within SRTP's window on the sending side); one sent longer ago is
answered with a keyframe, one never sent is left. Printed, from GStreamer's
threads:
  {"h": "presentation-begaran", "typ": "PLI"|"FIR", "t": …}   each as it arrives
  {"h": "presentation-omsandning", "nack_paket", "begarda", "omskickade",
   "for_gamla", "okanda", "t"}        once a second while they change: the NACK
                                      packets, the numbers they asked for, those
                                      sent again, too old, never sent
Every keyframe that leaves the encoder is printed with its cause:
  {"h": "presentation-nyckelbild", "orsak": "begard"|"egen"|"tappad", "t": …}
"begard" is the first after a request (requests while one is on its way
make no other), "egen" one the encoder made on its own
(the periodic one, a new size), "t" the console's monotonic clock. With
--tappa-forsta-nyckelbild the presentation's first keyframe is thrown away
("tappad") and the encoder makes none on its own: the guest gets a picture only
from the keyframe it asks for. With --bara-begarda-nyckelbilder the encoder
makes none on its own either, as a browser presenting a screen: after its
first, a keyframe comes only when asked for. --bildfrekvens sets the pictures
a second (few: a screen that hardly moves).

The step "stor-bild" presents one picture of noise at STOR_BREDD × STOR_HOJD
and then the bars again (stor_bild()): noise is the encoder's worst case, so
that picture's keyframe is far above what the guest can pass on in one piece.

The guest's input over the presented picture arrives on "ravlon.input" as
InputEvents; indata() decodes one into the form the console prints:
  {"typ": "MouseMove", "x": 0.5, "y": 0.25}
  {"typ": "MouseButton", "knapp": "Left", "ner": true, "x": …, "y": …}
  {"typ": "MouseScroll", "dx": 0, "dy": -1, "x": …, "y": …}
  {"typ": "Key", "scancode": 30, "extended": false, "ner": true}
  {"typ": "ReleaseAll"}
"""
import collections
import queue
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstVideo", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import Gst, GstVideo, GstWebRTC  # noqa: E402

import kodning  # noqa: E402
import rtcp  # noqa: E402

BREDD, HOJD = 640, 480
BILDFREKVENS = 15
# Microseconds the console waits after each packet of the presentation.
TAKT_US = 500
# Noise at this size gives a keyframe of about 1.6 MB here, well above 1 MiB.
STOR_BREDD, STOR_HOJD = 2560, 1440
# The encoder's longest interval between keyframes: in effect none of its own.
INGA_EGNA = 2**31 - 1
# The presented packets kept for sending again, about a second of a screen
# at full rate as a browser keeps them; SRTP's window on the sending side is
# wider, so that it protects each of them a second time.
HISTORIK = 1024
# The sequence numbers sent that are remembered, to tell a packet sent too
# long ago from one never sent.
SKICKADE = 4096
# SRTP's window on the sending side, wider than the history: the stream's own
# packets still go out after one slipped in far ahead of them (rtpflod.py).
SRTP_FONSTER = 8192
# The packets another slipped in among the presented stream's (rtpflod.py):
# not the sender's, so not kept to be sent again.
INSKJUTNA = set()
# How long a keyframe asked for may take to leave the encoder (a picture at
# the fewest pictures a second, and more), after which a request is sent again.
VANTAD_NYCKELBILD_S = 2.0
# A packet is sent again at most once within this time, however often it is
# asked for: the copy already on its way answers them all.
OMSAND_S = 0.01
# Set by main() from --presentera; None: the console presents nothing.
installning = None


class Installning:
    def __init__(self, bredd=BREDD, hojd=HOJD, bildfrekvens=BILDFREKVENS, tappa_forsta=False, bara_rtcp=False,
                 bara_begarda=False):
        self.bredd, self.hojd, self.bildfrekvens = bredd, hojd, bildfrekvens
        self.tappa_forsta, self.bara_rtcp = tappa_forsta, bara_rtcp
        # Keyframes only when asked for, as a browser sends a screen.
        self.bara_begarda = bara_begarda or tappa_forsta


def lagg_till_argument(parser):
    parser.add_argument("--presentera", action="store_true",
                        help="skicka en testbild (SMPTE-staplar) som H.264 på videospåret")
    parser.add_argument("--tappa-forsta-nyckelbild", action="store_true",
                        help="med --presentera: kasta presentationens första nyckelbild och gör inga egna; "
                             "bara gästens RequestKeyframe ger en")
    parser.add_argument("--bara-begarda-nyckelbilder", action="store_true",
                        help="med --presentera: inga egna nyckelbilder, bara de gästen ber om (som en webbläsare)")
    parser.add_argument("--bildfrekvens", type=int, default=BILDFREKVENS,
                        help="med --presentera: bilder per sekund (få: en skärm som står nästan still)")
    parser.add_argument("--bara-rtcp", action="store_true",
                        help="med --presentera: svara bara på RTCP, som en webbläsare: "
                             "RequestKeyframe på kontrollkanalen ger ingen nyckelbild")


def valj(args):
    global installning
    installning = (Installning(bildfrekvens=getattr(args, "bildfrekvens", BILDFREKVENS),
                               tappa_forsta=getattr(args, "tappa_forsta_nyckelbild", False),
                               bara_begarda=getattr(args, "bara_begarda_nyckelbilder", False),
                               bara_rtcp=getattr(args, "bara_rtcp", False))
                   if getattr(args, "presentera", False) else None)


class Nyckelbilder:
    """The presentation's keyframes: forced when the guest asks for one, each
    printed with its cause as it leaves the encoder (`skriv` is the console's
    line printer; the probe runs on GStreamer's thread)."""

    def __init__(self, kodare, tappa_forsta, skriv, bara_rtcp=False):
        self.kodare, self.tappa, self.skriv = kodare, tappa_forsta, skriv
        self.bara_rtcp = bara_rtcp
        self.begard = None  # when the keyframe still to come was asked for
        self.lock = threading.Lock()
        kodare.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self._probe)

    def pa_kontrollkanalen(self):
        """The guest's RequestKeyframe: a keyframe, unless the console answers
        only RTCP, as a browser page's console can (its encoder hears only that)."""
        if not self.bara_rtcp:
            self.begar()

    def begar(self):
        """A keyframe for a request. One already asked for and not yet out
        answers it too: the guest asks on the control channel and by RTCP at
        once, and the two can reach the encoder a picture apart."""
        nu = time.monotonic()
        with self.lock:
            if self.begard is not None and nu - self.begard < VANTAD_NYCKELBILD_S:
                return
            self.begard = nu
        self.kodare.send_event(GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, True, 0))

    def _probe(self, pad, info):
        if info.get_buffer().has_flags(Gst.BufferFlags.DELTA_UNIT):
            return Gst.PadProbeReturn.OK
        with self.lock:
            if self.tappa:
                orsak, self.tappa = "tappad", False
            elif self.begard is not None:
                orsak, self.begard = "begard", None
            else:
                orsak = "egen"
        self.skriv(h="presentation-nyckelbild", orsak=orsak, t=time.monotonic())
        return Gst.PadProbeReturn.DROP if orsak == "tappad" else Gst.PadProbeReturn.OK


def rtp_header(data):
    """(SSRC, sequence number) of an RTP packet, None when it is none."""
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    return int.from_bytes(data[8:12], "big"), int.from_bytes(data[2:4], "big")


def buffers(info):
    """The buffers a probe sees: one, or each of a list."""
    if info.type & Gst.PadProbeType.BUFFER_LIST:
        lista = info.get_buffer_list()
        return [lista.get(k) for k in range(lista.length())]
    return [info.get_buffer()]


def read(buf):
    return buf.extract_dup(0, buf.get_size())


class Historik:
    """The presented packets as they left the RTP session: the newest
    HISTORIK of them whole, the numbers of the newest SKICKADE."""

    def __init__(self):
        self.paket = collections.OrderedDict()  # sequence number → bytes, oldest first
        self.nummer = collections.OrderedDict()  # sequence number → None, oldest first
        self.ssrc = None
        self.senaste = None  # the newest sequence number

    def lagg(self, data):
        """Keeps a packet, when it is the stream's newest (a packet sent again
        passes the same way and is not kept twice)."""
        head = rtp_header(data)
        if head is None or data in INSKJUTNA:
            INSKJUTNA.discard(data)
            return
        ssrc, seq = head
        if self.ssrc is not None and ssrc != self.ssrc:
            return
        if self.senaste is not None and not 0 < (seq - self.senaste) & 0xFFFF < 0x8000:
            return
        self.ssrc, self.senaste = ssrc, seq
        for minne, granse, varde in ((self.paket, HISTORIK, data), (self.nummer, SKICKADE, None)):
            minne[seq] = varde
            while len(minne) > granse:
                minne.popitem(last=False)

    def hitta(self, seq):
        """The packet to send again for `seq`: its bytes, "for_gamla" when it
        was sent but SRTP would refuse it again, "okanda" when never sent."""
        if self.senaste is not None and (self.senaste - seq) & 0xFFFF < HISTORIK and seq in self.paket:
            return self.paket[seq]
        return "for_gamla" if seq in self.nummer else "okanda"


class Aterkoppling:
    """Answers the guest's RTCP about the presented stream (see the module's
    text). The probes only read and queue; the answers go from a thread of
    their own, which pushes the packets sent again where the RTP session hands
    its RTP on, through the console's SRTP as the first time."""

    def __init__(self, pipe, nyckelbilder, skriv):
        self.nyckelbilder, self.skriv = nyckelbilder, skriv
        self.lock = threading.Lock()
        self.historik = Historik()
        self.ut = None  # the RTP session's RTP output
        self.omsant = {}  # sequence number → when it was last sent again
        self.rakning = {"nack_paket": 0, "begarda": 0, "omskickade": 0, "for_gamla": 0, "okanda": 0}
        self.att_gora = queue.SimpleQueue()
        self.sessioner = set()
        rtcp.every_element(pipe, self._element)
        threading.Thread(target=self._svara, daemon=True).start()
        threading.Thread(target=self._rapportera, daemon=True).start()

    def _element(self, _bin, _sub, element):
        factory = element.get_factory()
        name = factory.get_name() if factory is not None else None
        if name == "srtpenc":
            # As a browser's SRTP does, it protects a packet of its window again.
            element.set_property("allow-repeat-tx", True)
            element.set_property("replay-window-size", SRTP_FONSTER)
        elif name == "rtpsession" and element not in self.sessioner:
            self.sessioner.add(element)
            element.connect("pad-added", self._pad)
            for pad in list(element.pads):
                self._pad(element, pad)

    def _pad(self, _session, pad):
        if pad.get_name() == "send_rtp_src":
            with self.lock:
                self.ut = pad
            pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self._skickat)
        elif pad.get_name() == "recv_rtcp_sink":
            pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self._rtcp_in)

    def _skickat(self, _pad, info):
        with self.lock:
            for buf in buffers(info):
                self.historik.lagg(read(buf))
        return Gst.PadProbeReturn.OK

    def _rtcp_in(self, _pad, info):
        now = time.monotonic()
        for buf in buffers(info):
            for item in rtcp.feedback(read(buf)):
                self.att_gora.put((now, item))
        return Gst.PadProbeReturn.OK

    def ta(self, now, item):
        """One item of the guest's feedback: the packets to send again, and
        whether it asks for a keyframe."""
        kind, ssrc, numbers = item
        with self.lock:
            if ssrc != self.historik.ssrc:
                return [], False
            if kind != "NACK":
                self.skriv(h="presentation-begaran", typ=kind, t=now)
                return [], True
            self.rakning["nack_paket"] += 1
            self.rakning["begarda"] += len(numbers)
            igen, nyckelbild = [], False
            for seq in numbers:
                funnet = self.historik.hitta(seq)
                if isinstance(funnet, str):
                    self.rakning[funnet] += 1
                    nyckelbild |= funnet == "for_gamla"
                elif now - self.omsant.get(seq, -OMSAND_S) >= OMSAND_S:
                    self.omsant[seq] = now
                    igen.append(funnet)
            for gammal in [s for s, t in self.omsant.items() if now - t > 1]:
                del self.omsant[gammal]
            return igen, nyckelbild

    def _svara(self):
        while True:
            now, item = self.att_gora.get()
            igen, nyckelbild = self.ta(now, item)
            with self.lock:
                ut = self.ut
            for data in igen:
                if ut is not None and ut.push(Gst.Buffer.new_wrapped(data)) == Gst.FlowReturn.OK:
                    with self.lock:
                        self.rakning["omskickade"] += 1
            if nyckelbild:
                self.nyckelbilder.begar()

    def _rapportera(self):
        sett = None
        while True:
            time.sleep(1)
            with self.lock:
                nu = dict(self.rakning)
            if nu != sett:
                sett = nu
                self.skriv(h="presentation-omsandning", t=time.monotonic(), **nu)


def koppla(pipe, webrtc, video_caps, skriv):
    """Links the test pattern into webrtcbin as a send-and-receive video
    section; its Nyckelbilder, or None when the console presents nothing (the
    caller then adds a plain transceiver)."""
    if installning is None:
        return None
    i = installning
    egna = (f"gop-size={INGA_EGNA} scene-change-detection=false" if i.bara_begarda
            else f"gop-size={i.bildfrekvens * 2}")
    beskrivning = (
        "videotestsrc name=presentation-kalla is-live=true pattern=smpte ! "
        f"capsfilter name=presentation-storlek caps={bildformat(i.bredd, i.hojd, i.bildfrekvens)} ! "
        "videoconvert ! video/x-raw,format=I420 ! "
        # Every picture a keyframe would hide decoder faults; a short GOP keeps a
        # late joiner and a lost packet cheap.
        f"openh264enc name=presentation-kodare {egna} complexity=low "
        "rate-control=bitrate bitrate=1500000 ! "
        "video/x-h264,profile=constrained-baseline ! "
        "rtph264pay config-interval=-1 mtu=1200 aggregate-mode=zero-latency pt=96 ! "
        # The payloader hands over a whole picture at once; spaced out as a
        # sender's pacer would, a large one does not overflow the guest's
        # socket on loopback.
        f"identity sleep-time={TAKT_US}")
    kalla = Gst.parse_bin_from_description(beskrivning, True)
    pipe.add(kalla)
    caps = Gst.Caps.from_string(video_caps)
    filt = Gst.ElementFactory.make("capsfilter")
    filt.set_property("caps", caps)
    pipe.add(filt)
    kalla.link(filt)
    sink = webrtc.request_pad_simple("sink_%u")
    filt.get_static_pad("src").link(sink)
    trans = sink.get_property("transceiver")
    trans.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDRECV)
    trans.set_property("codec-preferences", caps)
    nyckelbilder = Nyckelbilder(pipe.get_by_name("presentation-kodare"), i.tappa_forsta, skriv, i.bara_rtcp)
    Aterkoppling(pipe, nyckelbilder, skriv)
    kalla.sync_state_with_parent()
    filt.sync_state_with_parent()
    return nyckelbilder


def bildformat(bredd, hojd, bildfrekvens):
    return f"video/x-raw,width={bredd},height={hojd},framerate={bildfrekvens}/1"


def stor_bild(pipe, klar):
    """Switches the presentation in `pipe` to noise at the large size and,
    as soon as that size's first keyframe has left the encoder, back to the
    bars: the size change makes the encoder start over with a keyframe both
    times. `klar(storlek)` gets the noise keyframe's size, on GStreamer's
    thread. False when `pipe` presents nothing."""
    kalla = pipe.get_by_name("presentation-kalla")
    if kalla is None:
        return False
    storlek = pipe.get_by_name("presentation-storlek")
    i = installning

    def probe(pad, info):
        buf = info.get_buffer()
        bredd = pad.get_current_caps().get_structure(0).get_value("width")
        # Pictures of the bars still on the way, a periodic keyframe among them.
        if bredd != STOR_BREDD or buf.has_flags(Gst.BufferFlags.DELTA_UNIT):
            return Gst.PadProbeReturn.OK
        kalla.set_property("pattern", "smpte")
        storlek.set_property("caps", Gst.Caps.from_string(bildformat(i.bredd, i.hojd, i.bildfrekvens)))
        klar(buf.get_size())
        return Gst.PadProbeReturn.REMOVE

    kodare = pipe.get_by_name("presentation-kodare")
    kodare.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, probe)
    kalla.set_property("pattern", "snow")
    storlek.set_property("caps", Gst.Caps.from_string(bildformat(STOR_BREDD, STOR_HOJD, i.bildfrekvens)))
    return True


def monster(bredd=BREDD, hojd=HOJD):
    """The pattern's first picture as RGB bytes (rows top to bottom)."""
    Gst.init(None)  # a test may call this before the console has started GStreamer
    pipe = Gst.parse_launch(
        f"videotestsrc pattern=smpte num-buffers=1 ! video/x-raw,width={bredd},height={hojd} ! "
        "videoconvert ! video/x-raw,format=RGB ! appsink name=ut sync=false")
    pipe.set_state(Gst.State.PLAYING)
    sample = pipe.get_by_name("ut").emit("pull-sample")
    buf = sample.get_buffer()
    ok, info = buf.map(Gst.MapFlags.READ)
    data = bytes(info.data)
    buf.unmap(info)
    pipe.set_state(Gst.State.NULL)
    # videoconvert pads RGB rows to four bytes.
    stride = (bredd * 3 + 3) & ~3
    return b"".join(data[y * stride:y * stride + bredd * 3] for y in range(hojd))


def skillnad(rgb, monstret, bredd=BREDD, hojd=HOJD):
    """Mean absolute difference per colour byte between a picture and the
    pattern, both RGB of bredd × hojd, outside the noise quarter."""
    summa, antal = 0, 0
    for y in range(hojd):
        slut = bredd * 3 // 4 if y >= hojd * 3 // 4 else bredd
        a = rgb[y * bredd * 3:(y * bredd + slut) * 3]
        b = monstret[y * bredd * 3:(y * bredd + slut) * 3]
        summa += sum(abs(p - q) for p, q in zip(a, b))
        antal += len(b)
    return summa / antal


def indata(data):
    """One InputEvent from the guest, decoded; raises kodning.Avkodningsfel."""
    r = kodning.Lasare(data)
    kind = r.varint(32)
    if kind == 0:
        out = {"typ": "MouseMove", "x": r.f32(), "y": r.f32()}
    elif kind == 1:
        knapp = r.varint(32)
        if knapp >= len(kodning.KNAPP):
            raise kodning.Avkodningsfel("okänd knapp")
        out = {"typ": "MouseButton", "knapp": kodning.KNAPP[knapp], "ner": r.boolean(), "x": r.f32(), "y": r.f32()}
    elif kind == 2:
        out = {"typ": "MouseScroll", "dx": r.signed(16), "dy": r.signed(16), "x": r.f32(), "y": r.f32()}
    elif kind == 3:
        out = {"typ": "Key", "scancode": r.varint(16), "extended": r.boolean(), "ner": r.boolean()}
    elif kind == 4:
        out = {"typ": "ReleaseAll"}
    else:
        raise kodning.Avkodningsfel(f"okänd indatahändelse {kind}")
    if r.pos != len(r.data):
        raise kodning.Avkodningsfel("bytes över")
    return out
