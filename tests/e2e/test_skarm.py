"""The screen stream end to end: after the View consent the technician's
console receives the Xvfb screen, as H.264 on the video track, or with
RAVLON_INGEN_VIDEO as tile frames on "ravlon.video"."""
import re

import pytest

import xskarm
from xskarm import Ritning, fanga, las_png
from conftest import wait_for
from test_session import SESSION, SERVER, setup, press  # noqa: F401  (the fixture)

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]


def test_after_the_view_consent_tiles_of_the_screen_arrive(setup, xvfb_display):  # noqa: F811
    tek = setup.console("--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                        "--steg", "vanta Monitors 10", "--steg", "vanta TileFrame 60", "--steg", "sov 3",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    session = setup.session(code, xvfb_display, env={"RAVLON_INGEN_VIDEO": "1"})
    assert session.kind("fraga", 60)["kind"] == "View"
    press(session, "ja View")
    assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 20)
    assert not [i for i in tek.seen if i.get("h") == "videobild"]

    video = [i["byte"] for i in tek.seen if i.get("h") == "meddelande" and i["kanal"] == "ravlon.video"]
    # The first picture of a stream is the whole screen, in frames within the message limit.
    assert video, "no tile frame reached the technician"
    assert all(0 < n <= 15360 for n in video)
    assert sum(video) > 1000
    # The screen stands still and, its wallpaper hidden, black: the warning
    # says what that means on X.
    said = session.stderr_path.read_text(errors="replace")
    assert "första bildrutan är helt svart -- X-servern visar bara svart" in said
    assert "Direct3D" not in said


# ---------------------------------------------------------------- the picture through tiles

# The least PSNR between the screen and the technician's decoded picture.
# Flat areas go lossless and come back exact; the gradient goes lossy at the
# stream's starting quality, which keeps it well above this.
PSNR_MIN_DB = 30.0


def go_ahead(tek):
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()


def frames(tek):
    return [i for i in tek.seen if i.get("h") == "meddelande" and i.get("typ") == "TileFrame"]


def whole_picture_in(tek, width, height, timeout):
    """Waits until the frames marked full have brought every tile of the screen."""
    want = -(-width // 128) * -(-height // 128)
    tek.wait(lambda i: sum(f["kakel"] for f in frames(tek) if f["full"]) >= want, timeout)


def settled(tek, after, timeout, quiet=0.7):
    """Waits for a frame after the first `after`, then until none has come for `quiet` seconds."""
    import time
    tek.wait(lambda i: len(frames(tek)) > after, timeout)
    while True:
        n = len(frames(tek))
        time.sleep(quiet)
        tek.count("meddelande")
        if len(frames(tek)) == n:
            return


def mean_rgb(rgb, width, x, y, w, h):
    total = [0, 0, 0]
    for j in range(y, y + h):
        for i in range(x, x + w):
            k = (j * width + i) * 3
            for c in range(3):
                total[c] += rgb[k + c]
    return [t / (w * h) for t in total]


def test_through_tiles_the_technician_sees_the_screen_its_changes_and_the_pointer(setup, xvfb_display):  # noqa: F811
    png1, png2 = setup.tmp / "forst.png", setup.tmp / "sedan.png"
    with xskarm.Skarm(xvfb_display) as screen:
        screen.lagg(0, 0, screen.bredd, screen.hojd, xskarm.monster(screen.bredd, screen.hojd))
        screen.pekare(5, 5)
        # No video section in the offer: the screen must come as tiles.
        tek = setup.console("--utan-video",
                            "--steg", "vanta LockKeys 30",
                            "--steg", "skicka Introduce Anna Firma",
                            "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                            "--steg", "vanta-rad 60", "--steg", f"bild {png1}",
                            "--steg", "vanta-rad 60", "--steg", f"bild {png2}",
                            "--steg", "vanta-rad 60",
                            "--steg", "skicka EndSession Completed", "--steg", "sov 2")
        session = setup.session(tek.kind("kod")["kod"], xvfb_display)
        assert session.kind("fraga", 60)["kind"] == "View"
        press(session, "ja View")

        # The first picture: the whole screen, as it is.
        whole_picture_in(tek, screen.bredd, screen.hojd, 60)
        settled(tek, 0, 5)
        go_ahead(tek)
        tek.wait(lambda i: i.get("h") == "bild" and i["fil"] == str(png1), 20)
        width, height, first = xskarm.las_png(png1)
        assert (width, height) == (screen.bredd, screen.hojd)
        truth = screen.las()
        assert xskarm.psnr(first, truth) >= PSNR_MIN_DB

        # A change drawn on the screen reaches the technician, and only tiles it touched come.
        before = len(frames(tek))
        screen.fyll(300, 230, 150, 60, (0, 200, 90))
        # The rectangle spans 2 × 2 tiles: all four come, however slowly, and then no more.
        tek.wait(lambda i: sum(f["kakel"] for f in frames(tek)[before:]) >= 4, 60)
        settled(tek, before, 20)
        changed = frames(tek)[before:]
        assert not any(f["full"] for f in changed)
        assert sum(f["kakel"] for f in changed) <= 4
        go_ahead(tek)
        tek.wait(lambda i: i.get("h") == "bild" and i["fil"] == str(png2), 20)
        _, _, second = xskarm.las_png(png2)
        truth = screen.las()
        assert xskarm.psnr(second, truth) >= PSNR_MIN_DB
        assert [round(c) for c in mean_rgb(second, width, 310, 240, 130, 40)] == [0, 200, 90]
        assert mean_rgb(first, width, 310, 240, 130, 40) != mean_rgb(second, width, 310, 240, 130, 40)

        # The pointer moves; the technician hears where, in fractions of the screen.
        screen.pekare(640, 200)
        moved = tek.wait(lambda i: i.get("typ") == "Cursor" and i["pekare"] == "Moved"
                         and abs(i["x"] - 0.5) < 0.01, 20)
        assert abs(moved["y"] - 0.25) < 0.01
        go_ahead(tek)

    assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 20)
    assert all(0 < f["byte"] <= 15360 and "fel" not in f and "lucka" not in f for f in frames(tek))
    # The pointer's shape came too, whole (width × height × 4 bytes).
    shapes = [i for i in tek.seen if i.get("typ") == "Cursor" and i["pekare"] == "Shape"]
    assert shapes and all(s["hel"] and 0 < s["width"] <= 256 and 0 < s["height"] <= 256 for s in shapes)


