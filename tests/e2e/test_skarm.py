"""The screen stream end to end: after the View consent the technician's
console receives tile frames of the Xvfb screen on "ravlon.video"."""
import pytest

from ritning import Ritning, fanga, las_png, psnr
from test_session import SESSION, SERVER, setup, press  # noqa: F401  (the fixture)

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]


def test_after_the_view_consent_tiles_of_the_screen_arrive(setup, xvfb_display):  # noqa: F811
    tek = setup.console("--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                        "--steg", "vanta Monitors 10", "--steg", "sov 3",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    session = setup.session(code, xvfb_display)
    assert session.kind("fraga", 60)["kind"] == "View"
    press(session, "ja View")
    assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 20)

    video = [bytes.fromhex(i["hex"]) for i in tek.seen
             if i.get("h") == "meddelande" and i["kanal"] == "ravlon.video"]
    # The first picture of a stream is the whole screen, in frames within the message limit.
    assert video, "no tile frame reached the technician"
    assert all(0 < len(m) <= 15360 for m in video)
    assert sum(len(m) for m in video) > 1000


# ---------------------------------------------------------------- H.264 on the video track

def _video_session(setup, display, *steps, env_extra=()):
    """A console that asks for the View consent and then runs `steps`; the
    session answers yes. Returns (console, session)."""
    tek = setup.console("--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                        "--steg", "vanta Monitors 10", *steps)
    code = tek.kind("kod")["kod"]
    session = setup.session(code, display, *env_extra)
    assert session.kind("fraga", 60)["kind"] == "View"
    press(session, "ja View")
    return tek, session


def _lines(tek, kind):
    return [i for i in tek.seen if i.get("h") == kind]


def test_after_the_view_consent_the_technician_decodes_h264_matching_the_screen(setup, xvfb_display, tmp_path):  # noqa: F811
    ritning = Ritning(xvfb_display)
    try:
        ritning.monster()
        bild = tmp_path / "tekniker.png"
        tek, session = _video_session(setup, xvfb_display, "--steg", "sov 4", "--steg", f"bild {bild} 20",
                                      "--steg", "vanta-rad 30", "--steg", "skicka EndSession Completed",
                                      "--steg", "sov 2")
        tek.wait(lambda i: i.get("h") == "bild", 60)
        skarm = fanga(xvfb_display)
        press(tek, "klar")
        assert tek.kind("videospar", 1)["kodek"] == "H264"
        assert _lines(tek, "nyckelbild"), "no IDR reached the technician"
        mottaget = las_png(bild)
        # The still screen after a few seconds, against the screen read back:
        # at least 32 dB (about 38 here; the colour bars' edges cost most).
        assert psnr(mottaget, skarm) >= 32
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
        # Nothing went as tiles.
        assert not [i for i in tek.seen if i.get("h") == "meddelande" and i["kanal"] == "ravlon.video"]
    finally:
        ritning.close()
