"""Crafted RTP in the console's presented stream: the step
`rtp-flod <variant> <sek> <per-sek> [fortsatt]` (with --presentera).

The presented stream's own packets stop at the payloader, and once those
already past it have gone out (the payloader's next packet is held back),
packets made here go out on its SSRC and payload type, pushed where the
console's RTP session hands its RTP on: they go through the console's SRTP
as any packet of the stream does. Paced evenly over the given time, on the
caller's thread. Each variant (VARIANTER) is one of two kinds:
  in place   the crafted packets continue the stream's sequence numbers and
             RTP time, in its place: its own stop for good (one of its own
             after a crafted jump would be further behind than the sending
             side's SRTP window, which refuses it with an error that stops the
             presentation's streaming thread for good)
  slipped in the crafted packets are another's among the stream's own, whose
             numbers they leave alone: they count from its last packet, the
             console's resend history does not keep them (presentation.py),
             and after them the stream goes on where it was held, its next
             number the one after its last (its RTP time kept, so it jumps
             by the pause); its encoder lost no picture meanwhile
Variants:
  "twcc-upprepad"  small packets of one picture (the marker on the last), carrying the
                   transport-wide sequence number extension (with the id the
                   answer took), whose numbers repeat: x, x+1, x, x+1, then
                   the next x (twcc_number())
  "hopp"           small packets whose sequence numbers jump JUMP ahead each,
                   each a picture of its own (RTP time moving, marker set)
  "hopp-fast"      the same jumps, all at one RTP time
  "jattebild"      a picture of HUGE_WIDTH × HUGE_HEIGHT: its SPS, PPS and
                   an IDR slice of HUGE_MACROBLOCKS flat macroblocks (the rest
                   missing) in one aggregation packet (STAP-A)
  "kapad-sps"      an SPS of 11 bytes that ends right after its picture size
                   (7680 × 4320 in field pairs, 16 references), no stop bit (a
                   reader that goes on finds zeros), its PPS and an IDR slice of
                   SMALL_MACROBLOCKS macroblocks (cut_picture())
  "smal-bild"      a monochrome High-profile picture of 16 × 1088 cropped to
                   1 × 1088, SMALL_MACROBLOCKS flat macroblocks (narrow_picture())
  "hopp-4097"      small packets, each FAR_STEP ahead of the one before (the
                   first of them too); each a picture
  (slipped in)
  "inskjutna-4097" the same, the first FAR_STEP ahead of the stream's last
  "ensam-1000", "ensam-4000"
                   a small packet that many numbers ahead of the stream's
                   last (more of them: each one further), a picture of its own
  "sen"            the stream is not held: its next packet is lost on the
                   way out (after the resend history kept it, so a NACK gets
                   it), and right after the one after it a small packet LATE
                   numbers behind that one goes: while the guest asks for the
                   lost one (late()); one packet, the time given is not used
  FORMATBILDER     a stream as an honest sender of its size, chroma format,
                   bit depth and references sends it: one IDR picture of one
                   I_PCM macroblock, then P pictures that skip every
                   macroblock (pcm_stream(); "grans-444-14": 7680 × 4320,
                   4:4:4, 14 bits, 5 references)
The small packets hold one filler NAL unit of two bytes: 14 bytes of RTP.
With "fortsatt" an in place flood's stream goes on after it, from the number
and RTP time after its last packet (Fortsattning), as a sender's stream that
the crafted packets were part of.

The guest's RTCP is watched as it arrives (decrypted) from the flood's start
until AFTER_S after its end: its generic NACKs are counted. One line:
  {"h": "rtp-flod", "paket": n, "byte": n, "nack_paket": n, "nack_byte": n,
   "fel": None, "slut_t": t, "forsta": seq, "sista": seq}
the packets and RTP bytes sent, the NACK packets received and their bytes,
the flow result that stopped the sending early, if one did, the monotonic
clock when the last packet went, and the sequence numbers of the first and
the last crafted packet ("sen": also "tappat", the number of the stream's
packet lost on the way out).
"""
import functools
import re
import threading
import time
import typing

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

import presentation  # noqa: E402
import rtcp  # noqa: E402
import video  # noqa: E402