# ---------------------------------------------------------------- H.264 on the video track

def _video_session(setup, display, *steps, env_extra=()):
    """A console that asks for the View consent and then runs `steps`; the
    session answers yes. Returns (console, session)."""
    tek = setup.console("--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                        "--steg", "vanta Monitors 10", *steps)
    code = tek.kind("kod")["kod"]
    session = setup.session(code, display, env=dict(env_extra))
    assert session.kind("fraga", 60)["kind"] == "View"
    press(session, "ja View")
    return tek, session


def _lines(tek, kind):
    return [i for i in tek.seen if i.get("h") == kind]


def test_after_the_view_consent_the_technician_decodes_h264_matching_the_screen(setup, xvfb_display, tmp_path):  # noqa: F811
    with Ritning(xvfb_display) as ritning:
        ritning.monster()
        bild = tmp_path / "tekniker.png"
        tek, session = _video_session(setup, xvfb_display, "--utokningar", "--steg", "sov 4",
                                      "--steg", f"bild {bild} 20", "--steg", "vanta-rad 30",
                                      "--steg", "skicka EndSession Completed", "--steg", "sov 2")
        tek.wait(lambda i: i.get("h") == "bild", 60)
        skarm = fanga(xvfb_display)
        press(tek, "klar")
        assert tek.kind("videospar", 1)["kodek"] == "H264"
        assert _lines(tek, "nyckelbild"), "no IDR reached the technician"
        # Every packet names its section and asks to be shown at once; no
        # transport-wide sequence number, which the answer did not take.
        utokningar = _lines(tek, "rtp-utokningar")
        assert utokningar and all(u == {"h": "rtp-utokningar", "mid": "video0", "fordrojning": [0, 0], "twcc": False}
                                  for u in utokningar), utokningar
        mottaget = las_png(bild)
        # The still screen after a few seconds, against the screen read back:
        # at least 32 dB (about 38 here; the colour bars' edges cost most).
        assert mottaget[:2] == skarm[:2]
        assert xskarm.psnr(mottaget[2], skarm[2]) >= 32
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
        # Nothing went as tiles.
        assert not [i for i in tek.seen if i.get("h") == "meddelande" and i["kanal"] == "ravlon.video"]


def _after_step(tek, kind, step, until=None):
    """Lines of `kind` after the console reported `step` (and before `until`)."""
    out, counting = [], False
    for i in tek.seen:
        if i.get("h") == "steg" and i["steg"] == step:
            counting = True
        elif until and i.get("h") == "steg" and i["steg"] == until:
            counting = False
        elif counting and i.get("h") == kind:
            out.append(i)
    return out


def _until_step(tek, step):
    return tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == step, 90)


def _log_count(session, text):
    return session.stderr_path.read_text(errors="replace").count(text)


