"""The screen as H.264 over a link that loses packets. The program (the
session driver) and the signalling server in the test's namespace, the
technician's console in a second one joined to it by a veth pair; the screen
changes all the time. The console asks for what it misses as a browser does
(NACK for the gaps it has seen, then PLI after its receiver report).

One run takes the link down for 1 s, then for 10 s, then drops 3 % of the
UDP packets each way for 30 s: after each the pictures go on, the program
answers the NACKs with resends that pass its SRTP step, and every GStreamer
error it meets is answered by starting the branch again; the 10 s cut costs
no error and no restart at all. Another takes the link down 5 s and up 4 s
for two minutes: the screen still goes as H.264 at the end. A packet the
console loses for good is mended by its PLI, and a still screen's one
change reaches the console. The figures of each are printed."""
import collections
import os
import re
import threading
import time

import pytest

from xskarm import Ritning
from conftest import wait_for
from test_session import SESSION, SERVER, setup, press  # noqa: F401  (the fixture)

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]

# How long the pictures must go on after a disturbance ends: well past the
# first NACKs and their resends.
GOING_ON_S = 5

RESENT = re.compile(r"teknikern saknade paket, skickar om (.*)")
GST_ERROR = "fel i GStreamer"
ANSWERS = ("videogrenen startades om", "skärmströmmen startas om efter ett sändfel")
KEYFRAME_ASKED = "teknikern bad om en nyckelbild"
# The sender's retransmission element, asked for a packet it has not sent.
NOT_SENT_YET = "has not been transmitted yet"
PROBE = (100, 600)
NOISE = 96


class ChangingScreen:
    """A block moving over a still pattern, and a patch of noise beside it
    new each time, ten times a second, until stopped. The noise makes each
    picture several packets, as a busy screen does: a long cut then loses
    more of them than the sender can send again."""

    def __init__(self, display):
        self.display = display
        self.stopped = threading.Event()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._draw, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _draw(self):
        with Ritning(self.display) as r:
            r.monster()
            self.ready.set()
            n = 0
            while not self.stopped.is_set():
                x = 40 + (n * 23) % (r.bredd - 200)
                r.fyll(x, 560, 120, 120, ((n * 40) % 256, 90, 200 - (n * 40) % 200))
                r.lagg(r.bredd - 140, 560, NOISE, NOISE, os.urandom(NOISE * NOISE * 3))
                n += 1
                time.sleep(0.1)

    def stop(self):
        self.stopped.set()
        self.thread.join(10)


def picture_times(tek):
    tek.count("prov")
    return [i["t"] for i in tek.seen if i.get("h") == "prov" and i.get("kalla") == "video"]


def keyframe_times(tek):
    tek.count("nyckelbild")
    return [i["t"] for i in tek.seen if i.get("h") == "nyckelbild"]


def loss_report(tek):
    tek.count("forlust")
    reports = [i for i in tek.seen if i.get("h") == "forlust"]
    return reports[-1] if reports else {"tappade": 0, "nack": 0, "dubbletter": 0, "pli": 0}


def tiles_seen(tek):
    tek.count("meddelande")
    return any(i.get("h") == "meddelande" and i["kanal"] == "ravlon.video" for i in tek.seen)


def resends(log):
    """The program's answers to NACKs summed field by field (begarda,
    omskickade and whatever else it tells); a flag counts the answers that
    set it."""
    total = collections.Counter()
    for m in RESENT.finditer(log):
        for key, value in re.findall(r"(\w+)=(\w+)", m.group(1)):
            total[key] += int(value) if value.isdigit() else value == "true"
    return total


def restarts(log):
    return sum(log.count(a) for a in ANSWERS)


def unanswered_errors(log):
    """The GStreamer errors that no restart of the branch or the stream followed."""
    lines = log.splitlines()
    left = []
    for n, line in enumerate(lines):
        if GST_ERROR in line and not any(a in later for later in lines[n + 1:] for a in ANSWERS):
            left.append(line)
    return left


def log_of(session, start=0):
    return session.stderr_path.read_text(errors="replace")[start:]