STEG = ("rtp-flod",)
JUMP = 1000
HUGE_WIDTH = HUGE_HEIGHT = 8192
HUGE_MACROBLOCKS = 400
# The cut and the narrow pictures: one column of 1088 rows.
SMALL_MACROBLOCKS = 68
# A picture's step of RTP time (90 kHz) when it moves.
PICTURE_TICKS = 3000
# How long the guest's NACKs are still counted after the flood.
AFTER_S = 3.0
# The longest wait for the presented stream's next packet at the payloader.
STOP_S = 10.0
# "hopp-4097": each packet this far ahead of the one before, one more than a
# receiver that keeps a packet this far ahead of its stream apart lets pass.
FAR_STEP = 4097
# "sen": this far behind the stream's newest, more than the 256 a receiver
# still takes as late.
LATE = 300
FILLER = bytes([12, 0xFF])  # a filler NAL unit
STAP_A = 24


class Bits:
    """An RBSP written bit by bit (Exp-Golomb codes as H.264 §9.1 has them)."""

    def __init__(self):
        self.bits = []

    def u(self, n, varde):
        self.bits += [(varde >> (n - 1 - k)) & 1 for k in range(n)]

    def ue(self, varde):
        n = (varde + 1).bit_length()
        self.u(n - 1, 0)
        self.u(n, varde + 1)

    def se(self, varde):
        self.ue(2 * varde - 1 if varde > 0 else -2 * varde)

    def rbsp(self):
        """The bits with the stop bit, padded to a byte."""
        b = self.bits + [1]
        b += [0] * (-len(b) % 8)
        return bytes(int("".join(map(str, b[k:k + 8])), 2) for k in range(0, len(b), 8))


def nal(typ, rbsp):
    """A NAL unit (nal_ref_idc 3) with emulation prevention bytes."""
    ut, nollor = bytearray([0x60 | typ]), 0
    for byte in rbsp:
        if nollor >= 2 and byte <= 3:
            ut.append(3)
            nollor = 0
        ut.append(byte)
        nollor = nollor + 1 if byte == 0 else 0
    return bytes(ut)


def pps(sps_id=0, pps_id=0):
    """A CAVLC PPS of one slice group, no weighting, QP 26, deblocking control."""
    pps = Bits()
    pps.ue(pps_id)  # pic_parameter_set_id
    pps.ue(sps_id)  # seq_parameter_set_id
    pps.u(1, 0)  # entropy_coding_mode_flag: CAVLC
    pps.u(1, 0)  # bottom_field_pic_order_in_frame_present_flag
    pps.ue(0)  # num_slice_groups_minus1
    pps.ue(0)  # num_ref_idx_l0_default_active_minus1
    pps.ue(0)  # num_ref_idx_l1_default_active_minus1
    pps.u(1, 0)  # weighted_pred_flag
    pps.u(2, 0)  # weighted_bipred_idc
    pps.se(0)  # pic_init_qp_minus26
    pps.se(0)  # pic_init_qs_minus26
    pps.se(0)  # chroma_qp_index_offset
    pps.u(1, 1)  # deblocking_filter_control_present_flag
    pps.u(1, 0)  # constrained_intra_pred_flag
    pps.u(1, 0)  # redundant_pic_cnt_present_flag
    return nal(8, pps.rbsp())


def idr(idr_id, macroblocks, frame_num_bits=4, poc_lsb_bits=0, fields=False, chroma=True):
    """An IDR slice of `macroblocks` macroblocks, each intra 16x16 with DC
    prediction and no coefficients; the header as the SPS asks (frame number
    and order count lengths, a field flag when not frames only)."""
    idr = Bits()
    idr.ue(0)  # first_mb_in_slice
    idr.ue(7)  # slice_type: I, all of the picture
    idr.ue(0)  # pic_parameter_set_id
    idr.u(frame_num_bits, 0)  # frame_num
    if fields:
        idr.u(1, 0)  # field_pic_flag: a frame
    idr.ue(idr_id % 65536)  # idr_pic_id
    if poc_lsb_bits:
        idr.u(poc_lsb_bits, 0)  # pic_order_cnt_lsb
    idr.u(1, 0)  # no_output_of_prior_pics_flag
    idr.u(1, 0)  # long_term_reference_flag
    idr.se(0)  # slice_qp_delta
    idr.ue(1)  # disable_deblocking_filter_idc
    for _ in range(macroblocks):
        idr.ue(3)  # mb_type I_16x16_2_0_0: DC prediction, no coded blocks
        if chroma:
            idr.ue(0)  # intra_chroma_pred_mode: DC
        idr.se(0)  # mb_qp_delta
        idr.u(1, 1)  # the DC levels' coeff_token: none (nC 0)
    return nal(5, idr.rbsp())


