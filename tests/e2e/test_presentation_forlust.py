"""The technician presents as a browser does: his console answers only RTCP
(each PLI with a keyframe, each NACKed packet sent again on the stream's own
SSRC while it is among the last it sent), never the control channel's
RequestKeyframe, and its offer has no RTX. The program's view is the session
driver's, which tells each picture of his video it gets.

A presentation whose first keyframe is lost starts at the keyframe the
view's PLI brings. Over a link of its own that drops a share of the UDP
packets each way (LOSSES), the view shows pictures with no gap over
MAX_GAP_S (and at least a least rate, where one is given), and pictures
within RECOVERY_S after the loss ends; the decoder refuses none of the units
it is given, each of which the program took as whole. After a flood of
packets whose numbers jump, in place of the presentation, the presentation
goes on and the view shows it again. After a few packets slipped in among
the presentation's own (JUMPS), far ahead or late, the view shows a picture
within RECOVERY_S of the stream's next packets. The figures of each are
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
# The share of the packets lost each way, for how long, and the least rate
# of pictures meanwhile (none: only the longest gap counts). The console
# makes keyframes only when asked, as a browser: none of its own ends a gap.
LOSSES = {"3_procent": (3, 30, 10), "20_procent": (20, 10, None)}
ONLY_ASKED = ("--bara-begarda-nyckelbilder",)
MAX_GAP_S = 2.0
RECOVERY_S = 1.0
# The program's log lines that tell the decoder refused a unit it was given:
# libavcodec's own, and the decode's failure.
REFUSALS = ("meddelande från avkodaren", "teknikerns videobild gick inte att avkoda")
# Shown with a refusal: what the collector said and the view's keyframe gate
# let through just before it.
BEFORE_A_REFUSAL = ("ravlon_transport::bildsamlare", "avkodningen börjar vid en nyckelbild")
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


def since(tek, session, after):
    """The seconds from `after` to the next picture shown (None: none yet),
    and the keyframe requests, PLIs and keyframes since."""
    shown = next((t for t in pictures(session) if t > after), None)
    return {"bild_efter_s": round(shown - after, 2) if shown else None,
            "begaran": len([t for t in control(tek, "RequestKeyframe") if t > after]),
            "pli": len([i for i in lines(tek, "presentation-begaran") if i["t"] > after]),
            "nyckelbilder": len([i for i in lines(tek, "presentation-nyckelbild") if i["t"] > after])}


def log(session):
    """The session's log lines so far."""
    return session.stderr_path.read_text(errors="replace").splitlines()


def refused(lines_):
    """The lines telling a refused unit, each with the last two lines of
    BEFORE_A_REFUSAL before it."""
    told, before = [], []
    for line in lines_:
        if any(b in line for b in BEFORE_A_REFUSAL):
            before = [*before[-1:], line]
        elif any(r in line for r in REFUSALS):
            told.append((line, before))
    return told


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


@pytest.mark.parametrize("percent, seconds, min_rate", LOSSES.values(), ids=LOSSES.keys())
def test_the_view_shows_the_presentation_through_a_lossy_link(setup, xvfb_display, percent, seconds,  # noqa: F811
                                                              min_rate):
    far = setup.ns.linked("10.200.1.1", "10.200.1.2")
    tek, session = presenting(setup, xvfb_display, options=ONLY_ASKED, far=far)
    wait_for("the first ten pictures", lambda: len(pictures(session)) >= 10, 90)
    before = resending(tek)
    plis_before = len([i for i in lines(tek, "presentation-begaran")])
    logged = len(log(session))
    start = time.monotonic()
    far.lossy(percent)
    time.sleep(seconds)
    far.lossless()
    stop = time.monotonic()
    wait_for(f"a picture after the loss, {seconds} s of it", lambda: any(t > stop for t in pictures(session)), 60)
    times = pictures(session)
    said = refused(log(session)[logged:])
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
        "nyckelbilder": len([i for i in lines(tek, "presentation-nyckelbild") if start <= i["t"] <= stop]),
        "avkodarens_rader": len([line for line, _ in said if REFUSALS[0] in line]),
        "gick_inte_att_avkoda": len([line for line, _ in said if REFUSALS[1] in line]),
    }
    print(figures)
    for line, before_it in said[:5]:
        print(line, *[f"    after: {b}" for b in before_it], sep="\n")
    end(tek, session)
    assert min_rate is None or figures["bilder_per_s"] >= min_rate, figures
    assert figures["langsta_lucka_s"] <= MAX_GAP_S, figures
    assert figures["bild_efter_s"] <= RECOVERY_S, figures
    assert not said, (figures, said[:5])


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
            figures.append({"flod": flood, "nack_paket": sent["nack_paket"], **since(tek, session, sent["slut_t"])})
            print(figures)
    end(tek, session)