def _idrs_of_the_stream_itself(session):
    """The IDRs the stream sends of its own accord so far: its first, one for
    each sharper picture of a still screen, one for each rebuilt encoder.
    Each is logged before it is sent."""
    return 1 + _log_count(session, "skickar en skarpare bild") + _log_count(session, "kodaren byggdes om")


def test_a_request_keyframe_yields_an_idr(setup, xvfb_display):  # noqa: F811
    with Ritning(xvfb_display) as ritning:
        ritning.monster()
        tek, session = _video_session(setup, xvfb_display, "--steg", f"bild {setup.tmp / 'forsta.png'} 60",
                                      "--steg", "vanta-rad 60", "--steg", "skicka RequestKeyframe",
                                      "--steg", "vanta-rad 60", "--steg", "skicka EndSession Completed",
                                      "--steg", "sov 1")
        tek.kind("bild", 60)
        assert _lines(tek, "nyckelbild"), "no IDR at the start"
        press(tek, "be om en nyckelbild")
        wait_for("the request taken", lambda: _log_count(session, "skickar en ny helbild på begäran"), 60)
        # One IDR more than the stream sends of its own accord, whenever its
        # still screen's sharper picture comes.
        tek.wait(lambda i: len(_lines(tek, "nyckelbild")) > _idrs_of_the_stream_itself(session), 60)
        press(tek, "klar")
        _until_step(tek, "sov 1")
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}


def test_a_picture_loss_indication_over_rtcp_yields_an_idr(setup, xvfb_display):  # noqa: F811
    with Ritning(xvfb_display) as ritning:
        ritning.monster()
        # The first picture has come, and 4 s later the start's IDR has gone by.
        tek, session = _video_session(setup, xvfb_display, "--steg", f"bild {setup.tmp / 'forsta.png'} 60",
                                      "--steg", "sov 4", "--steg", "pli", "--steg", "sov 2",
                                      "--steg", "skicka EndSession Completed", "--steg", "sov 1")
        _until_step(tek, "sov 1")
        assert len(_after_step(tek, "nyckelbild", "pli", "skicka EndSession Completed")) >= 1
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
        assert "teknikern bad om en nyckelbild" in session.stderr()


def test_withdrawing_the_view_stops_the_frames(setup, xvfb_display):  # noqa: F811
    with Ritning(xvfb_display) as ritning:
        ritning.monster()
        tek, session = _video_session(setup, xvfb_display, "--steg", "sov 3", "--steg", "vanta-rad 60",
                                      "--steg", "sov 3", "--steg", "skicka EndSession Completed", "--steg", "sov 1")
        _until_step(tek, "sov 3")
        # The console waits for the go-ahead meanwhile.
        tek.wait(lambda i: i.get("h") == "videobild", 45)
        press(session, "dra-tillbaka View")
        tek.wait(lambda i: i.get("typ") == "ConsentAnswer" and i.get("kind") == "View" and not i["granted"], 30)
        # The sender has ended and says how many pictures it sent (each
        # sender of the session, had one been restarted); the console has
        # decoded every one before it goes on.
        ended = wait_for("the end of the video sender", lambda: re.findall(
            r"videokvalitet .*slut=true.* rutor=(\d+)", session.stderr_path.read_text(errors="replace")), 60)
        sent = sum(int(n) for n in ended)
        tek.wait(lambda i: i.get("h") == "videobild" and i["nr"] >= sent, 60)
        press(tek, "vidare")
        _until_step(tek, "vanta-rad 60")
        # The screen changes, but nothing reaches the technician any more.
        for i in range(5):
            ritning.monster(forskjut=40 * (i + 1))
        _until_step(tek, "sov 1")
        assert _after_step(tek, "videobild", "vanta-rad 60") == []
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}


def test_set_view_paused_pauses_and_the_resume_shows_the_change(setup, xvfb_display, tmp_path):  # noqa: F811
    with Ritning(xvfb_display) as ritning:
        ritning.monster()
        bild = tmp_path / "efter.png"
        tek, session = _video_session(setup, xvfb_display, "--steg", "vanta-rad 90", "--steg", "sov 3",
                                      "--steg", "skicka SetViewPaused true",
                                      "--steg", "sov 1", "--steg", "vanta-rad 60", "--steg", "sov 2",
                                      "--steg", "skicka SetViewPaused false", "--steg", "sov 3",
                                      "--steg", f"bild {bild}", "--steg", "vanta-rad 60",
                                      "--steg", "skicka EndSession Completed", "--steg", "sov 1")
        # The pause comes once the stream runs: a busy machine may take seconds
        # to build the encoder, and a first picture still on its way would
        # arrive during the pause.
        tek.kind("videobild", 90)
        press(tek, "bilden kom")
        _until_step(tek, "sov 1")
        # Paused: the screen changes, no picture comes.
        ritning.monster(forskjut=300)
        press(tek, "andrat")
        _until_step(tek, "skicka SetViewPaused false")
        assert _after_step(tek, "videobild", "sov 1", "skicka SetViewPaused false") == []
        tek.kind("bild", 30)
        skarm = fanga(xvfb_display)
        press(tek, "klar")
        # The resume starts with a keyframe, and the change is there.
        assert _after_step(tek, "nyckelbild", "skicka SetViewPaused false")
        mottaget = las_png(bild)
        assert mottaget[:2] == skarm[:2]
        assert xskarm.psnr(mottaget[2], skarm[2]) >= 32
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}


