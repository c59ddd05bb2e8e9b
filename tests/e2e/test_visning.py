"""The technician presents his own screen: the console sends its test pattern
as H.264 on the offer's video section, and the program receives the track,
reassembles and decodes it, and answers with its display delay."""
import os
import re

import pytest

import xskarm
from conftest import wait_for
from test_session import SESSION, SERVER, setup  # noqa: F401  (the fixture)

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]


def test_the_presented_pattern_is_decoded_and_its_delay_reported(setup, xvfb_display):  # noqa: F811
    tek = setup.console("--presentera",
                        "--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                        # The first shown picture sends the first delay report.
                        "--steg", "vanta ViewDelay 30",
                        # Until the program has logged its 60th shown picture.
                        "--steg", "vanta-rad 60",
                        "--steg", "skicka Presentation 0", "--steg", "vanta ViewOpen 10",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    session = setup.session(code, xvfb_display)
    wait_for("the 60th shown picture",
             lambda: "teknikerns video visad" in session.stderr_path.read_text(errors="replace"), 50)
    go_ahead(tek)
    assert session.kind("slut", 90) == {"h": "slut", "undantag": False}
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 20)

    control = [i for i in tek.seen if i.get("h") == "meddelande" and i["kanal"] == "ravlon.control"]
    delays = [i["value"] for i in control if i["typ"] == "ViewDelay"]
    assert delays, "no delay report reached the technician"
    # On one machine the pictures are not late by seconds.
    assert all(d < 2000 for d in delays), delays

    log = session.stderr_path.read_text(errors="replace")
    assert "tar emot teknikerns skärm som video" in log
    shown = re.findall(r"teknikerns video visad.*?visade[=:]\s*(\d+)", log)
    assert shown and int(shown[0]) == 60, log[-2000:]
    assert "teknikerns videobild gick inte att avkoda" not in log


def test_a_presentation_without_its_first_keyframe_starts_at_the_one_the_program_asks_for(setup,  # noqa: F811
                                                                                         xvfb_display):
    """The console throws its first keyframe away and makes none unasked: the
    program's decoder is fed nothing before the keyframe it asks for, and
    the first picture comes from the console's answer to that request."""
    tek = setup.console("--presentera", "--tappa-forsta-nyckelbild",
                        "--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                        # The first shown picture sends the first delay report.
                        "--steg", "vanta ViewDelay 60",
                        "--steg", "skicka Presentation 0", "--steg", "vanta ViewOpen 10",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    session = setup.session(code, xvfb_display)
    assert session.kind("slut", 90) == {"h": "slut", "undantag": False}
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 20)

    def first(pred):
        return next(n for n, i in enumerate(tek.seen) if pred(i))

    shown = first(lambda i: i.get("typ") == "ViewDelay")
    # Asked for on the control channel and by RTCP, whichever reaches the console first.
    asked = first(lambda i: i.get("typ") == "RequestKeyframe" or i.get("h") == "presentation-begaran")
    keyframes = [(n, i) for n, i in enumerate(tek.seen[:shown]) if i.get("h") == "presentation-nyckelbild"]
    # The first went nowhere; every other one before the picture answers a
    # request (while no picture comes the program asks again every 2 s).
    assert len(keyframes) >= 2, keyframes
    assert [i["orsak"] for _, i in keyframes] == ["tappad"] + ["begard"] * (len(keyframes) - 1), keyframes
    assert keyframes[1][0] > asked
    request_to_picture = tek.seen[shown]["t"] - tek.seen[asked]["t"]
    print(f"from the program's keyframe request to its first picture: {request_to_picture * 1000:.0f} ms "
          f"(the answer left the encoder {(keyframes[1][1]['t'] - tek.seen[asked]['t']) * 1000:.0f} ms after it)")

    log = session.stderr_path.read_text(errors="replace")
    held = re.findall(r"avkodningen börjar vid en nyckelbild.*?kastade[=:]\s*(\d+)", log)
    assert len(held) == 1 and int(held[0]) >= 1, log[-3000:]
    assert "non-existing PPS" not in log
    assert "teknikerns videobild gick inte att avkoda" not in log


