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

    video = [bytes.fromhex(i["hex"]) for i in tek.seen
             if i.get("h") == "meddelande" and i["kanal"] == "ravlon.video"]
    # The first picture of a stream is the whole screen, in frames within the message limit.
    assert video, "no tile frame reached the technician"
    assert all(0 < len(m) <= 15360 for m in video)
    assert sum(len(m) for m in video) > 1000
