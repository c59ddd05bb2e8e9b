"""The screen through a TURN relay: a coturn server in the test's namespace,
handed out with its credential in the join's ICE servers. With the relay
forced the selected pair is a relayed one, and the technician's console still
receives and decodes the screen."""
import json
import shutil
import subprocess
import time

import pytest

import xskarm
from xskarm import Ritning, fanga, las_png
from test_session import SESSION, SERVER, setup, press  # noqa: F401  (the fixture)

TURNSERVER = shutil.which("turnserver") or "/usr/bin/turnserver"

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
    pytest.mark.skipif(not shutil.which("turnserver"), reason="coturn is not installed"),
]

RELAY_IP, RELAY_PORT = "10.200.0.2", 3478
USER, PASSWORD, REALM = "ravlon", "rela-hemlis", "ravlon.test"


class Relay:
    """coturn on one of the namespace's own addresses only: no CLI, no TLS,
    no configuration file or database outside the test's directory."""

    def __init__(self, ns, tmp):
        self.ns, self.log = ns, tmp / "turnserver.log"
        self.proc = ns.popen([TURNSERVER, "-n", "--listening-ip", RELAY_IP, "--relay-ip", RELAY_IP,
                              "--listening-port", str(RELAY_PORT), "--min-port", "50000", "--max-port", "50100",
                              "--lt-cred-mech", "--user", f"{USER}:{PASSWORD}", "--realm", REALM,
                              "--fingerprint", "--no-tls", "--no-dtls", "--no-cli", "--verbose",
                              "--userdb", str(tmp / "turndb"), "--pidfile", str(tmp / "turnserver.pid"),
                              "--log-file", str(self.log), "--simple-log", "--no-stdout-log"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while f"{RELAY_IP}:{RELAY_PORT}" not in self.listening():
            assert self.proc.poll() is None, f"turnserver ended: {self.text()}"
            assert time.monotonic() < deadline, f"turnserver does not listen: {self.text()}"
            time.sleep(0.2)

    def listening(self):
        return self.ns.run(["ss", "-Hlnu"], capture_output=True, text=True).stdout

    def text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def ice_servers(self):
        return [{"urls": [f"turn:{RELAY_IP}:{RELAY_PORT}"], "username": USER, "credential": PASSWORD}]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def relay(setup):  # noqa: F811
    r = Relay(setup.ns, setup.tmp)
    try:
        yield r
    finally:
        r.close()


def test_the_relay_listens_only_on_the_namespaces_address(relay):
    sockets = relay.listening() + relay.ns.run(["ss", "-Hlnt"], capture_output=True, text=True).stdout
    local = [line.split()[3] for line in sockets.splitlines() if line.strip()]
    assert local and all(a.startswith(f"{RELAY_IP}:") for a in local), local


# Forced, the program has only relayed candidates and the path is through the
# relay; not forced, it has a relayed one too (which once crashed its path
# statistics) and the direct path wins.
@pytest.mark.parametrize("forced, own_types, local, relayed", [
    ("1", {"relay"}, "relay", "true"),
    (None, {"host", "relay"}, "host", "false"),
])
def test_the_screen_reaches_the_technician_with_a_relay_offered(setup, relay, xvfb_display, tmp_path,  # noqa: F811
                                                                 forced, own_types, local, relayed):
    setup.server("--ice-servers", json.dumps(relay.ice_servers()))
    ritning = Ritning(xvfb_display)
    try:
        ritning.monster()
        bild = tmp_path / "rela.png"
        tek = setup.console("--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                            "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                            "--steg", "vanta Monitors 10", "--steg", "sov 4", "--steg", f"bild {bild} 20",
                            "--steg", "vanta-rad 30", "--steg", "skicka EndSession Completed", "--steg", "sov 2")
        env = {"RAVLON_TVINGA_RELA": forced} if forced else {}
        session = setup.session(tek.kind("kod")["kod"], xvfb_display, env=env)
        assert session.kind("fraga", 60)["kind"] == "View"
        press(session, "ja View")
        tek.kind("bild", 60)
        skarm = fanga(xvfb_display)
        press(tek, "klar")
        assert session.kind("slut", 60) == {"h": "slut", "undantag": False}

        # The picture came, decoded, and matches the screen as on a direct path.
        assert tek.kind("videospar", 1)["kodek"] == "H264"
        mottaget = las_png(bild)
        assert mottaget[:2] == skarm[:2]
        assert xskarm.psnr(mottaget[2], skarm[2]) >= 32

        log = session.stderr()
        assert ("INFO ravlon_transport::peer: tvingat relä: bara reläkandidater används" in log) == bool(forced)
        own = {ln.split(" typ ")[1].split()[0] for ln in log.splitlines() if "egen ICE-kandidat" in ln}
        assert own == own_types, log
        # The path diagnostics name the selected pair (the session lasts long enough for a look).
        paths = [ln for ln in log.splitlines() if "förbindelsens väg" in ln]
        assert paths, log
        assert all(f" lokal={local} " in ln and f" rela={relayed}" in ln for ln in paths), paths
        # The relay handed out an allocation for the credential the join carried.
        assert "ALLOCATE processed, success" in relay.text(), relay.text()
    finally:
        ritning.close()