# ---------------------------------------------------------------- the view's window

VISNING = SESSION.parent.parent / "visning" / "ravlon-visning-driver"
# The window fills the 1280 × 800 screen; the 640 × 480 pattern sits 1:1 in the
# middle of its central area (12 points inside, below the 52-point bar).
PICTURE = (320, 186, 640, 480)


def screenshot(display, box):
    """The screen's pixels in `box` (x, y, w, h) as RGB bytes."""
    with xskarm.Skarm(display) as screen:
        return screen.las(box)


def assert_the_view_window_shows_the_bars(display, win, png):
    """The view's window `win` shows the console's bars 1:1 (saved to `png`);
    its geometry as xdotool reports it, and the picture's box on the screen."""
    import subprocess
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], capture_output=True, text=True,
                              env={**os.environ, "DISPLAY": display}, timeout=10).stdout
    pos = dict(line.split("=") for line in geometry.split())
    box = (int(pos["X"]) + PICTURE[0], int(pos["Y"]) + PICTURE[1], PICTURE[2], PICTURE[3])
    shows_the_bars(display, box, png)
    return pos, box


def shows_the_bars(display, box, png):
    """Waits until the screen's `box` shows the console's bars (the last
    look saved to `png`)."""
    import sys
    from test_webrtc import CONSOLE
    sys.path.insert(0, str(CONSOLE.parent))
    import bild
    import presentation
    want = presentation.monster()
    diff = [None]

    def close_enough():
        shot = screenshot(display, box)
        png.write_bytes(bild.png(box[2], box[3], shot))
        diff[0] = presentation.skillnad(shot, want)
        # H.264 at 1.5 Mbit/s and 4:2:0 chroma blur the bars' edges a little; a
        # misplaced, scaled or colour-swapped picture is far beyond this.
        return diff[0] < 12

    wait_for(lambda: f"the bars: mean difference {diff[0]:.1f}, see {png}", close_enough)


def go_ahead(tek):
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()


