"""The technician presents as a browser does: his console answers only RTCP
(each PLI with a keyframe, each NACKed packet sent again on the stream's own
SSRC while it is among the last it sent), never the control channel's
RequestKeyframe, and its offer has no RTX. The program's view is the session
driver's, which tells each picture of his video it gets.

A presentation whose first keyframe is lost starts at the keyframe the
view's PLI brings. Over a link of its own that drops 3 % of the UDP packets
each way, the view shows at least MIN_RATE pictures a second with no gap
over MAX_GAP_S, and pictures within RECOVERY_S after the loss ends. After a
flood of packets whose numbers jump, in place of the presentation, the
presentation goes on and the view shows it again. The figures of each are
printed."""
import time

import pytest

from conftest import wait_for
from test_session import SESSION, SERVER, setup, press  # noqa: F401  (the fixture)

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]

AS_A_BROWSER = ("--presentera", "--bara-rtcp", "--utan-rtx")
LOSS_PERCENT = 3
LOSS_S = 30
MIN_RATE = 10
MAX_GAP_S = 2.0
RECOVERY_S = 1.0
# The jump floods of the presented stream, as the state rows send them.
FLOODS = ("rtp-flod hopp 1 200 fortsatt", "rtp-flod hopp-fast 1 200 fortsatt")


def presenting(setup, display, *steps, options=(), far=None):
    """The console presenting as a browser to the session driver: `steps` run
    once the first picture has been reported shown, then the console waits
    for a line before it stops presenting and ends the session. (console,
    session) once the session runs."""
    where = {"ns": far, "bind": "10.200.1.2"} if far else {}
    tek = setup.console(*AS_A_BROWSER, *options,
                        "--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                        # The first shown picture sends the first delay report.
                        "--steg", "vanta ViewDelay 90", *[a for s in steps for a in ("--steg", s)],
                        "--steg", "vanta-rad 400",
                        "--steg", "skicka Presentation 0", "--steg", "vanta ViewOpen 10",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 1", **where)
    session = setup.session(tek.kind("kod")["kod"], display, "--vybilder", "ja")
    return tek, session


def pictures(session):
    """The monotonic times of the pictures the view got so far."""
    session.count("vybild")
    return [i["t"] for i in session.seen if i.get("h") == "vybild"]


def lines(lines_, h):
    lines_.count(h)
    return [i for i in lines_.seen if i.get("h") == h]


def control(tek, typ):
    tek.count("meddelande")
    return [i["t"] for i in tek.seen if i.get("h") == "meddelande" and i.get("typ") == typ]


def resending(tek):
    told = lines(tek, "presentation-omsandning")
    return told[-1] if told else {"nack_paket": 0, "begarda": 0, "omskickade": 0, "for_gamla": 0, "okanda": 0}


def end(tek, session):
    press(tek, "")
    assert session.kind("slut", 60) == {"h": "slut", "undantag": False}


def test_the_views_keyframe_request_reaches_a_browsers_encoder_as_a_pli(setup, xvfb_display):  # noqa: F811
    """The first keyframe is lost and the console makes none unasked: the
    view gets a picture only from the keyframe its PLI brings."""
    tek, session = presenting(setup, xvfb_display, options=("--tappa-forsta-nyckelbild",))
    wait_for("the first picture", lambda: pictures(session), 90)
    first = pictures(session)[0]
    requests = [t for t in control(tek, "RequestKeyframe") if t < first]
    plis = [i["t"] for i in lines(tek, "presentation-begaran") if i["typ"] == "PLI" and i["t"] < first]
    keyframes = [i for i in lines(tek, "presentation-nyckelbild") if i["t"] < first]
    print({"begaran": len(requests), "pli": len(plis), "pli_per_begaran": round(len(plis) / max(len(requests), 1), 2),
           "bild_efter_pli_s": round(first - plis[0], 2) if plis else None,
           "nyckelbilder": [i["orsak"] for i in keyframes]})
    end(tek, session)
    assert plis, "no PLI reached the console"
    # The view's limiter holds for the PLIs too: one request, one PLI at most.
    assert len(plis) <= len(requests), (plis, requests)
    # The picture's keyframe answers the PLI: the console makes none unasked.
    assert len(keyframes) >= 2 and keyframes[0]["orsak"] == "tappad" and keyframes[1]["t"] >= plis[0], keyframes


def test_the_view_shows_the_presentation_through_a_lossy_link(setup, xvfb_display):  # noqa: F811
    far = setup.ns.linked("10.200.1.1", "10.200.1.2")
    tek, session = presenting(setup, xvfb_display, far=far)
    wait_for("the first ten pictures", lambda: len(pictures(session)) >= 10, 90)
    before = resending(tek)
    plis_before = len([i for i in lines(tek, "presentation-begaran")])
    start = time.monotonic()
    far.lossy(LOSS_PERCENT)
    time.sleep(LOSS_S)
    far.lossless()
    stop = time.monotonic()
    wait_for(f"a picture after the loss, {LOSS_S} s of it", lambda: any(t > stop for t in pictures(session)), 60)
    times = pictures(session)
    during = [t for t in times if start <= t <= stop]
    edges = [start, *during, stop]
    after = next(t for t in times if t > stop)
    now = resending(tek)
    figures = {
        "bilder_per_s": round(len(during) / (stop - start), 1),
        "langsta_lucka_s": round(max(b - a for a, b in zip(edges, edges[1:])), 2),
        "bild_efter_s": round(after - stop, 2),
        **{k: now[k] - before[k] for k in before if k not in ("h", "t")},
        "pli": len(lines(tek, "presentation-begaran")) - plis_before,
        "begaran_pa_kontrollkanalen": len([t for t in control(tek, "RequestKeyframe") if start <= t <= stop]),
    }
    print(figures)
    end(tek, session)
    assert figures["bilder_per_s"] >= MIN_RATE, figures
    assert figures["langsta_lucka_s"] <= MAX_GAP_S, figures
    assert figures["bild_efter_s"] <= RECOVERY_S, figures


def test_the_presentation_is_shown_again_after_floods_of_jumping_numbers(setup, xvfb_display):  # noqa: F811
    steps = [s for flood in FLOODS for s in ("vanta-rad 120", flood)]
    tek, session = presenting(setup, xvfb_display, *steps)
    wait_for("the first picture", lambda: pictures(session), 90)
    figures = []
    for n, flood in enumerate(FLOODS):
        press(tek, "")
        wait_for(f"the end of {flood}", lambda: len(lines(tek, "rtp-flod")) > n or lines(tek, "fel"), 120)
        sent = lines(tek, "rtp-flod")[n]
        assert sent["fel"] is None and sent["paket"] == 200, sent
        try:
            wait_for(f"a picture after {flood}", lambda: any(t > sent["slut_t"] for t in pictures(session)), 60)
        finally:
            # What the console heard and sent meanwhile, shown also when no picture came.
            after = sent["slut_t"]
            shown = next((t for t in pictures(session) if t > after), None)
            figures.append({"flod": flood, "nack_paket": sent["nack_paket"],
                            "bild_efter_s": round(shown - after, 2) if shown else None,
                            "begaran": len([t for t in control(tek, "RequestKeyframe") if t > after]),
                            "pli": len([i for i in lines(tek, "presentation-begaran") if i["t"] > after]),
                            "nyckelbilder": len([i for i in lines(tek, "presentation-nyckelbild") if i["t"] > after])})
            print(figures)
    end(tek, session)
