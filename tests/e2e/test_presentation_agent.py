"""The technician presents as a browser does (his console answers only RTCP,
its first keyframe lost, none made unasked) to a session handed over to the
agent: the window process's view asks for a keyframe, the agent's session
sends it as a PLI, and the window shows the keyframe that answers it."""
import pytest  # noqa: F401  (the plugin's fixtures)

from privilegierad import NEEDS, PROTECTED, hand_over_to_agent, read, technician_ends
from test_agent import assert_the_view_shows_the_bars

pytest_plugins = ["privilegierad"]  # its fixtures
pytestmark = NEEDS


def test_the_windows_keyframe_request_reaches_a_browsers_encoder_through_the_agent(setup, chain, xvfb_display,
                                                                                   tmp_path):
    tek, _, _ = hand_over_to_agent(setup, chain, xvfb_display, tmp_path,
                                   "--presentera", "--bara-rtcp", "--tappa-forsta-nyckelbild",
                                   "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                                   # The window's first shown picture sends the first delay report.
                                   "--steg", "vanta ViewDelay 90", "--steg", "vanta-rad 120",
                                   "--steg", "skicka EndSession Completed", "--steg", "sov 3")
    shown = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ViewDelay", 150)
    assert_the_view_shows_the_bars(xvfb_display, tmp_path)
    tek.count("presentation-begaran")
    plis = [i["t"] for i in tek.seen if i.get("h") == "presentation-begaran" and i["typ"] == "PLI"]
    requests = [i["t"] for i in tek.seen if i.get("typ") == "RequestKeyframe" and i["t"] < shown["t"]]
    print({"begaran": len(requests), "pli": len([t for t in plis if t < shown["t"]])})
    assert any(t < shown["t"] for t in plis), "no PLI reached the console before the window's first picture"
    assert "tar emot teknikerns skärm som video" in read(f"{PROTECTED}/ravlon-agent-logg.txt")
    technician_ends(tek)