def test_the_view_window_shows_the_pattern_and_a_click_reaches_the_console(setup, xvfb_display, tmp_path):  # noqa: F811
    import subprocess
    import sys
    import time
    from test_webrtc import Lines, CONSOLE
    sys.path.insert(0, str(CONSOLE.parent))
    import bild

    if not VISNING.exists():
        pytest.skip(f"{VISNING} is not built")
    tek = setup.console("--presentera",
                        "--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                        "--steg", "vanta ViewDelay 30",
                        "--steg", "vanta-rad 60",  # the test's screenshot
                        "--steg", "skicka PresentationControl 1",
                        "--steg", "vanta-rad 60",  # the test's click
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    err = tmp_path / "visning.err"
    proc = setup.ns.popen([str(VISNING), "--server", setup.url, "--kod", code, "--logg", "debug"],
                          stdout=subprocess.PIPE, stderr=open(err, "w"), text=True,
                          env={"SSL_CERT_FILE": str(setup.ca.ca_cert), "DISPLAY": xvfb_display,
                               "RAVLON_INGEN_FORHOJNING": "1"})
    view = Lines(proc, "visning", err)
    view.wait(lambda i: i.get("h") == "vy" and i["presenterar"], 60)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "vanta ViewDelay 30", 30)
    shows_the_bars(xvfb_display, PICTURE, tmp_path / "vy.png")
    go_ahead(tek)

    view.wait(lambda i: i.get("h") == "vy" and i["styrning"], 30)
    # While the customer may steer, the amber frame lies 3 to 5 points outside the picture.
    frame_at = (PICTURE[0] - 4, PICTURE[1] + 100, 1, 1)

    def amber_frame():
        r, g, b = screenshot(xvfb_display, frame_at)
        return r > 220 and 160 < g < 200 and b < 100

    def saved():
        (tmp_path / "fonster.png").write_bytes(bild.png(1280, 800, screenshot(xvfb_display, (0, 0, 1280, 800))))
        return f"the amber frame, see {tmp_path / 'fonster.png'}"

    wait_for(saved, amber_frame)
    env = {"DISPLAY": xvfb_display}
    win = subprocess.run(["xdotool", "search", "--name", "^Du ser teknikerns skärm -- Quarvell fjärrhjälp$"], env=env, capture_output=True,
                         text=True, check=True).stdout.split()[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", win], env=env, check=True)
    # Picture pixel (160, 120): its centre is (160.5 / 640, 120.5 / 480).
    subprocess.run(["xdotool", "mousemove", str(PICTURE[0] + 160), str(PICTURE[1] + 120)], env=env, check=True)
    time.sleep(0.5)
    subprocess.run(["xdotool", "click", "1"], env=env, check=True)
    pressed = tek.wait(lambda i: i.get("h") == "meddelande" and i["kanal"] == "ravlon.input"
                       and i["typ"] == "MouseButton" and i["ner"], 20)
    assert pressed["knapp"] == "Left"
    assert abs(pressed["x"] - 160.5 / 640) < 1e-4 and abs(pressed["y"] - 120.5 / 480) < 1e-4
    tek.wait(lambda i: i.get("h") == "meddelande" and i["kanal"] == "ravlon.input"
             and i["typ"] == "MouseButton" and not i["ner"], 20)

    # Keys by their position: A is 0x1E whatever the layout.
    subprocess.run(["xdotool", "key", "a"], env=env, check=True)
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Key" and i["scancode"] == 0x1E
             and not i["ner"], 20)
    keys = [(i["scancode"], i["extended"], i["ner"]) for i in tek.seen
            if i.get("h") == "meddelande" and i["kanal"] == "ravlon.input" and i["typ"] == "Key"]
    assert keys == [(0x1E, False, True), (0x1E, False, False)]
    go_ahead(tek)
    assert view.kind("slut", 60) == {"h": "slut", "undantag": False}


# ---------------------------------------------------------------- in the program itself


ANNAS_VIEW = "^Du ser Annas skärm -- Quarvell fjärrhjälp$"
NAVY, AMBER = (0x13, 0x23, 0x4B), (0xF4, 0xB7, 0x40)


def bar_colours(display, win, png):
    """The colours of the view bar's left part in window `win` (saved to `png`)."""
    from test_kundfonster import window_shot
    w, h, shot = window_shot(display, win, png)
    return {tuple(shot[(y * w + x) * 3:(y * w + x) * 3 + 3]) for y in range(10, 42) for x in range(0, 600)}


def steering_shown(display, win, png):
    """Waits until the view bar shows the amber chip of steering."""
    wait_for(f"the amber chip of steering, see {png}", lambda: AMBER in bar_colours(display, win, png))


def customer_sees_anna_present(setup, xvfb_display, *later_steps):
    """The program as the customer starts it, given the code of a console
    where Anna presents her screen and then allows control (`later_steps`
    follow, then the end): (console, customer, the view's window) once the
    view's window has opened under her name."""
    from test_kundfonster import CODE_FIELD, CONNECT, Customer
    tek = setup.console("--presentera",
                        "--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                        "--steg", "vanta ViewDelay 30",
                        "--steg", "vanta-rad 60",
                        "--steg", "skicka PresentationControl 1",
                        "--steg", "vanta-rad 60",
                        *later_steps,
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display)
    customer.click(CODE_FIELD)
    customer.type(code)
    customer.click(CONNECT)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "vanta ViewDelay 30", 60)
    found = customer.xdotool("search", "--name", ANNAS_VIEW)
    assert found.returncode == 0, "no view's window with the technician's name in its title"
    return tek, customer, found.stdout.split()[0]