def frames_of(sps, width, height):
    """The rest of an SPS after its references: frames of width × height
    (whole macroblocks), uncropped, no VUI."""
    sps.u(1, 0)  # gaps_in_frame_num_value_allowed_flag
    sps.ue(width // 16 - 1)
    sps.ue(height // 16 - 1)
    sps.u(1, 1)  # frame_mbs_only_flag
    sps.u(1, 1)  # direct_8x8_inference_flag
    sps.u(1, 0)  # frame_cropping_flag
    sps.u(1, 0)  # vui_parameters_present_flag


def huge_picture(idr_id):
    """SPS, PPS and IDR slice of one HUGE_WIDTH × HUGE_HEIGHT picture (Baseline,
    CAVLC): the slice holds HUGE_MACROBLOCKS macroblocks, one byte each."""
    sps = Bits()
    sps.u(8, 66)  # profile Baseline
    sps.u(8, 0xC0)  # constraint_set0/1
    sps.u(8, 52)  # level
    sps.ue(0)  # seq_parameter_set_id
    sps.ue(0)  # log2_max_frame_num_minus4
    sps.ue(2)  # pic_order_cnt_type
    sps.ue(1)  # max_num_ref_frames
    frames_of(sps, HUGE_WIDTH, HUGE_HEIGHT)
    return [nal(7, sps.rbsp()), pps(), idr(idr_id, HUGE_MACROBLOCKS)]


def cut_picture(idr_id):
    """An SPS cut right after its picture size, 80 bits on a byte's end and no
    stop bit: 7680 × 4320 (in field pairs, as the missing frame_mbs_only_flag
    reads as 0) with 16 references; its PPS and IDR slice."""
    sps = Bits()
    sps.u(8, 66)  # profile Baseline
    sps.u(8, 0)
    sps.u(8, 52)  # level
    sps.ue(3)  # seq_parameter_set_id
    sps.ue(3)  # log2_max_frame_num_minus4: 7 bits
    sps.ue(0)  # pic_order_cnt_type
    sps.ue(1)  # log2_max_pic_order_cnt_lsb_minus4: 5 bits
    sps.ue(16)  # max_num_ref_frames
    sps.u(1, 0)  # gaps_in_frame_num_value_allowed_flag
    sps.ue(7680 // 16 - 1)
    sps.ue(4320 // 32 - 1)
    assert len(sps.bits) == 80
    kapad = nal(7, sps.rbsp())[:11]
    return [kapad, pps(3), idr(idr_id, SMALL_MACROBLOCKS, frame_num_bits=7, poc_lsb_bits=5, fields=True)]


def narrow_picture(idr_id):
    """SPS (High, monochrome, 16 × 1088 cropped to 1 × 1088), PPS and IDR slice."""
    sps = Bits()
    sps.u(8, 100)  # profile High
    sps.u(8, 0)
    sps.u(8, 40)  # level
    sps.ue(0)  # seq_parameter_set_id
    sps.ue(0)  # chroma_format_idc: monochrome
    sps.ue(0)  # bit_depth_luma_minus8
    sps.ue(0)  # bit_depth_chroma_minus8
    sps.u(1, 0)  # qpprime_y_zero_transform_bypass_flag
    sps.u(1, 0)  # seq_scaling_matrix_present_flag
    sps.ue(0)  # log2_max_frame_num_minus4
    sps.ue(2)  # pic_order_cnt_type
    sps.ue(1)  # max_num_ref_frames
    sps.u(1, 0)  # gaps_in_frame_num_value_allowed_flag
    sps.ue(0)  # one macroblock wide
    sps.ue(1088 // 16 - 1)
    sps.u(1, 1)  # frame_mbs_only_flag
    sps.u(1, 1)  # direct_8x8_inference_flag
    sps.u(1, 1)  # frame_cropping_flag
    sps.ue(0)  # left
    sps.ue(15)  # right: one column is left
    sps.ue(0)  # top
    sps.ue(0)  # bottom
    sps.u(1, 0)  # vui_parameters_present_flag
    return [nal(7, sps.rbsp()), pps(), idr(idr_id, SMALL_MACROBLOCKS, chroma=False)]


# variant: width, height, chroma_format_idc, bit depth (luma and chroma), references
FORMATBILDER = {
    "grans-444-14": (7680, 4320, 3, 14, 5),
    "grans-420-14": (7680, 4320, 1, 14, 5),
    "grans-420-8": (7680, 4320, 1, 8, 2),
    "hd-444": (1280, 720, 3, 8, 5),
}
# Parameter set ids of their own: their P pictures never reach the presented
# stream's parameter sets (id 0) in a receiver that refused theirs.
FORMAT_ID = 7
# The width and height of a macroblock's chroma by chroma_format_idc.
CHROMA_BLOCK = {0: (0, 0), 1: (8, 8), 2: (8, 16), 3: (16, 16)}


def pcm_stream(width, height, chroma, bits, references, n):
    """The n-th picture of a stream of width × height (whole macroblocks),
    chroma format `chroma`, `bits` bits a sample and `references` reference
    frames: SPS (High 4:4:4 Predictive, or High for 8-bit 4:2:0), PPS and an
    IDR slice of one mid-grey I_PCM macroblock first, then P slices that skip
    every macroblock, each kept as a reference."""
    macroblocks = (width // 16) * (height // 16)
    if n > 0:
        p = Bits()
        p.ue(0)  # first_mb_in_slice
        p.ue(5)  # slice_type: P, all of the picture
        p.ue(FORMAT_ID)  # pic_parameter_set_id
        p.u(4, n % 16)  # frame_num
        p.u(1, 0)  # num_ref_idx_active_override_flag
        p.u(1, 0)  # ref_pic_list_modification_flag_l0
        p.u(1, 0)  # adaptive_ref_pic_marking_mode_flag: sliding window
        p.se(0)  # slice_qp_delta
        p.ue(1)  # disable_deblocking_filter_idc
        p.ue(macroblocks)  # mb_skip_run: all of them
        return [nal(1, p.rbsp())]
    sps = Bits()
    sps.u(8, 100 if chroma <= 1 and bits == 8 else 244)  # High, else High 4:4:4 Predictive
    sps.u(8, 0)
    sps.u(8, 60)  # level 6
    sps.ue(FORMAT_ID)  # seq_parameter_set_id
    sps.ue(chroma)  # chroma_format_idc
    if chroma == 3:
        sps.u(1, 0)  # separate_colour_plane_flag
    sps.ue(bits - 8)  # bit_depth_luma_minus8
    sps.ue(bits - 8)  # bit_depth_chroma_minus8
    sps.u(1, 0)  # qpprime_y_zero_transform_bypass_flag
    sps.u(1, 0)  # seq_scaling_matrix_present_flag
    sps.ue(0)  # log2_max_frame_num_minus4
    sps.ue(2)  # pic_order_cnt_type: output in decoding order
    sps.ue(references)  # max_num_ref_frames
    frames_of(sps, width, height)
    idr = Bits()
    idr.ue(0)  # first_mb_in_slice
    idr.ue(7)  # slice_type: I, all of the picture
    idr.ue(FORMAT_ID)  # pic_parameter_set_id
    idr.u(4, 0)  # frame_num
    idr.ue(0)  # idr_pic_id
    idr.u(1, 0)  # no_output_of_prior_pics_flag
    idr.u(1, 0)  # long_term_reference_flag
    idr.se(0)  # slice_qp_delta
    idr.ue(1)  # disable_deblocking_filter_idc
    idr.ue(25)  # mb_type I_PCM
    idr.u(-len(idr.bits) % 8, 0)  # pcm_alignment_zero_bit
    chroma_w, chroma_h = CHROMA_BLOCK[chroma]
    for _ in range(256 + 2 * chroma_w * chroma_h):
        idr.u(bits, 1 << (bits - 1))  # pcm_sample_luma, then pcm_sample_chroma
    return [nal(7, sps.rbsp()), pps(FORMAT_ID, FORMAT_ID), nal(5, idr.rbsp())]


def stap_a(enheter):
    return bytes([0x60 | STAP_A]) + b"".join(len(e).to_bytes(2, "big") + e for e in enheter)


def rtp(ssrc, pt, seq, tid, markor, nyttolast, utokning=b""):
    huvud = bytes([0x90 if utokning else 0x80, (0x80 if markor else 0) | pt]) + (seq & 0xFFFF).to_bytes(2, "big")
    huvud += (tid & 0xFFFFFFFF).to_bytes(4, "big") + ssrc.to_bytes(4, "big")
    return huvud + utokning + nyttolast


def twcc_extension(ident, nummer):
    """A one-byte header extension block holding the transport-wide
    sequence number `nummer` under `ident`."""
    return b"\xbe\xde\x00\x01" + bytes([ident << 4 | 1]) + (nummer & 0xFFFF).to_bytes(2, "big") + b"\0"


def twcc_number(n):
    """The n-th packet's transport-wide number: 0, 3, 2, 3, 6, 7, 6, 7, 10 …,
    each pair x, x+1 twice: the numbers stay as far on as the packets are
    many (a receiver that reckons its losses from the two finds none, and
    so keeps them all until the picture ends)."""
    return 0 if n == 0 else 4 * (n // 4) + 2 + n % 2


def twcc_id(webrtc):
    """The id the answer took for the transport-wide sequence number, else
    the one a browser offers (which our offer names, but its text was changed
    after webrtcbin made it)."""
    desc = webrtc.get_property("remote-description")
    sdp = desc.sdp.as_text() if desc is not None else ""
    m = re.search(r"^a=extmap:(\d+)\S* " + re.escape(video.TWCC), sdp, flags=re.M)
    return int(m.group(1)) if m else next(i for i, u in video.ERBJUDNA_UTOKNINGAR.items() if u == video.TWCC)


def rtp_output(pipe):
    """The pad where the RTP session hands its RTP on, or None."""

    def utgang(session):
        pad = session.get_static_pad("send_rtp_src")
        return pad if pad is not None and pad.is_linked() else None

    return rtcp.first_pad(pipe, "rtpsession", utgang)


class NackCount:
    """Counts the generic NACKs in the RTCP that arrives in `pipe`'s RTP sessions."""

    def __init__(self, pipe):
        self.lock = threading.Lock()
        self.paket = self.byte = 0
        self.pads = []
        for session in rtcp.made_by(pipe, "rtpsession"):
            pad = session.get_static_pad("recv_rtcp_sink")
            if pad is not None:
                self.pads.append((pad, pad.add_probe(Gst.PadProbeType.BUFFER, self._probe)))

    def _probe(self, _pad, info):
        data = info.get_buffer().extract_dup(0, info.get_buffer().get_size())
        for at, n in rtcp.packets(data):
            if data[at + 1] == rtcp.RTPFB and data[at] & 0x1F == 1:
                with self.lock:
                    self.paket += 1
                    self.byte += n
        return Gst.PadProbeReturn.OK

    def stop(self):
        for pad, id_ in self.pads:
            pad.remove_probe(id_)
        with self.lock:
            return self.paket, self.byte


BILDER = {"jattebild": huge_picture, "kapad-sps": cut_picture, "smal-bild": narrow_picture}
BILDER.update({namn: functools.partial(pcm_stream, *format) for namn, format in FORMATBILDER.items()})


class Fortsattning:
    """The presented stream's own packets after a flood: each renumbered to
    follow the flood's last packet, its RTP time moved as far, and pushed in
    place of the payloader's (a probe cannot change a buffer it does not
    own); a list goes out packet by packet."""

    def __init__(self, seq, tid):
        self.seq, self.tid = seq, tid  # what the stream's first packet after the flood takes
        self.skillnad = None  # (numbers, RTP time) to add, from that first packet
        self.egen = threading.local()  # set while pushing our own
        self.id = None  # the probe's

    def efter(self, seq, tid):
        """The number and RTP time of the stream's packets, the payloader's
        `seq` and `tid` as they go out."""
        if self.skillnad is None:
            return self.seq, self.tid
        return (seq + self.skillnad[0]) & 0xFFFF, (tid + self.skillnad[1]) & 0xFFFFFFFF

    def probe(self, pad, info):
        if getattr(self.egen, "pa", False):
            return Gst.PadProbeReturn.OK
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            lista = info.get_buffer_list()
            bufs = [lista.get(k) for k in range(lista.length())]
        else:
            bufs = [info.get_buffer()]
        for buf in bufs:
            data = bytearray(buf.extract_dup(0, buf.get_size()))
            seq, tid = int.from_bytes(data[2:4], "big"), int.from_bytes(data[4:8], "big")
            if self.skillnad is None:
                self.skillnad = ((self.seq - seq) & 0xFFFF, (self.tid - tid) & 0xFFFFFFFF)
            data[2:4] = ((seq + self.skillnad[0]) & 0xFFFF).to_bytes(2, "big")
            data[4:8] = ((tid + self.skillnad[1]) & 0xFFFFFFFF).to_bytes(4, "big")
            ny = Gst.Buffer.new_wrapped(bytes(data))
            ny.pts, ny.dts = buf.pts, buf.dts
            self.egen.pa = True
            try:
                pad.push(ny)
            finally:
                self.egen.pa = False
        return Gst.PadProbeReturn.DROP


# The payloader's stream going on after a flood, by payloader.
FORTSATTNINGAR = {}


class Variant(typing.NamedTuple):
    """What a variant sends: paket(n, antal, ident) gives the n-th packet of
    `antal` as (numbers on, RTP time on, marker, payload, extension block),
    counted from its base: in place, just past the stream's packets; slipped
    in, the stream's last packet ("sen": the one after the lost one)."""
    paket: typing.Callable
    inskjuten: bool = False  # slipped in among the stream's own packets
    tappar: bool = False  # "sen": one of the stream's own is lost first


def small(steg, tid, markor=True):
    return lambda n, *_: (steg(n), tid(n), markor, FILLER, b"")


def far_steps(n, *_):
    """Each FAR_STEP ahead of the one before, the first too; each a picture."""
    return (n + 1) * FAR_STEP, (n + 1) * PICTURE_TICKS, True, FILLER, b""


# Every variant but the pictures of BILDER, which are in place, one a packet.
VARIANTER = {
    # One picture, its marker on the last: a receiver that answers at a
    # picture's end keeps them all till then.
    "twcc-upprepad": Variant(lambda n, antal, ident: (n, 0, n == antal - 1, FILLER,
                                                      twcc_extension(ident, twcc_number(n)))),
    "hopp": Variant(small(lambda n: n * JUMP, lambda n: n * PICTURE_TICKS)),
    "hopp-fast": Variant(small(lambda n: n * JUMP, lambda n: 0, markor=False)),
    "hopp-4097": Variant(far_steps),
    "inskjutna-4097": Variant(far_steps, inskjuten=True),
    "ensam-1000": Variant(small(lambda n: 1000 + n, lambda n: (n + 1) * PICTURE_TICKS), inskjuten=True),
    "ensam-4000": Variant(small(lambda n: 4000 + n, lambda n: (n + 1) * PICTURE_TICKS), inskjuten=True),
    "sen": Variant(small(lambda n: -LATE, lambda n: 0), inskjuten=True, tappar=True),
}


def variant(namn):
    if namn in BILDER:
        return Variant(lambda n, *_: (n, n * PICTURE_TICKS, True, stap_a(BILDER[namn](n)), b""))
    if namn not in VARIANTER:
        raise RuntimeError(f"okänd variant {namn}")
    return VARIANTER[namn]


def slip_in(data):
    """The packet as another's: the console's resend history passes it by."""
    presentation.INSKJUTNA.add(data)
    return Gst.Buffer.new_wrapped(data)


class Hall:
    """The payloader's packets held back: dropped for good (in place), or
    blocked where they are till release() (slipped in). `stoppad` is set once
    the streaming thread is back at the payloader: what it let through before
    has gone out; `haller` is then the (number, RTP time) of the packet held."""

    def __init__(self, pay, blockera):
        self.pad = pay.get_static_pad("src")
        self.stoppad = threading.Event()
        self.haller = None
        typ = Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST
        self.id = self.pad.add_probe(typ | Gst.PadProbeType.BLOCK if blockera else typ, self._probe)
        self.blockera = blockera

    def _probe(self, _pad, info):
        if self.haller is None:
            data = presentation.read(presentation.buffers(info)[0])
            self.haller = int.from_bytes(data[2:4], "big"), int.from_bytes(data[4:8], "big")
        self.stoppad.set()
        return Gst.PadProbeReturn.OK if self.blockera else Gst.PadProbeReturn.DROP

    def release(self):
        self.pad.remove_probe(self.id)


class Sen:
    """"sen" on the pad where the RTP session hands its RTP on, after the
    resend history's probe: the stream's first new packet is dropped there
    (the history has kept it), and its next one goes with the late packet
    right behind it, before any NACK can be answered. A buffer it changes is
    pushed anew in place, as Fortsattning does."""

    def __init__(self, ssrc, pt, paket):
        self.ssrc, self.pt, self.paket = ssrc, pt, paket
        self.senaste = self.tappat = self.skickat = None
        self.slut_t = None
        self.klar = threading.Event()
        self.egen = threading.local()

    def _change(self, data):
        """The packets to send for one of the stream's; None to send it as it is."""
        seq, tid = int.from_bytes(data[2:4], "big"), int.from_bytes(data[4:8], "big")
        if int.from_bytes(data[8:12], "big") != self.ssrc or (
                self.senaste is not None and not 0 < (seq - self.senaste) & 0xFFFF < 0x8000):
            return None  # another stream's, or sent again
        self.senaste = seq
        if self.tappat is None:
            self.tappat = seq
            return []
        steg, tidsteg, markor, nyttolast, _ = self.paket(0, 1, None)
        self.skickat = rtp(self.ssrc, self.pt, seq + steg, tid + tidsteg, markor, nyttolast)
        return [data, self.skickat]

    def probe(self, pad, info):
        if getattr(self.egen, "pa", False) or self.skickat is not None:
            return Gst.PadProbeReturn.OK
        ut, andrat = [], False
        for buf in presentation.buffers(info):
            data = presentation.read(buf)
            andra = None if self.skickat is not None or len(data) < 12 else self._change(data)
            andrat |= andra is not None
            ut += [(buf, data)] if andra is None else [(buf, d) for d in andra]
        if not andrat:
            return Gst.PadProbeReturn.OK
        self.egen.pa = True
        try:
            for buf, data in ut:
                ny = slip_in(data) if data is self.skickat else Gst.Buffer.new_wrapped(data)
                ny.pts, ny.dts = buf.pts, buf.dts
                pad.push(ny)
                if data is self.skickat:
                    self.slut_t = time.monotonic()
        finally:
            self.egen.pa = False
        if self.slut_t is not None:
            self.klar.set()
        return Gst.PadProbeReturn.DROP


def flood(pipe, webrtc, namn, sekunder, per_sekund, fortsatt=False):
    """Sends the packets (on the caller's thread) and returns the step's line."""
    v = variant(namn)
    pay = next(rtcp.made_by(pipe, "rtph264pay"), None)
    ut = rtp_output(pipe)
    if pay is None or ut is None:
        raise RuntimeError("ingen presenterad ström att skicka i")
    nackar = NackCount(pipe)
    try:
        skickat = crafted(pay, ut, webrtc, v, sekunder, per_sekund, fortsatt)
    finally:
        time.sleep(AFTER_S)
        nack_paket, nack_byte = nackar.stop()
    return {"h": "rtp-flod", **skickat, "nack_paket": nack_paket, "nack_byte": nack_byte}


def crafted(pay, ut, webrtc, v, sekunder, per_sekund, fortsatt):
    """The step's line without its NACK counts."""
    if v.tappar:
        stats = pay.get_property("stats")
        return late(ut, Sen(stats.get_value("ssrc"), stats.get_value("pt"), v.paket))
    hall = Hall(pay, v.inskjuten)
    if not hall.stoppad.wait(STOP_S):
        hall.release()
        raise RuntimeError("den presenterade strömmen står still")
    stats = pay.get_property("stats")
    ssrc, pt = stats.get_value("ssrc"), stats.get_value("pt")
    if v.inskjuten:
        seq, tid = (hall.haller[0] - 1) & 0xFFFF, hall.haller[1]
    else:
        seq, tid = stats.get_value("seqnum"), stats.get_value("timestamp")
        tidigare = FORTSATTNINGAR.pop(pay, None)
        if tidigare is not None:
            pay.get_static_pad("src").remove_probe(tidigare.id)
            seq, tid = tidigare.efter(seq, tid)
        # Past any packet of its own still on the way.
        seq, tid = seq + 16, tid + PICTURE_TICKS
    ident = twcc_id(webrtc)
    skickat = {"paket": 0, "byte": 0, "fel": None, "forsta": None, "sista": None}
    start = time.monotonic()
    antal = int(sekunder * per_sekund)
    sista = None
    try:
        for n in range(antal):
            steg, tidsteg, markor, nyttolast, utokning = v.paket(n, antal, ident)
            data = rtp(ssrc, pt, seq + steg, tid + tidsteg, markor, nyttolast, utokning)
            flode = ut.push(slip_in(data) if v.inskjuten else Gst.Buffer.new_wrapped(data))
            if flode != Gst.FlowReturn.OK:
                skickat["fel"] = Gst.flow_get_name(flode)
                break
            sista = data
            skickat["paket"] += 1
            skickat["byte"] += len(data)
            numret = int.from_bytes(data[2:4], "big")
            skickat["forsta"] = numret if skickat["forsta"] is None else skickat["forsta"]
            skickat["sista"] = numret
            vila = start + (n + 1) / per_sekund - time.monotonic()
            if vila > 0:
                time.sleep(vila)
        skickat["slut_t"] = time.monotonic()
    finally:
        if v.inskjuten:
            # The stream goes on where it was held, with its own numbers.
            hall.release()
    if fortsatt and sista is not None and not v.inskjuten:
        pad = pay.get_static_pad("src")
        fortsattning = Fortsattning(int.from_bytes(sista[2:4], "big") + 1,
                                    int.from_bytes(sista[4:8], "big") + PICTURE_TICKS)
        fortsattning.id = pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, fortsattning.probe)
        FORTSATTNINGAR[pay] = fortsattning
        hall.release()
    return skickat


def late(ut, sen):
    """"sen" with `sen` on the stream's way out: the step's line without its
    NACK counts."""
    id_ = ut.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, sen.probe)
    klar = sen.klar.wait(STOP_S)
    ut.remove_probe(id_)
    if not klar:
        raise RuntimeError("den presenterade strömmen står still")
    seq = int.from_bytes(sen.skickat[2:4], "big")
    return {"paket": 1, "byte": len(sen.skickat), "fel": None, "slut_t": sen.slut_t, "forsta": seq, "sista": seq,
            "tappat": sen.tappat}


async def steg(konsol, args, emit):
    """`rtp-flod <variant> <sek> <per-sek>` on the console's current connection."""
    namn, sekunder, per_sekund = args[0], float(args[1]), float(args[2])
    fortsatt = args[3:4] == ["fortsatt"]
    klar = []

    def trad():
        try:
            klar.append(flood(konsol.peer.pipe, konsol.peer.w, namn, sekunder, per_sekund, fortsatt))
        except Exception as e:  # told as the step's failure
            klar.append({"h": "fel", "text": f"rtp-flod: {e}"})
        konsol.loop.call_soon_threadsafe(konsol.inbox.put_nowait, ("bild",))  # wakes the pump

    threading.Thread(target=trad, daemon=True).start()
    await konsol.pump(lambda: klar, sekunder + AFTER_S + 60)
    emit(**klar[0])
