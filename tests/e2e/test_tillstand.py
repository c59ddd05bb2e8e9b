"""Packets that GStreamer's RTP session keeps state for, end to end, sent by
the technician's console as an admitted sender could: through its own SRTP,
from one source, each compound after an empty report. RTCP: transport-wide
feedback claiming 65,535 lost packets; descriptions with 150 private items
of new prefixes; one transport-wide feedback of 64,000 bytes of chunks;
application feedback (PSFB FMT 15) about the guest's own video. RTP, in
place of the stream the console presents (its offer naming a browser's
header extensions): transport-wide sequence numbers that repeat, sequence
numbers that jump 1,000 ahead each (RTP time moving, or fixed: then the
guest's NACKs are counted), and pictures of 8192 x 8192.

Each row before the pairing is proven (the console never confirms it) where
it applies, and paired. The guest must not end, its memory (proportional set
size, the highest seen) may grow by no more than the row's bound over what
it was just before the flood, and it must still answer: before the proof a
late candidate of the console's is taken, paired a Ping is answered. Paired,
the RTCP floods run while the guest's screen goes as video, and its answers
to the console's own feedback afterwards show that the attacker's packets
were refused, not everything: a NACK brings a retransmission and a PLI a
keyframe. The 8192 x 8192 pictures, paired while the guest shows them, may
cost what a decoder of a real screen's size does. Honest streams the
program does not decode (a form it does not show, more references than its
decoder may hold) cost a few tens of MiB, and what is presented after them
is shown.

One flood runs again while the guest is held to a sixth of one processor,
so that packets come faster than it reads them: its memory stays within the
same bound.

Last, a console that sends its RTCP as a browser does (reports with a CNAME,
NACK and PLI after a report, an empty report alone, padded transport-wide
feedback alone): the guest logs no packet of it as from an unknown source,
and a packet lost for good is still mended.
The figures of each row are printed."""
import os
import re
import subprocess
import time

import pytest

from conftest import wait_for
from test_forlust import ChangingScreen, KEYFRAME_ASKED, end_session, log_of, video_session
from test_kallor import LATE, PRESENTING, UNPAIRED, memory_kib
from test_session import SESSION, SERVER, setup, press  # noqa: F401  (the fixture)
from test_webrtc import DRIVER