def test_a_console_offering_only_constrained_baseline_decodes_what_it_gets(setup, xvfb_display, tmp_path):  # noqa: F811
    with Ritning(xvfb_display) as ritning:
        ritning.monster()
        bild = tmp_path / "cb.png"
        tek = setup.console("--profil", "42e01f", "--steg", "vanta LockKeys 30",
                            "--steg", "skicka Introduce Anna Firma", "--steg", "skicka RequestConsent View",
                            "--steg", "vanta ConsentAnswer 30", "--steg", "sov 4", "--steg", f"bild {bild} 20",
                            "--steg", "vanta-rad 30", "--steg", "skicka EndSession Completed", "--steg", "sov 1")
        code = tek.kind("kod")["kod"]
        session = setup.session(code, xvfb_display)
        answer = tek.kind("svar", 60)["sdp"]
        # The screen track always carries its stream and track ids.
        assert any(line.endswith(" msid:ravlon-skarm ravlon-skarm-video") for line in answer.splitlines()), answer
        # The H.264 format's line; the retransmission format's (apt=) aside.
        fmtp = [line for line in answer.splitlines() if line.startswith("a=fmtp:") and " apt=" not in line]
        assert len(fmtp) == 1 and "profile-level-id=42e01f" in fmtp[0], fmtp
        assert fmtp[0].count("profile-level-id") == 1 and fmtp[0].count("level-asymmetry-allowed") <= 1
        assert session.kind("fraga", 60)["kind"] == "View"
        press(session, "ja View")
        tek.kind("bild", 60)
        skarm = fanga(xvfb_display)
        press(tek, "klar")
        mottaget = las_png(bild)
        assert mottaget[:2] == skarm[:2]
        assert xskarm.psnr(mottaget[2], skarm[2]) >= 32
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}


# Pure colours are where a decoder's guess at the colour matrix shows most:
# BT.709 in place of the BT.601 the guest converts with turns green into
# (0, 215, 1). The stream itself must say how it was converted, so that a
# decoder that honours it (FFmpeg's, here through the console's GStreamer
# avdec_h264, which assumes BT.709 for a picture of this height) gives the
# screen's colours back.
BARS = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 255, 0),
        (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255)]


def test_h264_colour_bars_come_back_within_two_levels(setup, xvfb_display, tmp_path):  # noqa: F811
    with Ritning(xvfb_display) as ritning:
        bredd = ritning.bredd // len(BARS)
        for i, farg in enumerate(BARS):
            ritning.fyll(i * bredd, 0, bredd, ritning.hojd, farg)
        bild = tmp_path / "staplar.png"
        tek, session = _video_session(setup, xvfb_display, "--steg", "sov 4", "--steg", f"bild {bild} 20",
                                      "--steg", "vanta-rad 30", "--steg", "skicka EndSession Completed",
                                      "--steg", "sov 2")
        tek.wait(lambda i: i.get("h") == "bild", 60)
        skarm = fanga(xvfb_display)
        press(tek, "klar")
        assert _lines(tek, "videospar")[0]["avkodare"] == "avdec_h264"
        mottaget = las_png(bild)
        assert mottaget[:2] == skarm[:2]
        w = mottaget[0]
        avvikelser = []
        for i, farg in enumerate(BARS):
            # the middle of the bar, away from its edges' chroma
            x, y = i * bredd + bredd // 4, mottaget[1] // 4
            pa_skarm = mean_rgb(skarm[2], w, x, y, bredd // 2, mottaget[1] // 2)
            fran_strommen = mean_rgb(mottaget[2], w, x, y, bredd // 2, mottaget[1] // 2)
            assert max(abs(a - b) for a, b in zip(pa_skarm, farg)) < 0.5, (farg, pa_skarm)
            avvikelser.append((farg, [round(v, 1) for v in fran_strommen]))
        assert all(max(abs(a - b) for a, b in zip(farg, got)) <= 2 for farg, got in avvikelser), avvikelser
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
