"""Receives the guest's screen as the video track: RTP → H.264 → RGB.

webrtcbin hands us the track's pad; behind it GStreamer's own depayloader
and decoder (the libav one, else openh264dec) and an appsink
that gives RGB pictures to SenasteBild. Every access unit that holds an IDR
is reported as one line {"h": "nyckelbild", "nr": n}, every decoded picture
counted in {"h": "videobild", "nr": n, "bredd", "hojd"}, so that a test can
see a keyframe come and the pictures stop. Called on GStreamer's threads:
`ut` must be safe to call from any thread.
"""
import gi

gi.require_version("GstVideo", "1.0")
from gi.repository import Gst, GstVideo  # noqa: E402

# FFmpeg's decoder shows each picture at once; OpenH264's holds a High-profile
# picture back until the next one comes, which would hide the last change of a
# still screen.
AVKODARE = ("avdec_h264", "openh264dec")
NAL_IDR = 5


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


def rgb_rader(data, bredd, hojd, stride):
    """Tightly packed RGB rows out of a buffer whose rows are `stride` long."""
    if stride == bredd * 3:
        return bytes(data[:bredd * 3 * hojd])
    return b"".join(bytes(data[y * stride:y * stride + bredd * 3]) for y in range(hojd))


class VideoMottagare:
    def __init__(self, pipe, bild, ut):
        self.pipe = pipe
        self.bild = bild
        self.ut = ut
        self.nyckelbilder = 0
        self.bilder = 0
        self.kopplad = False
        self.depay = None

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
        avkodare = next((Gst.ElementFactory.make(n) for n in AVKODARE if Gst.ElementFactory.find(n)), None)
        if avkodare is None:
            self.ut(h="fel", text="ingen H.264-avkodare i GStreamer")
            return
        # The guest converts with BT.601 in limited range and says nothing of it
        # in the stream; the decoder would assume BT.709 for a picture this big.
        farg = Gst.ElementFactory.make("capssetter")
        farg.set_property("caps", Gst.Caps.from_string("video/x-raw,colorimetry=bt601"))
        if avkodare.find_property("max-threads") is not None:
            avkodare.set_property("max-threads", 1)  # frame threads would hold pictures back too
        konv = Gst.ElementFactory.make("videoconvert")
        filter_ = Gst.ElementFactory.make("capsfilter")
        filter_.set_property("caps", Gst.Caps.from_string("video/x-raw,format=RGB"))
        sink = Gst.ElementFactory.make("appsink")
        sink.set_property("emit-signals", True)
        sink.set_property("sync", False)
        sink.set_property("max-buffers", 4)
        sink.set_property("drop", True)
        sink.connect("new-sample", self._ny_bild)
        kedja = delar + [avkodare, farg, konv, filter_, sink]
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
        pad.link(delar[0].get_static_pad("sink"))
        self.depay = delar[0]
        self.ut(h="videospar", kodek="H264", avkodare=avkodare.get_factory().get_name())

    def be_om_nyckelbild(self):
        """Asks the guest for a keyframe the way a decoder does: a force-key-unit
        event upstream, which the RTP session sends as a PLI."""
        if self.depay is None:
            return False
        event = GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, True, 0)
        return self.depay.get_static_pad("src").send_event(event)

    def _access_unit(self, _pad, info):
        buf = info.get_buffer()
        ok, karta = buf.map(Gst.MapFlags.READ)
        if ok:
            try:
                if har_idr(karta.data):
                    self.nyckelbilder += 1
                    self.ut(h="nyckelbild", nr=self.nyckelbilder, storlek=buf.get_size())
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
            stride = (bredd * 3 + 3) & ~3
            if len(karta.data) < stride * hojd:
                stride = bredd * 3
            rgb = rgb_rader(karta.data, bredd, hojd, stride)
        finally:
            buf.unmap(karta)
        self.bilder += 1
        self.bild.satt(bredd, hojd, rgb, "video")
        self.ut(h="videobild", nr=self.bilder, bredd=bredd, hojd=hojd)
        return Gst.FlowReturn.OK