def test_the_program_opens_the_view_beside_its_window(tmp_path, test_ca, xvfb_display):
    """The program as the customer starts it, drawn by the CPU: the view's
    window opens while the technician presents, shows his pattern, sends a
    click back once he allows control, and goes when he stops."""
    import time
    from netns import Namespace
    from test_kundfonster import PROGRAM
    from test_webrtc import Setup

    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if not PROGRAM.exists():
        pytest.skip(f"{PROGRAM} is not built")
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        tek, customer, win = customer_sees_anna_present(
            Setup(ns, tmp_path, test_ca), xvfb_display,
            "--steg", "skicka Presentation 0", "--steg", "vanta ViewOpen 10")
        pos, box = assert_the_view_window_shows_the_bars(xvfb_display, win, tmp_path / "program-vy.png")
        assert (pos["WIDTH"], pos["HEIGHT"]) == ("1280", "800")
        go_ahead(tek)

        steering_shown(xvfb_display, win, tmp_path / "program-styr.png")
        customer.xdotool("windowfocus", "--sync", win)
        customer.xdotool("mousemove", str(box[0] + 160), str(box[1] + 120))
        time.sleep(0.5)
        customer.xdotool("click", "1")
        pressed = tek.wait(lambda i: i.get("h") == "meddelande" and i["kanal"] == "ravlon.input"
                           and i["typ"] == "MouseButton" and i["ner"], 20)
        assert abs(pressed["x"] - 160.5 / 640) < 1e-4 and abs(pressed["y"] - 120.5 / 480) < 1e-4
        go_ahead(tek)

        tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
        end = time.monotonic() + 10
        while customer.xdotool("search", "--name", ANNAS_VIEW).returncode == 0:
            assert time.monotonic() < end, "the view's window stayed after the presentation"
            time.sleep(0.2)
        assert customer.close() == 0


def test_the_view_bar_says_who_is_seen_and_closes_the_view(tmp_path, test_ca, xvfb_display):
    """The view's window of the program: its title names the technician, its
    bar shows whether the customer may steer, and "Stäng visning" tells the
    technician that the customer closed the view."""
    import time
    from netns import Namespace
    from test_kundfonster import PROGRAM
    from test_webrtc import Setup

    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if not PROGRAM.exists():
        pytest.skip(f"{PROGRAM} is not built")
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        tek, customer, win = customer_sees_anna_present(Setup(ns, tmp_path, test_ca), xvfb_display)

        # The pointer off the bar, so that no button is lit by it.
        customer.xdotool("mousemove", "640", "700")
        wait_for(f"the navy bar, see {tmp_path / 'vy-visning.png'}",
                 lambda: NAVY in bar_colours(xvfb_display, win, tmp_path / "vy-visning.png"))
        assert AMBER not in bar_colours(xvfb_display, win, tmp_path / "vy-visning.png")
        go_ahead(tek)
        steering_shown(xvfb_display, win, tmp_path / "vy-styr.png")

        # "Stäng visning" at the bar's right end.
        geometry = customer.xdotool("getwindowgeometry", "--shell", win).stdout
        pos = dict(line.split("=") for line in geometry.split())
        close_at = (int(pos["X"]) + int(pos["WIDTH"]) - 12 - 60, int(pos["Y"]) + 26)
        customer.xdotool("mousemove", str(close_at[0]), str(close_at[1]))
        time.sleep(0.3)
        customer.xdotool("click", "1")
        tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ViewOpen" and not i["value"], 20)
        customer.wait_log("kunden stängde visningen", 10)
        end = time.monotonic() + 10
        while customer.xdotool("search", "--name", ANNAS_VIEW).returncode == 0:
            assert time.monotonic() < end, "the view's window stayed after it was closed"
            time.sleep(0.2)
        tek.proc.stdin.write("\n")
        tek.proc.stdin.flush()
        tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
        assert customer.close() == 0
