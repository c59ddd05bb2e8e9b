"""Receives the guest's screen as the video track: RTP → H.264 → RGB.

webrtcbin hands us the track's pad; behind it GStreamer's own depayloader
and decoder (the libav one, else openh264dec), which take the colours as the
stream describes them, and an appsink
that gives RGB pictures to SenasteBild. Every access unit that holds an IDR
is reported as one line {"h": "nyckelbild", "nr": n}, every decoded picture
counted in {"h": "videobild", "nr": n, "bredd", "hojd"}, so that a test can
see a keyframe come and the pictures stop. Called on GStreamer's threads:
`ut` must be safe to call from any thread.

Lost packets are asked for as a browser asks: the jitter buffer sends a
generic NACK (RFC 4585) for each missing sequence number (the transceiver's
do-nack, set in tekniker.py), and the depayloader asks for a keyframe (a
PLI) when a loss leaves the picture undecodable. A gap is asked for once it
is seen, when a later packet came: never a packet only expected, which a
still screen does not send. Then every packet of it is asked for, however
old, as a browser asks (up to its 1000); the jitter buffer by itself asks
only for those it still waits for, and asks again. The RTCP goes out as a
browser's (rtcp.py): each request after a report about the stream. Once a second while they
change, {"h": "forlust", "tappade", "nack", "dubbletter", "pli", "t"} tells
the packets lost for good, the retransmissions asked for, the duplicates
received, the keyframe requests sent and the monotonic clock.

tappa() loses the next packet for good, as if it and every resend of it
were lost on the way: {"h": "tappat", "seq", "t"} tells which and when.
"""
import threading
import time

import gi

gi.require_version("GstVideo", "1.0")
from gi.repository import Gst, GstVideo  # noqa: E402

import rtcp  # noqa: E402

# FFmpeg's decoder shows each picture at once; OpenH264's holds a High-profile
# picture back until the next one comes, which would hide the last change of a
# still screen.
AVKODARE = ("avdec_h264", "openh264dec")
NAL_IDR = 5
# How long the copies of a packet lost on purpose are lost too: well past the
# jitter buffer's last retransmission request.
TAPPAD_S = 5
# The most packets of one gap asked for, as a browser's NACK list holds; a
# longer gap is left to the keyframe the loss asks for.
LUCKA_MAX = 1000
# How long the RTP session may hold such a request back: until its next
# regular report at the latest.
LUCKA_FRIST_MS = 5000
MID = "urn:ietf:params:rtp-hdrext:sdes:mid"
TWCC = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
FORDROJNING = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
# The header extensions a browser offers for receiving video, with a
# browser's ids: those the guest is asked to take, and two it should leave.
ERBJUDNA_UTOKNINGAR = {
    2: "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
    4: TWCC,
    5: FORDROJNING,
    6: "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type",
    9: MID,
    10: "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
    11: "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
}


def har_idr(data):
    """Whether an Annex B access unit holds an IDR slice."""
    i, n = 0, len(data)
    while i + 3 < n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if data[i + 3] & 0x1F == NAL_IDR:
                return True
            i += 3
        else:
            i += 1
    return False


