"""The technician's keys and pointer end to end: the console (tools/tekniker)
sends input events on "ravlon.input", the program's session (the session
driver) injects them into the X display, and a window of the test's own
(tests/drivers/xklient) covering the screen reports what reached it."""
import json
import subprocess
import time

import pytest

from conftest import BUILD
from test_session import SESSION, SessionSetup, press, steps
from test_webrtc import Lines

XKLIENT = BUILD / "tests" / "drivers" / "xklient" / "ravlon-xklient-driver"

pytestmark = [pytest.mark.skipif(not XKLIENT.exists(), reason=f"{XKLIENT} is not built")]

# Xvfb's screen as conftest starts it.
WIDTH, HEIGHT = 1280, 800
# Evdev keycodes (scancode + 8) of the keys used.
KC_SHIFT, KC_D = 0x2A + 8, 0x20 + 8


@pytest.fixture
def setup(tmp_path, test_ca):
    import os
    from netns import Namespace
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        yield SessionSetup(ns, tmp_path, test_ca)


class XClient:
    """The recording window; everything it reported, summed up."""

    def __init__(self, display, tmp):
        err = tmp / "xklient.err"
        self.lines = Lines(subprocess.Popen([str(XKLIENT), str(WIDTH), str(HEIGHT)], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=open(err, "w"), text=True,
                                            env={"DISPLAY": display}), "xklient", err)
        self.lines.kind("klar", 20)
        self.text, self.keys, self.buttons, self.motions = "", [], [], []

    def collect(self):
        before = self.lines.count("samlat")
        self.lines.proc.stdin.write("samla\n")
        self.lines.proc.stdin.flush()
        got = self.lines.wait(lambda i: i.get("h") == "samlat" and self.lines.count("samlat") > before, 10)
        got = [i for i in self.lines.seen if i.get("h") == "samlat"][-1]
        self.text += got["text"]
        self.keys += [tuple(k) for k in got["tangenter"]]
        self.buttons += [tuple(b) for b in got["knappar"]]
        self.motions += [tuple(m) for m in got["rorelser"]]

    def until(self, pred, seconds=30):
        """Collects until `pred()` holds; injected input arrives asynchronously."""
        end = time.monotonic() + seconds
        while True:
            self.collect()
            if pred():
                return
            if time.monotonic() > end:
                raise AssertionError(f"xklient: text {self.text!r}, keys {self.keys}, buttons {self.buttons}")
            time.sleep(0.1)

    def close(self):
        self.lines.proc.stdin.close()
        self.lines.proc.wait(10)


def go_ahead(tek):
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()


def log_has(session, text, seconds=30):
    end = time.monotonic() + seconds
    while text not in session.stderr_path.read_text(errors="replace"):
        if time.monotonic() > end:
            raise AssertionError(f"no log line {text!r}\n{session.stderr()}")
        time.sleep(0.1)


def test_only_what_control_allows_reaches_the_desktop_and_the_end_releases_the_held_key(setup, xvfb_display):
    x = XClient(xvfb_display, setup.tmp)
    tek = setup.console(*steps(
        "vanta LockKeys 30", "skicka Introduce Anna Firma",
        "skicka RequestConsent View", "vanta ConsentAnswer 30",
        # Without Control: "a" must never arrive, not even once Control is given.
        # The channels are not ordered with each other: the pause lets "a" get
        # there before the question does.
        "indata Key 1E ner", "indata Key 1E upp", "sov 1",
        "skicka RequestConsent Control", "vanta ConsentAnswer 30",
        # With Control: "b", a move and a left click at the middle of the top quarter.
        "indata Key 30 ner", "indata Key 30 upp",
        "indata MouseMove 0.5 0.25",
        "indata MouseButton Left ner 0.5 0.25", "indata MouseButton Left upp 0.5 0.25", "vanta-rad 60",
        "skicka RequestConsent Clipboard", "vanta-rad 60",
        # While that question is open: "c" must not arrive.
        "indata Key 2E ner", "indata Key 2E upp", "vanta-rad 60",
        "vanta ConsentAnswer 30",
        # Shift held down, "D" typed; the session then ends with Shift still down.
        "indata Key 2A ner", "indata Key 20 ner", "indata Key 20 upp", "vanta-rad 60",
        "skicka EndSession Completed", "sov 2"))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)

    assert session.kind("fraga", 60)["kind"] == "View"
    press(session, "ja View")
    assert session.wait(lambda i: i.get("h") == "fraga" and i["kind"] == "Control", 60)
    press(session, "ja Control")

    x.until(lambda: "b" in x.text and len(x.buttons) >= 2)
    assert x.text == "b"
    assert x.buttons == [(1, True, WIDTH // 2, HEIGHT // 4), (1, False, WIDTH // 2, HEIGHT // 4)]
    assert x.motions and x.motions[-1] == (WIDTH // 2, HEIGHT // 4)
    log_has(session, "indata från före samtycket kastad kastade=2")
    go_ahead(tek)

    assert session.wait(lambda i: i.get("h") == "fraga" and i["kind"] == "Clipboard", 60)
    go_ahead(tek)
    # The task saw "c" while the question stood, and dropped it.
    log_has(session, "teknikerns indata väntar på att kunden svarat på frågorna vantar=true")
    press(session, "ja Clipboard")
    go_ahead(tek)

    x.until(lambda: "D" in x.text)
    assert x.text == "bD"
    assert (KC_SHIFT, True) in x.keys and (KC_SHIFT, False) not in x.keys
    go_ahead(tek)

    # The session's end aborts the input task, which lets go of Shift.
    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 60)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert session.proc.wait(20) == 0
    x.until(lambda: (KC_SHIFT, False) in x.keys)
    assert x.keys[-1] == (KC_SHIFT, False)
    assert x.text == "bD"
    x.close()
