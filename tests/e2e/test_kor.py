"""scripts/run's session, headless, in a private network namespace: the
signalling test server, the console and the program come up, the program
joins with the code in its file name, the consent is allowed by a click and
the session ends as the console planned."""
import os
import shutil
import subprocess

import pytest

from conftest import BUILD, SOURCE
from netns import Namespace

PROGRAM = BUILD / "apps" / "ravlon-guest" / "ravlon-guest"
SCRIPT = SOURCE / "scripts" / "run-session.py"

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason=f"{PROGRAM} is not built"),
    pytest.mark.skipif(not shutil.which("xdotool") or not shutil.which("Xvfb"), reason="xdotool or Xvfb is missing"),
]


def test_a_headless_run_shows_a_whole_session(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    out = tmp_path / "kor"
    with Namespace(["10.200.0.1"]) as ns:
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        r = ns.run(["/usr/bin/python3", str(SCRIPT), "--headless", "--adress", "10.200.0.1", "--ut", str(out),
                    "--sekunder", "4"], check=False, capture_output=True, text=True, timeout=400, env=env)
    said = r.stdout + r.stderr
    log = out / "hem" / "ravlon" / "log" / "ravlon-kund-logg.txt"
    detail = said + "\n" + (log.read_text(errors="replace")[-3000:] if log.exists() else "(no log)")
    assert r.returncode == 0, detail
    assert "förbindelsen är uppe" in said, detail
    assert "från kunden: ConsentAnswer View True" in said, detail
    assert "kod hämtad ur filnamnet" in log.read_text(errors="replace")
    if "ingen skarm.png" not in said:
        assert (out / "skarm.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