def rgb_av_argb64(data, bredd, hojd):
    """Tightly packed RGB out of ARGB64 (rows of bredd × 8 bytes, each component
    16 bits in the machine's little-endian order): the high byte of R, G, B."""
    d = bytes(data[:bredd * hojd * 8])
    rgb = bytearray(bredd * hojd * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = d[3::8], d[5::8], d[7::8]
    return bytes(rgb)


def rtp_utokningar(data):
    """The one-byte header extensions of an RTP packet: {id: bytes}."""
    if len(data) < 12 or not data[0] & 0x10:
        return {}
    start = 12 + 4 * (data[0] & 0x0F)
    if len(data) < start + 4 or data[start:start + 2] != b"\xbe\xde":
        return {}
    slut = start + 4 + 4 * int.from_bytes(data[start + 2:start + 4], "big")
    i, ut = start + 4, {}
    while i < min(slut, len(data)):
        if data[i] == 0:
            i += 1
            continue
        ident, langd = data[i] >> 4, (data[i] & 0x0F) + 1
        ut[ident] = bytes(data[i + 1:i + 1 + langd])
        i += 1 + langd
    return ut


class VideoMottagare:
    def __init__(self, pipe, bild, ut, utokningar=None):
        self.pipe = pipe
        self.bild = bild
        self.ut = ut
        # The offer's extension ids by URI; what the guest writes in them is
        # printed once per change: {"h": "rtp-utokningar", "mid", "fordrojning", "twcc"}.
        self.utokningar = utokningar or {}
        self.sett_utokningar = None
        self.nyckelbilder = 0
        self.bilder = 0
        self.kopplad = False
        self.depay = None
        self.buffertar = []  # the jitter buffers of the receiving RTP session
        self.pli = 0
        self.rapporter = rtcp.Rapporter(ut)
        self.tappa_nasta = False
        self.tappat = None  # (ssrc, seq, monotonic time) of the packet lost on purpose
        self.hogsta = {}  # the newest sequence number seen, by SSRC
        self.luckor_begarda = 0  # the packets of seen gaps asked for here
        rtcp.every_element(pipe, self._element_tillagt)
        threading.Thread(target=self._rapportera_forlust, daemon=True).start()

    def _element_tillagt(self, _bin, _sub, element):
        factory = element.get_factory()
        if factory is None:
            return
        if factory.get_name() == "rtpsession":
            self.rapporter.attach(element)
        elif factory.get_name() == "rtpjitterbuffer" and element not in self.buffertar:
            self.buffertar.append(element)
            # On by default with do-nack, it asks for the packet it expects
            # next when that is late: on a still screen a packet not sent yet.
            element.set_property("rtx-next-seqnum", False)
            element.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self._paket_in)

    def forlust(self):
        """The loss figures summed over the jitter buffers, and the PLIs sent."""
        ut = {"tappade": 0, "nack": 0, "dubbletter": 0}
        for jb in list(self.buffertar):
            s = jb.get_property("stats")
            ut["tappade"] += s.get_value("num-lost")
            ut["nack"] += s.get_value("rtx-count")
            ut["dubbletter"] += s.get_value("num-duplicates")
        ut["nack"] += self.luckor_begarda
        ut["pli"] = self.pli
        return ut

    def _rapportera_forlust(self):
        sett = None
        while True:
            time.sleep(1)
            nu = self.forlust()
            if nu != sett:
                sett = nu
                self.ut(h="forlust", t=time.monotonic(), **nu)

    def pad_added(self, _webrtc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC or self.kopplad:
            return
        caps = pad.get_current_caps()
        if caps is not None and "H264" not in caps.to_string():
            self.ut(h="videospar", kodek="okand", caps=caps.to_string())
            return
        self.kopplad = True
        bytestrom = Gst.ElementFactory.make("capsfilter")
        bytestrom.set_property("caps", Gst.Caps.from_string("video/x-h264,stream-format=byte-stream,alignment=au"))
        delar = [Gst.ElementFactory.make("rtph264depay"), Gst.ElementFactory.make("h264parse"), bytestrom]
        # A loss the retransmissions did not mend leaves the picture broken
        # until the next keyframe: ask for one at once, as a browser does.
        delar[0].set_property("request-keyframe", True)
        delar[0].get_static_pad("sink").add_probe(Gst.PadProbeType.EVENT_UPSTREAM, self._uppat)
        avkodare = next((Gst.ElementFactory.make(n) for n in AVKODARE if Gst.ElementFactory.find(n)), None)
        if avkodare is None:
            self.ut(h="fel", text="ingen H.264-avkodare i GStreamer")
            return
        # The colours as the stream describes them (its SPS says how they were
        # converted), as any decoder would take them: nothing is assumed here.
        if avkodare.find_property("max-threads") is not None:
            avkodare.set_property("max-threads", 1)  # frame threads would hold pictures back too
        konv = Gst.ElementFactory.make("videoconvert")
        filter_ = Gst.ElementFactory.make("capsfilter")
        # 16 bits a component: videoconvert's 8-bit path rounds its matrix to
        # 8-bit steps and is off by up to 6 levels on pure colours; this one
        # is exact, and the high bytes are the RGB (rgb_av_argb64).
        filter_.set_property("caps", Gst.Caps.from_string("video/x-raw,format=ARGB64"))
        sink = Gst.ElementFactory.make("appsink")
        sink.set_property("emit-signals", True)
        sink.set_property("sync", False)
        sink.set_property("max-buffers", 4)
        sink.set_property("drop", True)
        sink.connect("new-sample", self._ny_bild)
        kedja = delar + [avkodare, konv, filter_, sink]
        for e in kedja:
            self.pipe.add(e)
        for a, b in zip(kedja, kedja[1:]):
            a.link(b)
        # Whole access units in byte-stream form: one look per unit.
        parse_ut = bytestrom.get_static_pad("src")
        delar[1].set_property("config-interval", -1)
        parse_ut.add_probe(Gst.PadProbeType.BUFFER, self._access_unit)
        for e in kedja:
            e.sync_state_with_parent()
        if self.utokningar:
            pad.add_probe(Gst.PadProbeType.BUFFER, self._rtp_paket)
        pad.link(delar[0].get_static_pad("sink"))
        self.depay = delar[0]
        self.ut(h="videospar", kodek="H264", avkodare=avkodare.get_factory().get_name())

    def be_om_nyckelbild(self):
        """Asks the guest for a keyframe the way a decoder does: a force-key-unit
        event upstream, which the RTP session sends as a PLI."""
        if self.depay is None:
            return False
        event = GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, False, 0)
        return self.depay.get_static_pad("src").send_event(event)

    def tappa(self):
        self.tappa_nasta = True

    def _uppat(self, pad, info):
        """Counts the keyframe requests on their way to the RTP session, which
        sends each as a PLI, as a browser asks. One that wants all headers
        would go as a FIR: it goes on as one that does not."""
        event = info.get_event()
        if not GstVideo.video_event_is_force_key_unit(event):
            return Gst.PadProbeReturn.OK
        _, _, all_headers, count = GstVideo.video_event_parse_upstream_force_key_unit(event)
        if all_headers:
            pad.push_event(GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, False, count))
            return Gst.PadProbeReturn.DROP
        self.pli += 1
        return Gst.PadProbeReturn.OK

    def _paket_in(self, pad, info):
        buf = info.get_buffer()
        if buf.get_size() < 12:
            return Gst.PadProbeReturn.OK
        huvud = buf.extract_dup(0, 12)
        ssrc, seq = int.from_bytes(huvud[8:12], "big"), int.from_bytes(huvud[2:4], "big")
        if self._tappas(ssrc, seq):
            return Gst.PadProbeReturn.DROP
        self._be_om_luckan(pad, ssrc, seq)
        return Gst.PadProbeReturn.OK

    def _tappas(self, ssrc, seq):
        """Whether this is the packet tappa() asked for, or a copy of it."""
        if self.tappa_nasta:
            self.tappa_nasta = False
            self.tappat = (ssrc, seq, time.monotonic())
            self.ut(h="tappat", seq=seq, t=self.tappat[2])
            return True
        if self.tappat is None:
            return False
        if time.monotonic() - self.tappat[2] > TAPPAD_S:
            self.tappat = None
            return False
        return (ssrc, seq) == self.tappat[:2]

    def _be_om_luckan(self, jb_in, ssrc, seq):
        """Asks for every packet missing before this one, when it is the
        newest yet: through the RTP session, as the jitter buffer asks."""
        senast = self.hogsta.get(ssrc)
        fram = (seq - senast) & 0xFFFF if senast is not None else 1
        if not 0 < fram < 0x8000:
            return  # an older packet: a resend, or one that came late
        self.hogsta[ssrc] = seq
        if not 1 < fram <= LUCKA_MAX + 1:
            return
        for saknad in range(senast + 1, senast + fram):
            begaran = Gst.Structure.from_string(
                f"GstRTPRetransmissionRequest, ssrc=(uint){ssrc}, seqnum=(uint){saknad & 0xFFFF}, "
                f"deadline=(uint){LUCKA_FRIST_MS}, delay=(uint)0, avg-rtt=(uint)0")[0]
            jb_in.push_event(Gst.Event.new_custom(Gst.EventType.CUSTOM_UPSTREAM, begaran))
        self.luckor_begarda += fram - 1

    def _rtp_paket(self, _pad, info):
        buf = info.get_buffer()
        ok, karta = buf.map(Gst.MapFlags.READ)
        if not ok:
            return Gst.PadProbeReturn.OK
        try:
            ext = rtp_utokningar(bytes(karta.data[:64]))
        finally:
            buf.unmap(karta)
        mid = ext.get(self.utokningar.get(MID))
        delay = ext.get(self.utokningar.get(FORDROJNING))
        sett = {"mid": mid.decode("ascii", "replace") if mid is not None else None,
                "fordrojning": [int.from_bytes(delay, "big") >> 12, int.from_bytes(delay, "big") & 0xFFF]
                if delay is not None and len(delay) == 3 else None,
                "twcc": self.utokningar.get(TWCC) in ext}
        if sett != self.sett_utokningar:
            self.sett_utokningar = sett
            # A playout delay of 0..0 asks us to show each picture at once,
            # which the appsink does (it never waits for a clock).
            self.ut(h="rtp-utokningar", **sett)
        return Gst.PadProbeReturn.OK

    def _access_unit(self, _pad, info):
        buf = info.get_buffer()
        ok, karta = buf.map(Gst.MapFlags.READ)
        if ok:
            try:
                if har_idr(karta.data):
                    self.nyckelbilder += 1
                    self.ut(h="nyckelbild", nr=self.nyckelbilder, storlek=buf.get_size(), t=time.monotonic())
            finally:
                buf.unmap(karta)
        return Gst.PadProbeReturn.OK

    def _ny_bild(self, sink):
        sample = sink.emit("pull-sample")
        if sample is None:
            return Gst.FlowReturn.OK
        s = sample.get_caps().get_structure(0)
        bredd, hojd = s.get_value("width"), s.get_value("height")
        buf = sample.get_buffer()
        ok, karta = buf.map(Gst.MapFlags.READ)
        if not ok:
            return Gst.FlowReturn.OK
        try:
            rgb = rgb_av_argb64(karta.data, bredd, hojd)
        finally:
            buf.unmap(karta)
        self.bilder += 1
        self.bild.satt(bredd, hojd, rgb, "video")
        self.ut(h="videobild", nr=self.bilder, bredd=bredd, hojd=hojd)
        return Gst.FlowReturn.OK