pytestmark = [pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing")]
needs_driver = pytest.mark.skipif(not DRIVER.exists(), reason=f"{DRIVER} is not built")
needs_session = pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built")

# What a plain session's memory may move by while the guest is watched.
BOUND_MIB = 16
# A picture of 8192 x 8192 may cost a decoder held to a real screen's size.
PICTURE_BOUND_MIB = 256
# How long the guest is watched after a flood: the stack was seen to go on
# growing after one.
AFTER_S = 5
EXTENSIONS = ("--utokningar",)
UNKNOWN = "paket från en okänd källa kastas"
TWCC = "transport-wide-cc"
# The chunks of the console's one large transport-wide feedback, in bytes.
LARGE_FCI = 64000

# misbehaviour and options, the flood's step; each row runs alone with
# pytest -k <its name> (obevisad: before the pairing is proven; the paired
# RTCP floods are in VIDEO_ROWS, where the guest's own video shows its
# feedback still answered)
ROWS = {
    "obevisad_twcc_forlust": (UNPAIRED, "rtcp-flod 5 8 twcc"),
    "obevisad_privata": (UNPAIRED, "rtcp-flod 5 500 privat"),
    "obevisad_twcc_64k": (UNPAIRED, "rtcp-flod 4 5 twcc-stor"),
    "obevisad_twcc_upprepad": ((*UNPAIRED, *PRESENTING, *EXTENSIONS), "rtp-flod twcc-upprepad 1 200"),
    "parad_twcc_upprepad": ((*PRESENTING, *EXTENSIONS), "rtp-flod twcc-upprepad 1 200"),
    "obevisad_hopp_tid": ((*UNPAIRED, *PRESENTING), "rtp-flod hopp 1 200"),
    "parad_hopp_tid": (PRESENTING, "rtp-flod hopp 1 200"),
    "parad_hopp_fast": (PRESENTING, "rtp-flod hopp-fast 1 200"),
}
# Paired, while the guest's screen goes as video: the flood's step (a rate of
# 0: as fast as the console goes).
VIDEO_ROWS = {
    "video_twcc_forlust": "rtcp-flod 5 8 twcc",
    "video_privata": "rtcp-flod 5 500 privat",
    "video_twcc_64k": "rtcp-flod 4 5 twcc-stor",
    "video_psfb15": "rtcp-flod 5 0 psfb15",
}


class Watch:
    """The highest memory figure of a process from now on, at each look."""

    def __init__(self, proc):
        self.proc = proc
        self.before = self.highest = memory_kib(proc.pid)

    def look(self, what):
        try:
            self.highest = max(self.highest, memory_kib(self.proc.pid))
        except (AssertionError, OSError):
            pass  # it ended while we looked
        assert self.proc.poll() is None, f"the guest ended during {what}: code {self.proc.poll()}"

    def until(self, what, done, timeout):
        """Looks every 0.5 s until done(); the process may not end meanwhile."""
        end = time.monotonic() + timeout
        while not done():
            assert time.monotonic() < end, f"waited in vain for {what}"
            self.look(what)
            time.sleep(0.5)

    def after(self):
        for _ in range(AFTER_S * 2):
            self.look("the time after the flood")
            time.sleep(0.5)

    def growth_mib(self):
        return round((self.highest - self.before) / 1024, 1)


def sent_as_asked(flood, step):
    """Whether a flood sent all its step asked for (a rate of 0: as fast as it goes)."""
    numbers = [float(w) for w in step.split() if re.fullmatch(r"[\d.]+", w)]
    seconds, rate = numbers[-2:]
    return flood["fel"] is None and (rate == 0 or flood["paket"] == int(seconds * rate))


class Starved:
    """A process held to a sixth of one processor: pinned there, every
    thread of it, beside five busy loops of the same priority; `other`
    (the flooding console) pinned to the processors left, so that it floods
    at full speed."""

    LOOPS = 5

    def __init__(self, pid, other):
        cpus = os.sched_getaffinity(0)
        assert len(cpus) > 1, "starving a process takes two processors"
        self.cpu = max(cpus)
        pin(pid, {self.cpu})
        pin(other, cpus - {self.cpu})
        self.loops = []
        for _ in range(self.LOOPS):
            loop = subprocess.Popen(["sh", "-c", "while :; do :; done"])
            os.sched_setaffinity(loop.pid, {self.cpu})
            self.loops.append(loop)

    def end(self):
        for loop in self.loops:
            loop.kill()
            loop.wait()


def pin(pid, cpus):
    """Every thread of a process onto `cpus`; threads it starts later inherit it."""
    # Twice: a thread started while the first round pinned is pinned by the second.
    for _ in range(2):
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                os.sched_setaffinity(int(task), cpus)
            except ProcessLookupError:
                pass  # the thread ended meanwhile


@needs_driver
@pytest.mark.parametrize("row", ROWS)
def test_packets_the_stack_keeps_state_for_cost_the_guest_nothing(setup, row, starve=False):  # noqa: F811
    options, flood_step = ROWS[row]
    paired = UNPAIRED[1] not in options
    answer = ("skicka Ping 3 4", "vanta Pong 60") if paired else (f"kandidat 0 {LATE}",)
    steps = ["sov 3", flood_step, *answer, "vanta-rad 300"]
    tek = setup.console(*options, *[arg for step in steps for arg in ("--steg", step)])
    lasting = "300"
    guest = setup.guest(tek.kind("kod")["kod"], "--frist", lasting, "--vanta", lasting)
    starved = Starved(guest.proc.pid, tek.proc.pid) if starve else None
    try:
        tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 3", 90)
        watch = Watch(guest.proc)
        kind = flood_step.split()[0]
        watch.until(f"the end of {flood_step}", lambda: tek.count(kind) or tek.count("fel"), 120)
        flood = tek.kind(kind)
        watch.after()
    finally:
        if starved:
            starved.end()
    figures = {"rad": row, "fore_kib": watch.before, "hogsta_kib": watch.highest,
               "okning_mib": watch.growth_mib(), **flood,
               "twcc_i_svaret": TWCC in tek.kind("svar")["sdp"], "svarar": still_answers(tek, guest, paired)}
    print(figures)
    assert sent_as_asked(flood, flood_step), figures
    if "twcc-stor" in flood_step:
        # The large packet left the console whole, through its SRTP.
        assert flood["storsta_ut"] > LARGE_FCI, figures
    assert watch.highest - watch.before < BOUND_MIB * 1024, figures
    if row.endswith("_fast"):
        # Gaps the guest has seen, asked for: never more than it received.
        assert flood["nack_byte"] <= flood["byte"], figures
    assert figures["svarar"], figures
    assert guest.proc.poll() is None, f"the guest ended:\n{guest.stderr()}"


def still_answers(tek, guest, paired):
    """Whether the guest still answers: paired, the Ping (nonce 3) with a
    Pong; before the proof, by taking the console's late candidate."""
    try:
        if paired:
            return tek.wait(lambda i: i.get("typ") == "Pong", 60)["nonce"] == 3
        taken = f"DEBUG ravlon_transport::peer: motpartens ICE-kandidat candidate={LATE}"
        wait_for("the late candidate taken", lambda: taken in guest.stderr_path.read_text(errors="replace"), 60)
        return True
    except (AssertionError, pytest.fail.Exception):
        return False


@needs_session
@pytest.mark.parametrize("row", VIDEO_ROWS)
def test_feedback_while_the_guest_shows_its_screen_costs_nothing_and_ours_is_still_answered(
        setup, xvfb_display, row):  # noqa: F811
    """Paired, the guest's screen going as video: the flood, then a NACK and
    a PLI of the console's (from a source it names nowhere, as a browser's)
    must bring a retransmission and a keyframe, and a Ping a Pong."""
    flood_step = VIDEO_ROWS[row]
    screen = ChangingScreen(xvfb_display)
    try:
        tek, session = video_session(setup, xvfb_display, "--steg", "vanta-rad 120", "--steg", flood_step,
                                     "--steg", "falska-kallor 0", "--steg", "skicka Ping 3 4")
        watch = Watch(session.proc)
        press(tek, "")
        watch.until(f"the end of {flood_step}", lambda: tek.count("rtcp-flod"), 120)
        flood = tek.kind("rtcp-flod")
        watch.after()
        answered = tek.kind("falska-kallor", 120)
        figures = {"rad": row, "fore_kib": watch.before, "hogsta_kib": watch.highest,
                   "okning_mib": watch.growth_mib(), **flood, "omsanda": answered["omsanda"],
                   "nyckelbilder": answered["nyckelbilder"],
                   "svarar": tek.wait(lambda i: i.get("typ") == "Pong", 60)["nonce"] == 3}
        print(figures)
        end_session(tek, session)
    finally:
        screen.stop()
    assert sent_as_asked(flood, flood_step), figures
    if "twcc-stor" in flood_step:
        # The large packet left the console whole, through its SRTP.
        assert flood["storsta_ut"] > LARGE_FCI, figures
    assert watch.highest - watch.before < BOUND_MIB * 1024, figures
    assert answered["omsanda"] > 0 and answered["nyckelbilder"] > 0, figures


@needs_session
def test_a_presented_picture_of_8192_squared_costs_what_a_screen_does(setup, xvfb_display):  # noqa: F811
    """Paired, the program showing the console's presentation: 30 pictures
    of 8192 x 8192 in its place, then a Ping is answered."""
    tek = setup.console("--presentera",
                        "--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                        # The first shown picture sends the first delay report.
                        "--steg", "vanta ViewDelay 30", "--steg", "vanta-rad 120",
                        "--steg", "rtp-flod jattebild 6 5", "--steg", "skicka Ping 3 4",
                        "--steg", "vanta Pong 60", "--steg", "vanta-rad 120",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 1")
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "vanta ViewDelay 30", 90)
    watch = Watch(session.proc)
    press(tek, "")
    watch.until("the pictures' end", lambda: tek.count("rtp-flod") or tek.count("fel"), 120)
    flood = tek.kind("rtp-flod")
    watch.after()
    figures = {"fore_kib": watch.before, "hogsta_kib": watch.highest, "okning_mib": watch.growth_mib(), **flood}
    print(figures)
    assert flood["paket"] == 30 and flood["fel"] is None, figures
    assert watch.highest - watch.before < PICTURE_BOUND_MIB * 1024, figures
    assert tek.wait(lambda i: i.get("typ") == "Pong", 60)["nonce"] == 3, figures
    end_session(tek, session)


@needs_session
def test_a_browsers_rtcp_is_taken_and_loss_is_still_mended(setup, xvfb_display):  # noqa: F811
    """The console's RTCP as a browser sends it, the guest's screen going
    as video: nothing of it is refused as from an unknown source, and a
    packet lost for good is mended by the PLI after the console's report."""
    screen = ChangingScreen(xvfb_display)
    try:
        tek, session = video_session(setup, xvfb_display, "--webblasar-rtcp", "--steg", "vanta-rad 120",
                                     "--steg", "tappa")
        # Reports with their CNAMEs, and the browser's lone packets, several times.
        tek.wait(lambda i: i.get("h") == "webblasar-rtcp" and i["antal"] >= 3, 60)
        log_from = len(log_of(session))
        press(tek, "")
        lost = tek.kind("tappat", 30)
        request = tek.wait(lambda i: i.get("h") == "rtcp-begaran" and i["t"] > lost["t"], 30)
        wait_for(f"the program to take the keyframe request {request}",
                 lambda: KEYFRAME_ASKED in log_of(session, log_from), 30)
        tek.wait(lambda i: i.get("h") == "nyckelbild" and i["t"] > request["t"], 30)
        sent = [i for i in tek.seen if i.get("h") == "webblasar-rtcp"][-1]["antal"]
        end_session(tek, session)
    finally:
        screen.stop()
    # The session's end tells what was refused since the last tally.
    refused = [line for line in log_of(session).splitlines() if UNKNOWN in line]
    print({"webblasarpaket": sent, "okand_kalla": refused})
    assert refused == []


# A compound no browser orders so: a bandwidth estimate, a description and a
# sender report, as fast as the console sends them. What of it the guest
# reads may not reach the stack as a compound that begins with the
# description (its demuxer keeps such a packet for good); the rows run as the
# state rows above.
CUT_ROWS = {
    "obevisad_remb_forst": (UNPAIRED, "rtcp-flod 30 0 remb-forst"),
    "parad_remb_forst": ((), "rtcp-flod 30 0 remb-forst"),
}


@needs_driver
@pytest.mark.parametrize("row", CUT_ROWS)
def test_a_compound_cut_to_what_is_read_costs_the_guest_nothing(setup, row):  # noqa: F811
    ROWS[row] = CUT_ROWS[row]
    test_packets_the_stack_keeps_state_for_cost_the_guest_nothing(setup, row)


# The same flood while the guest is starved of processor time: packets come
# faster than it reads them, and a reader that takes all the socket holds
# before it lets the first go on never lets go (a starved guest grew by
# hundreds of MiB so).
STARVED_ROWS = {"parad_remb_forst_svalt": ((), "rtcp-flod 30 0 remb-forst")}


@needs_driver
@pytest.mark.parametrize("row", STARVED_ROWS)
def test_a_flood_faster_than_a_starved_guest_reads_costs_it_nothing(setup, row):  # noqa: F811
    ROWS[row] = STARVED_ROWS[row]
    test_packets_the_stack_keeps_state_for_cost_the_guest_nothing(setup, row, starve=True)


# NACKs about the guest's video, 200 a second, each naming 5,049 packets
# (297 entries of 17 before the newest): the stack would ask for every packet
# named on the thread that receives everything the connection brings.
NACK_FLOOD = "nack-flod 20 200 5049"
# The interval within which the stream honours one keyframe request.
KEYFRAME_INTERVAL_S = 0.5


@needs_session
def test_nacks_that_name_thousands_of_packets_hold_up_nothing(setup, xvfb_display):  # noqa: F811
    """Paired, the guest's screen going as video: after the NACKs a Ping is
    answered within 2 s of its sending, and no more keyframes arrived
    meanwhile than one per interval."""
    screen = ChangingScreen(xvfb_display)
    try:
        tek, session = video_session(setup, xvfb_display, "--steg", "vanta-rad 120", "--steg", NACK_FLOOD,
                                     "--steg", "skicka Ping 3 4", "--steg", "vanta Pong 120")
        watch = Watch(session.proc)
        press(tek, "")
        watch.until("the NACKs' end", lambda: tek.count("nack-flod") or tek.count("fel"), 120)
        flood = tek.kind("nack-flod")
        pong = tek.wait(lambda i: i.get("typ") == "Pong", 120)
        keyframes = [i for i in tek.seen if i.get("h") == "nyckelbild" and flood["borjan"] <= i["t"] <= flood["slut"]]
        # The Ping left after the NACK step ended, which took its end time just before.
        figures = {"nackar": flood["nackar"], "namngivna": flood["namngivna"], "omsanda": flood["primar"],
                   "pong_efter_s": round(pong["t"] - flood["slut"], 2), "nyckelbilder": len(keyframes),
                   "sekunder": round(flood["slut"] - flood["borjan"], 1), "okning_mib": watch.growth_mib()}
        print(figures)
        end_session(tek, session)
    finally:
        screen.stop()
    assert pong["nonce"] == 3, figures
    assert figures["pong_efter_s"] < 2, figures
    assert len(keyframes) <= (flood["slut"] - flood["borjan"]) / KEYFRAME_INTERVAL_S + 1, figures
    assert flood["primar"] > 0, figures


@needs_session
def test_a_large_nack_or_fir_about_the_guests_video_is_taken(setup, xvfb_display):  # noqa: F811
    """Paired, the guest's screen going as video: a report with a NACK of
    354 entries and one with a FIR of 177 requests, each 1,460 bytes once
    the console's report carries its block (the largest compound a
    browser's RTCP sender makes): neither is refused as from an unknown
    source, and the FIR brings a keyframe."""
    screen = ChangingScreen(xvfb_display)
    try:
        tek, session = video_session(setup, xvfb_display, "--steg", "vanta-rad 120",
                                     "--steg", "rtcp-flod 2 5 nack-stor", "--steg", "rtcp-flod 2 5 fir-stor")
        log_from = len(log_of(session))
        press(tek, "")
        first = tek.kind("rtcp-flod", 60)
        floods = [first, tek.wait(lambda i: i.get("h") == "rtcp-flod" and i is not first, 60)]
        wait_for("the program to take the keyframe request", lambda: KEYFRAME_ASKED in log_of(session, log_from), 30)
        end_session(tek, session)
    finally:
        screen.stop()
    # The session's end tells what was refused since the last tally.
    refused = [line for line in log_of(session).splitlines() if UNKNOWN in line]
    print({"storsta_ut": [f["storsta_ut"] for f in floods], "okand_kalla": refused})
    assert refused == []


def program_under_pictures(tmp_path, test_ca, xvfb_display, variant, seconds, rate, then_shown=False):
    """The program as the customer starts it, its view showing the console's
    presentation (drawn by the CPU, the window smaller than a picture of
    1088 rows): `variant`'s pictures in its place, then a Ping. The
    program's figures and whether it answered. With `then_shown` the
    presentation goes on after the pictures, and the figures tell whether
    the program showed it again."""
    flood_step = f"rtp-flod {variant} {seconds} {rate}" + (" fortsatt" if then_shown else "")
    return program_under_flood(tmp_path, test_ca, xvfb_display, flood_step, seconds + 120, then_shown)


def program_under_flood(tmp_path, test_ca, xvfb_display, flood_step, timeout, then_shown=False):
    """The program as the customer starts it, its view showing the console's
    presentation (drawn by the CPU): the console's `flood_step`, then a Ping.
    The program's figures, the Pong (or the console's failure) and the log.
    With `then_shown` the presentation goes on after the flood, and the
    figures tell whether the program showed it again."""
    from netns import Namespace
    from test_kundfonster import PROGRAM
    from test_visning import customer_sees_anna_present, go_ahead
    from test_webrtc import Setup

    if not PROGRAM.exists():
        pytest.skip(f"{PROGRAM} is not built")
    held = ("--steg", "vanta-rad 60") if then_shown else ()
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        tek, customer, _win = customer_sees_anna_present(
            Setup(ns, tmp_path, test_ca), xvfb_display,
            "--steg", flood_step, "--steg", "skicka Ping 3 4", "--steg", "vanta Pong 60", *held)
        watch = Watch(customer.proc)
        go_ahead(tek)  # past the screenshot's and the click's waits
        go_ahead(tek)
        kind = flood_step.split()[0]
        watch.until(f"the end of {kind}", lambda: tek.count(kind) or tek.count("fel"), timeout)
        flood = tek.kind(kind)
        watch.after()
        pong = tek.wait(lambda i: i.get("typ") == "Pong" or i.get("h") == "fel", 60)
        figures = {"fore_kib": watch.before, "hogsta_kib": watch.highest, "okning_mib": watch.growth_mib(),
                   **flood, "levande": customer.proc.poll() is None}
        if "t" in pong and "slut_t" in flood:
            # The Ping leaves once the flood's step has waited out its RTCP.
            figures["pong_efter_s"] = round(pong["t"] - flood["slut_t"] - FLOOD_TAIL_S, 2)
        if then_shown:
            figures["visad_efter"] = shown_after(tek, flood["slut_t"])
            go_ahead(tek)
        print(figures)
        if pong.get("typ") == "Pong":
            customer.close()
        else:
            # The console gave up: the program waits for it to come back.
            customer.proc.kill()
            customer.proc.wait()
    return figures, pong, customer.log.read_text(errors="replace")


# The console's flood step waits this long after its last packet, counting
# the guest's RTCP, before the next step (its AFTER_S).
FLOOD_TAIL_S = 3.0


def shown_after(tek, since):
    """Whether the program showed a picture after `since`: a delay report
    of its comes with a shown picture only."""
    try:
        tek.wait(lambda i: i.get("typ") == "ViewDelay" and i["t"] > since, 30)
        return True
    except AssertionError:
        return False


# Valid control messages, each a change the window shows, as fast as the
# console sends them: more than the control channel may hold unread if the
# program falls behind by a third of them.
CONTROL_FLOOD = "flod-styr 400000 PresentationControl 1"
UNREAD = "för mycket oläst på kanalen, kastar inkommande"


def test_a_flood_of_control_messages_leaves_the_ping_after_it_answered(tmp_path, test_ca, xvfb_display):
    """The program showing the console's presentation, drawn by the CPU:
    400,000 PresentationControl messages, then a Ping answered within 2 s
    of its sending, none of the technician's messages thrown away."""
    figures, pong, log = program_under_flood(tmp_path, test_ca, xvfb_display, CONTROL_FLOOD, 300)
    # The Ping left after the flood step ended, which took its end time just before.
    figures["pong_efter_s"] = round(pong["t"] - figures["slut"], 2) if "t" in pong else None
    figures["kastade"] = [line for line in log.splitlines() if UNREAD in line]
    print(figures)
    assert figures["antal"] == 400_000 and figures["levande"], figures
    assert pong.get("nonce") == 3, figures
    assert figures["pong_efter_s"] < 2, figures
    assert figures["kastade"] == [], figures


def test_a_presented_sps_cut_after_its_size_is_refused(tmp_path, test_ca, xvfb_display):
    """100 pictures (5 a second) behind an SPS of 11 bytes that ends right
    after its picture size: a decoder that reads on finds zeros and makes
    pictures of 7680 x 4320 with 16 references. The program refuses them
    and stays within a picture's bound."""
    figures, pong, log = program_under_pictures(tmp_path, test_ca, xvfb_display, "kapad-sps", 20, 5)
    assert figures["paket"] == 100 and figures["fel"] is None, figures
    assert figures["hogsta_kib"] - figures["fore_kib"] < PICTURE_BOUND_MIB * 1024, figures
    assert figures["levande"] and pong.get("nonce") == 3, figures
    assert "teknikerns SPS går inte att läsa hela" in log, figures


def test_a_presented_picture_one_pixel_wide_leaves_the_program_answering(tmp_path, test_ca, xvfb_display):
    """Pictures of 1 x 1088 (monochrome, High profile, cropped), taller
    than the view: shown or refused, and the program answers."""
    figures, pong, log = program_under_pictures(tmp_path, test_ca, xvfb_display, "smal-bild", 2, 5)
    assert figures["paket"] == 10 and figures["fel"] is None, figures
    assert figures["levande"] and pong.get("nonce") == 3, figures
    assert "för smal att visa" in log, figures


# Streams as an honest sender of each sends them (the console's variants;
# one picture of one I_PCM macroblock, then pictures that skip every
# macroblock), 20 s at 5 pictures a second, that the program does not decode:
# forms it does not show (it shows 8-bit 4:2:0 only), and one it shows whose
# references take more than the decoder may hold. Each is refused before the
# decoder holds a picture of it, with its line in the log, and the
# presentation after it is shown again.
NOT_SHOWN = "teknikerns bild är inte 8 bitar 4:2:0, avkodas inte"
FORMAT_ROWS = {
    "444_14_bitar_8k": ("grans-444-14", NOT_SHOWN),  # 7680 x 4320, 5 references
    "420_14_bitar_8k": ("grans-420-14", NOT_SHOWN),
    "444_1280x720": ("hd-444", NOT_SHOWN),
    "420_8_bitar_8k_2_referenser": ("grans-420-8", "teknikerns bild är större än en skärm, avkodas inte"),
}
# Refused, such a stream may cost a few tens of MiB.
FORMAT_BOUND_MIB = 64


@pytest.mark.parametrize("row", FORMAT_ROWS)
def test_a_presented_stream_not_decoded_is_refused_before_it_costs(tmp_path, test_ca, xvfb_display, row):
    variant, line = FORMAT_ROWS[row]
    figures, pong, log = program_under_pictures(tmp_path, test_ca, xvfb_display, variant, 20, 5, then_shown=True)
    figures["rad"] = row
    assert figures["paket"] == 100 and figures["fel"] is None, figures
    assert figures["hogsta_kib"] - figures["fore_kib"] < FORMAT_BOUND_MIB * 1024, figures
    assert figures["levande"] and pong.get("nonce") == 3, figures
    assert figures["pong_efter_s"] < 2, figures
    assert line in log, figures
    assert figures["visad_efter"], figures
