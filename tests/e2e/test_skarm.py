"""The screen stream end to end: after the View consent the technician's
console receives tile frames of the Xvfb screen on "ravlon.video"."""
import pytest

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

    video = [i["byte"] for i in tek.seen if i.get("h") == "meddelande" and i["kanal"] == "ravlon.video"]
    # The first picture of a stream is the whole screen, in frames within the message limit.
    assert video, "no tile frame reached the technician"
    assert all(0 < n <= 15360 for n in video)
    assert sum(video) > 1000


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
    import xskarm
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
        settled(tek, before, 20)
        changed = frames(tek)[before:]
        assert not any(f["full"] for f in changed)
        assert sum(f["kakel"] for f in changed) <= 4  # the rectangle spans 2 × 2 tiles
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