# A few packets far ahead or late: the step and the console's options;
# "stilla": a screen that hardly moves. Slipped in among the presentation's
# own, which keep their numbers, or (hopp-4097) the stream going on after
# them. The stream is held while they go, but for the late one's row.
STILL = ("--bildfrekvens", "1")
JUMPS = {
    "15_var_4097_fore": ("rtp-flod hopp-4097 1 15 fortsatt", ()),
    "15_var_4097_fore_inskjutna": ("rtp-flod inskjutna-4097 1 15", ()),
    "ett_1000_fore": ("rtp-flod ensam-1000 1 1", ()),
    "ett_4000_fore": ("rtp-flod ensam-4000 1 1", ()),
    "ett_1000_fore_stilla": ("rtp-flod ensam-1000 1 1", STILL),
    "ett_4000_fore_stilla": ("rtp-flod ensam-4000 1 1", STILL),
    # One packet lost, then one 300 behind while it is asked for.
    "sent_under_lagning": ("rtp-flod sen 1 1", ()),
}
# The longest wait for a picture after them, to tell how long one takes.
AFTER_JUMP_S = 30
GIVEN_UP = "teknikerns bild saknade paket och gavs upp"


@pytest.mark.parametrize("step, options", JUMPS.values(), ids=JUMPS.keys())
def test_packets_slipped_in_far_ahead_or_late_do_not_stop_the_presentation(setup, xvfb_display, step,  # noqa: F811
                                                                           options):
    tek, session = presenting(setup, xvfb_display, "vanta-rad 120", step, options=options)
    # Past the start's keyframe requests, the stream running.
    wait_for("the first ten pictures", lambda: len(pictures(session)) >= 10, 90)
    before, logged = resending(tek), len(log(session))
    press(tek, "")
    wait_for(f"the end of {step}", lambda: lines(tek, "rtp-flod") or lines(tek, "fel"), 120)
    sent = (lines(tek, "rtp-flod") or lines(tek, "fel"))[0]
    assert sent.get("fel") is None and sent.get("paket", 0) >= 1, sent
    after = sent["slut_t"]
    try:
        wait_for(f"a picture after {step}", lambda: any(t > after for t in pictures(session)), AFTER_JUMP_S)
    finally:
        # What the console heard and sent meanwhile, shown also when no picture came.
        said = log(session)[logged:]
        now = resending(tek)
        figures = {"steg": step, **since(tek, session, after),
                   "bilder_10_s": len([t for t in pictures(session) if after < t <= after + 10]),
                   "nack_paket": sent["nack_paket"], "forsta": sent["forsta"], "sista": sent["sista"],
                   "omskickade": now["omskickade"] - before["omskickade"],
                   "uppgivna": len([line for line in said if GIVEN_UP in line])}
        print(figures)
    end(tek, session)
    assert figures["bild_efter_s"] <= RECOVERY_S, figures
    if "tappat" in sent:
        # The lost packet is sent again on request and mends its picture: no
        # picture given up, no keyframe needed.
        assert figures["omskickade"] >= 1 and figures["uppgivna"] == 0 and figures["pli"] == 0, figures