class Phase:
    """One disturbance: what the console and the program's log showed from its start."""

    def __init__(self, name, tek, session):
        self.name, self.tek, self.session = name, tek, session
        self.start = time.monotonic()
        self.log_from = len(log_of(session))
        self.loss_from = loss_report(tek)
        self.end = None

    def ended(self):
        self.end = time.monotonic()

    def wait_going_on(self, keyframe=False):
        """Waits (bounded) for a picture GOING_ON_S after the end: the stream
        did not stop; with `keyframe` first for a keyframe after the end: the
        picture is whole again. Then takes the phase's figures."""
        if keyframe:
            wait_for(f"a keyframe after the {self.name}",
                     lambda: any(t > self.end for t in keyframe_times(self.tek)), 60)
        wait_for(f"pictures {GOING_ON_S} s after the {self.name}",
                 lambda: any(t > self.end + GOING_ON_S for t in picture_times(self.tek)), 60)
        self.figures = self._figures()

    def _figures(self):
        times = picture_times(self.tek)
        during = [t for t in times if self.start <= t <= self.end + GOING_ON_S]
        after = [t for t in times if t > self.end]
        keyframes = [t for t in keyframe_times(self.tek) if t > self.end]
        edges = [self.start, *during, self.end + GOING_ON_S]
        gaps = [b - a for a, b in zip(edges, edges[1:])]
        log = log_of(self.session, self.log_from)
        answers = resends(log)
        loss = loss_report(self.tek)
        return {
            "fas": self.name,
            "bilder": len(during),
            "aterhamtning_s": round(after[0] - self.end, 2) if after else None,
            "nyckelbild_efter_s": round(keyframes[0] - self.end, 2) if keyframes else None,
            "langsta_lucka_s": round(max(gaps), 2),
            "nack_begarda": answers.pop("begarda", 0),
            "omskickade": answers.pop("omskickade", 0),
            "nack_svar": dict(answers),
            "tappade_for_gott": loss["tappade"] - self.loss_from["tappade"],
            "konsolens_nack": loss["nack"] - self.loss_from["nack"],
            "pli": loss["pli"] - self.loss_from["pli"],
            "gstreamer_fel": log.count(GST_ERROR),
            "omstarter": restarts(log),
        }


def video_session(setup, display, *args, far=None, pictures=10):
    """The program and a console (behind `far`, a link of its own, when
    given), the View consent given, the first `pictures` pictures in. The
    console runs the steps in `args`, then waits for a line on its stdin
    before it ends the session. Returns (console, session)."""
    where = {"ns": far, "bind": "10.200.1.2"} if far else {}
    tek = setup.console("--prov", ",".join(map(str, PROBE)),
                        "--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                        "--steg", "vanta Monitors 10", *args, "--steg", "vanta-rad 400",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 1", **where)
    session = setup.session(tek.kind("kod")["kod"], display)
    assert session.kind("fraga", 60)["kind"] == "View"
    press(session, "ja View")
    wait_for("the first pictures", lambda: len(picture_times(tek)) >= pictures, 90)
    return tek, session


def lossy_session(setup, display, *args):
    """video_session behind a link of its own, offering no RTX: the
    program's own resends are all there is. Returns (link, console, session)."""
    far = setup.ns.linked("10.200.1.1", "10.200.1.2")
    return (far, *video_session(setup, display, "--utan-rtx", *args, far=far))


def end_session(tek, session):
    press(tek, "")
    assert session.kind("slut", 60) == {"h": "slut", "undantag": False}


def test_the_picture_goes_on_over_a_lossy_link(setup, xvfb_display):  # noqa: F811
    screen = ChangingScreen(xvfb_display)
    try:
        far, tek, session = lossy_session(setup, xvfb_display)
        phases = []
        for seconds in (1, 10):
            phase = Phase(f"{seconds} s utan länk", tek, session)
            far.cut()
            time.sleep(seconds)
            far.restore()
            phase.ended()
            # What a long cut lost is too old to send again.
            phase.wait_going_on(keyframe=seconds == 10)
            phases.append(phase)

        phase = Phase("30 s med 3 % förlust", tek, session)
        far.lossy(3)
        time.sleep(30)
        far.lossless()
        phase.ended()
        phase.wait_going_on()
        phases.append(phase)

        figures = [p.figures for p in phases]
        for f in figures:
            print(f)
        print({"rtx_i_svaret": "rtx/90000" in tek.kind("svar")["sdp"]})
        end_session(tek, session)
    finally:
        screen.stop()

    log = log_of(session)
    # After the long cut the resends the program cannot make are answered
    # another way than by an error and a restart.
    cut = figures[1]
    assert (cut["gstreamer_fel"], cut["omstarter"]) == (0, 0), figures
    # The lost packets were asked for and sent again.
    lossy = figures[-1]
    assert lossy["konsolens_nack"] > 0 and lossy["omskickade"] > 0, figures
    assert unanswered_errors(log) == []
    # The sender never stopped: nothing failed and was counted on.
    assert "videon kunde inte skickas -- strömmen stannar" not in log


