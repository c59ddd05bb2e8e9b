"""The technician presents his own screen: the console sends its test pattern
as H.264 on the offer's video section, and the program receives the track,
reassembles and decodes it, and answers with its display delay."""
import re

import pytest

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
                        # 15 pictures a second: the 60th is logged.
                        "--steg", "sov 6",
                        "--steg", "skicka Presentation 0", "--steg", "vanta ViewOpen 10",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    session = setup.session(code, xvfb_display)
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
