"""What the program sends back for the technician's NACKs, counted on the
wire. The console, with RTX offered as a browser offers it and without,
floods the video with NACKs for packets the program sent: large ones (1,000
packets each) four times a second, then small ones (4 packets each) three
hundred times a second. It counts the retransmissions that reach it, on the
video's own stream and on an RTX stream. However it asks, no more come back
than the program's own resend allows (256 in any second), whatever part of
the stack would answer.

The verdict does not rest on when packets arrive, which moves with the load
on the machine: every packet counted was sent after the console began
counting (before its first NACK) and arrived before it stopped, so over a
counting window of T seconds at most 256 x ceil(T) can have gone. The most
that arrived within any short window is printed as a figure."""
import math

import pytest

from test_forlust import ChangingScreen, end_session, log_of, video_session
from test_session import SESSION, SERVER, setup, press  # noqa: F401  (the fixture)

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]

# The program's allowance: resent packets within any one second.
ALLOWANCE = 256
# The short window the console's figures are given for.
WINDOW_S = 0.8
FLOODS = {"stora": "nack-flod 3 4 1000", "sma": "nack-flod 3 300 4"}


@pytest.mark.parametrize("rtx", [True, False], ids=["rtx_erbjuden", "utan_rtx"])
def test_answers_to_nacks_stay_within_the_allowance(setup, xvfb_display, rtx):  # noqa: F811
    screen = ChangingScreen(xvfb_display)
    try:
        floods = [step for name in FLOODS for step in ("--steg", f"{FLOODS[name]} {WINDOW_S}")]
        tek, session = video_session(setup, xvfb_display, *([] if rtx else ["--utan-rtx"]),
                                     "--steg", "vanta-rad 120", *floods, pictures=30)
        press(tek, "")
        first = tek.kind("nack-flod", 120)
        second = tek.wait(lambda i: i.get("h") == "nack-flod" and i is not first, 120)
        end_session(tek, session)
    finally:
        screen.stop()
    rows = dict(zip(FLOODS, (first, second)))
    for name, row in rows.items():
        print({"rtx_erbjuden": rtx, "nackar": name, **{k: v for k, v in row.items() if k != "h"}})
    for name, row in rows.items():
        # The NACKs were read and answered, on the video's own stream.
        assert row["primar"] > 0, (name, row)
    # Each flood on its own, and both together (an answer to the first may
    # still arrive while the second is counted).
    sent = 0
    for name, row in rows.items():
        sent += row["primar"] + row["rtx"]
        allowed = ALLOWANCE * math.ceil(row["slut"] - first["borjan"])
        assert sent <= allowed, (name, sent, allowed, row)
    assert "teknikern saknade paket, skickar om" in log_of(session)


def test_forged_sources_on_the_path_leave_the_technicians_feedback_answered(setup, xvfb_display):  # noqa: F811
    """1,000 forged reports, each from a new SSRC and none authenticating,
    sent from the console's own ICE socket; then the console's NACK and PLI
    from an SSRC it names nowhere, as a browser sends them, are answered: a
    retransmission and a new keyframe arrive."""
    screen = ChangingScreen(xvfb_display)
    try:
        tek, session = video_session(setup, xvfb_display, "--steg", "vanta-rad 120", "--steg",
                                     "falska-kallor 1000", pictures=10)
        press(tek, "")
        row = tek.kind("falska-kallor", 120)
        end_session(tek, session)
    finally:
        screen.stop()
    print({k: v for k, v in row.items() if k != "h"})
    assert row["forfalskade"] == 1000, row
    assert row["omsanda"] > 0, row
    assert row["nyckelbilder"] > 0, row