# A link that comes and goes: down CUT_DOWN_S, up CUT_UP_S, CUTS times (two
# minutes, the time a flaky link takes to use up a budget of restarts).
CUT_DOWN_S, CUT_UP_S, CUTS = 5, 4, 13


def test_repeated_cuts_keep_the_screen_on_h264(setup, xvfb_display):  # noqa: F811
    screen = ChangingScreen(xvfb_display)
    try:
        far, tek, session = lossy_session(setup, xvfb_display)
        phase = Phase(f"{CUTS} × {CUT_DOWN_S} s nere, {CUT_UP_S} s uppe", tek, session)
        for _ in range(CUTS):
            far.cut()
            time.sleep(CUT_DOWN_S)
            far.restore()
            time.sleep(CUT_UP_S)
            if tiles_seen(tek):
                break
        phase.ended()
        assert not tiles_seen(tek), "the screen fell back to tiles"
        phase.wait_going_on()
        print(phase.figures)
        end_session(tek, session)
    finally:
        screen.stop()
    # H.264 to the end: no tiles came, and no restart gave it up.
    assert not tiles_seen(tek)
    assert "kakel=true" not in log_of(session)


def test_a_packet_lost_for_good_is_mended_by_the_consoles_picture_loss_indication(setup, xvfb_display):  # noqa: F811
    screen = ChangingScreen(xvfb_display)
    try:
        tek, session = video_session(setup, xvfb_display, "--steg", "vanta-rad 120", "--steg", "tappa")
        # The console has sent a full report, whose blocks it puts first.
        tek.kind("rtcp-rapport", 60)
        log_from = len(log_of(session))
        press(tek, "")
        lost = tek.kind("tappat", 30)
        # The jitter buffer gives the packet up; the depayloader asks for a
        # keyframe, which goes after the report as a browser sends it.
        request = tek.wait(lambda i: i.get("h") == "rtcp-begaran" and i["t"] > lost["t"], 30)
        assert (request["typ"], request["paket"][0], request["rapport"]) == ("PLI", "RR", True), request
        wait_for(f"the program to take the keyframe request {request}",
                 lambda: KEYFRAME_ASKED in log_of(session, log_from), 30)
        keyframe = tek.wait(lambda i: i.get("h") == "nyckelbild" and i["t"] > request["t"], 30)
        print({"pli_efter_s": round(request["t"] - lost["t"], 2), "paket": request["paket"],
               "nyckelbild_efter_pli_s": round(keyframe["t"] - request["t"], 2)})
        end_session(tek, session)
    finally:
        screen.stop()


STILL_S = 10
CHANGES = ((230, 40, 40), (40, 200, 60), (40, 60, 230), (230, 210, 40), (200, 40, 210))


def shown_after(tek, drawn, colour):
    """The console's first picture after `drawn` with `colour` at the probe."""
    tek.count("prov")
    return next((i for i in tek.seen if i.get("h") == "prov" and i["t"] > drawn
                 and all(abs(a - b) <= 40 for a, b in zip(i["rgb"], colour))), None)


def test_a_still_screens_one_change_reaches_the_console(setup, xvfb_display):  # noqa: F811
    """Through the console as it comes (RTX offered, as a browser does) and a
    lossless link: after STILL_S s of a still screen one change is drawn, and
    shown, each time."""
    with Ritning(xvfb_display) as r:
        r.monster()
        tek, session = video_session(setup, xvfb_display, pictures=1)
        delays = []
        for colour in CHANGES:
            time.sleep(STILL_S)
            r.fyll(PROBE[0] - 20, PROBE[1] - 20, 40, 40, colour)
            drawn = time.monotonic()
            shown = wait_for(f"the change to {colour} shown", lambda: shown_after(tek, drawn, colour), 30)
            delays.append(round(shown["t"] - drawn, 2))
        print({"visad_efter_s": delays, **loss_report(tek)})
        end_session(tek, session)
    # Only gaps seen were asked for: never a packet the program had not sent.
    assert NOT_SENT_YET not in log_of(session)
