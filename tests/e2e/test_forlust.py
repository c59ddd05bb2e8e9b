"""The screen as H.264 over a link that loses packets. The program (the
session driver) and the signalling server in the test's namespace, the
technician's console in a second one joined to it by a veth pair; the screen
changes all the time. The link goes down for 1 s, then for 10 s, then drops
3 % of the UDP packets each way for 30 s. The console asks for what it
misses as a browser does (NACK, then PLI), and after each disturbance the
pictures must go on: the program answers the NACKs with resends that pass
its SRTP step, and every GStreamer error it meets is answered by starting
the branch again. The figures of each phase are printed."""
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

RESENT = re.compile(r"teknikern saknade paket, skickar om begarda=(\d+) omskickade=(\d+)")
GST_ERROR = "fel i GStreamer"
ANSWERS = ("videogrenen startades om", "skärmströmmen startas om efter ett sändfel")


class ChangingScreen:
    """A block moving over a still pattern, ten times a second, until stopped."""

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
                n += 1
                time.sleep(0.1)

    def stop(self):
        self.stopped.set()
        self.thread.join(10)


def picture_times(tek):
    tek.count("prov")
    return [i["t"] for i in tek.seen if i.get("h") == "prov" and i.get("kalla") == "video"]


def loss_report(tek):
    tek.count("forlust")
    reports = [i for i in tek.seen if i.get("h") == "forlust"]
    return reports[-1] if reports else {"tappade": 0, "nack": 0, "dubbletter": 0, "pli": 0}


def resends(log):
    asked = answered = 0
    for m in RESENT.finditer(log):
        asked += int(m.group(1))
        answered += int(m.group(2))
    return asked, answered


def unanswered_errors(log):
    """The GStreamer errors that no restart of the branch or the stream followed."""
    lines = log.splitlines()
    left = []
    for n, line in enumerate(lines):
        if GST_ERROR in line and not any(a in later for later in lines[n + 1:] for a in ANSWERS):
            left.append(line)
    return left


class Phase:
    """One disturbance: what the console and the program's log showed from its start."""

    def __init__(self, name, tek, session):
        self.name, self.tek, self.session = name, tek, session
        self.start = time.monotonic()
        self.log_from = len(session.stderr_path.read_text(errors="replace"))
        self.loss_from = loss_report(tek)
        self.end = None

    def ended(self):
        self.end = time.monotonic()

    def wait_going_on(self):
        """Waits (bounded) for a picture GOING_ON_S after the end: the stream
        did not stop. Then takes the phase's figures."""
        wait_for(f"pictures {GOING_ON_S} s after the {self.name}",
                 lambda: any(t > self.end + GOING_ON_S for t in picture_times(self.tek)), 60)
        self.figures = self._figures()

    def _figures(self):
        times = picture_times(self.tek)
        during = [t for t in times if self.start <= t <= self.end + GOING_ON_S]
        after = [t for t in times if t > self.end]
        edges = [self.start, *during, self.end + GOING_ON_S]
        gaps = [b - a for a, b in zip(edges, edges[1:])]
        log = self.session.stderr_path.read_text(errors="replace")[self.log_from:]
        asked, answered = resends(log)
        loss = loss_report(self.tek)
        return {
            "fas": self.name,
            "bilder": len(during),
            "aterhamtning_s": round(after[0] - self.end, 2) if after else None,
            "langsta_lucka_s": round(max(gaps), 2),
            "nack_begarda": asked,
            "omskickade": answered,
            "tappade_for_gott": loss["tappade"] - self.loss_from["tappade"],
            "konsolens_nack": loss["nack"] - self.loss_from["nack"],
            "pli": loss["pli"] - self.loss_from["pli"],
            "gstreamer_fel": log.count(GST_ERROR),
        }


def test_the_picture_goes_on_over_a_lossy_link(setup, xvfb_display):  # noqa: F811
    far = setup.ns.linked("10.200.1.1", "10.200.1.2")
    screen = ChangingScreen(xvfb_display)
    try:
        # No RTX in the offer: the program's own resends are all there is.
        tek = setup.console("--prov", "100,600", "--utan-rtx",
                            "--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                            "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                            "--steg", "vanta Monitors 10", "--steg", "vanta-rad 300",
                            "--steg", "skicka EndSession Completed", "--steg", "sov 1",
                            ns=far, bind="10.200.1.2")
        session = setup.session(tek.kind("kod")["kod"], xvfb_display)
        assert session.kind("fraga", 60)["kind"] == "View"
        press(session, "ja View")
        wait_for("the first pictures", lambda: len(picture_times(tek)) >= 10, 90)

        phases = []
        for seconds in (1, 10):
            phase = Phase(f"{seconds} s utan länk", tek, session)
            far.cut()
            time.sleep(seconds)
            far.restore()
            phase.ended()
            phase.wait_going_on()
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
        tek.proc.stdin.write("\n")
        tek.proc.stdin.flush()
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
    finally:
        screen.stop()

    log = session.stderr_path.read_text(errors="replace")
    # The lost packets were asked for and sent again.
    lossy = figures[-1]
    assert lossy["konsolens_nack"] > 0 and lossy["omskickade"] > 0, figures
    assert unanswered_errors(log) == []
    # The sender never stopped: nothing failed and was counted on.
    assert "videon kunde inte skickas -- strömmen stannar" not in log
