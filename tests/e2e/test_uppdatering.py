"""The program updates itself against the update test server in a private
network namespace. Two test builds of the program trust the key below and
fetch from https://10.200.0.1:8443 (tests/drivers/uppdatering): 0.9.111 finds
0.9.112, fetches and checks it, starts it and ends; the new one takes over the
customer's file. A session started from the code in the file name is never
ended by an update, and a refused update leaves everything as it was."""
import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD, TOOLS
from netns import Namespace
from test_webrtc import Setup

OLD = BUILD / "tests" / "drivers" / "uppdatering" / "ravlon-guest-prov-0.9.111"
NEW = BUILD / "tests" / "drivers" / "uppdatering" / "ravlon-guest-prov-0.9.112"
UPDATE_SERVER = TOOLS / "uppdatering" / "uppdateringsserver.py"
# The private half of the key the test builds trust.
SEED = "0b39dddf3c1c9582997ee4d53cfa24436915f3f4ffb2dcb42dc7e276c9b4a97f"
NEW_FILE = "ravlon-guest-0.9.112.exe"
TITLE = "Quarvell fjärrhjälp"
CLOSE = (446, 28)

pytestmark = [
    pytest.mark.skipif(not OLD.exists() or not NEW.exists(), reason="the update test builds are not built"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is missing"),
]


class World:
    def __init__(self, ns, tmp, display, setup):
        self.ns = ns
        self.tmp = tmp
        self.display = display
        self.setup = setup
        self.folder = tmp / "kund"
        self.folder.mkdir()
        self.home = tmp / "hem"
        self.home.mkdir()
        self.log = self.home / "ravlon" / "log" / "ravlon-kund-logg.txt"
        self.ca = tmp / "ca.pem"
        # As released: without debug information, which would pass the size
        # an update may have.
        self.old = tmp / "gammal"
        self.new = tmp / "ny"
        for build, copy in ((OLD, self.old), (NEW, self.new)):
            subprocess.run(["strip", "--strip-debug", "-o", str(copy), str(build)], check=True)

    def update_server(self, *fault):
        out = self.ns.popen(["/usr/bin/python3", str(UPDATE_SERVER), "--dir", str(self.tmp / "server"),
                             "--fil", str(self.new), "--version", "0.9.112", "--host", "10.200.0.1", "--port", "8443",
                             "--nyckel", SEED, "--filnamn", NEW_FILE, *fault],
                            stdout=subprocess.PIPE, stderr=open(self.tmp / "uppdatering.err", "w"), text=True)
        said = dict(out.stdout.readline().split(" ", 1) for _ in range(3))
        # One trust file: the update server's CA and the signalling server's.
        self.ca.write_text(open(said["ca"].strip()).read() + self.setup.ca.ca_cert.read_text())

    def start(self, name):
        customer = self.folder / name
        shutil.copy2(self.old, customer)
        err = open(self.tmp / f"{name}.err", "w")
        env = {"SSL_CERT_FILE": str(self.ca), "DISPLAY": self.display, "HOME": str(self.home),
               "RAVLON_RENDERARE": "mjukvara", "RAVLON_INGEN_FORHOJNING": "1", "RAVLON_LOGG_UPPLADDNING": "av",
               "RAVLON_LOG": "debug", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if self.setup.url:
            env["RAVLON_SIGNALSERVER"] = self.setup.url
        return customer, self.ns.popen([str(customer)], stdout=err, stderr=err, env=env)

    def text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def wait_log(self, text, timeout, count=1):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.text().count(text) >= count:
                return
            time.sleep(0.2)
        raise AssertionError(f"waited in vain for {text!r}; log:\n{self.text()[-5000:]}")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, timeout=10)

    def close_window(self, title=TITLE):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            r = self.xdotool("search", "--name", title)
            if r.returncode == 0 and r.stdout.split():
                window = r.stdout.split()[0]
                self.xdotool("mousemove", "--window", window, str(CLOSE[0]), str(CLOSE[1]))
                time.sleep(0.2)
                self.xdotool("click", "1")
                return
            time.sleep(0.2)
        raise AssertionError(f"no window {title!r}")

    def folder_names(self):
        return sorted(p.name for p in self.folder.iterdir())


@pytest.fixture
def world(tmp_path, test_ca, xvfb_display):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        yield World(ns, tmp_path, xvfb_display, Setup(ns, tmp_path, test_ca))


def processes_running(path):
    """Ids of processes running the file `path` (the restarted program is no
    child of the test)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == str(path):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def test_a_newer_signed_build_is_fetched_promoted_and_started(world):
    world.update_server()
    customer, old = world.start("ravlon-guest")
    assert old.wait(60) == 0, world.text()[-5000:]
    world.wait_log("kundens fil är uppdaterad", 30)
    assert customer.read_bytes() == world.new.read_bytes()
    log = world.text()
    for line in ("ny version tillgänglig", "ny version hämtad och kontrollerad", "startar den nya versionen",
                 "befordrade den nya versionen till kundens fil"):
        assert line in log
    started = [line for line in log.splitlines() if "RAVLON kundklient startar" in line]
    assert len(started) == 2 and "0.9.112" in started[1], started
    # The new version finds nothing newer and goes on as an ordinary start.
    world.wait_log("redan senaste versionen", 30)
    assert world.folder_names() == sorted(["ravlon-guest", NEW_FILE])
    running = world.folder / NEW_FILE
    world.close_window(f"{TITLE} 0.9.112")
    try:
        world.wait_log("kundklienten avslutas", 20)
    finally:
        for pid in processes_running(running):
            os.kill(pid, 9)


def test_a_session_from_the_file_name_is_not_ended_by_an_update(world):
    world.update_server()
    tek = world.setup.console("--steg", "skicka Introduce Anna Firma", "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                              "--steg", "sov 6", "--steg", "skicka Ping 3 4", "--steg", "vanta Pong 20",
                              "--steg", "skicka EndSession Completed", "--steg", "sov 1")
    code = tek.kind("kod")["kod"]
    customer, proc = world.start(f"ravlon-{code}")
    assert tek.kind("ansluten", 60)
    tek.wait(lambda i: i.get("typ") == "Pong" and i.get("nonce") == 3, 60)
    assert tek.kind("slut", 30)
    assert proc.poll() is None
    log = world.text()
    assert "kod hämtad ur filnamnet" in log
    assert "kunden har redan en kod -- hoppar över uppdateringen" in log
    assert "startar den nya versionen" not in log
    assert customer.read_bytes() == world.old.read_bytes()
    assert world.folder_names() == [customer.name]
    # The session is over; closing the window ends the program at once.
    world.close_window()
    assert proc.wait(10) == 0


@pytest.mark.parametrize("fault, text", [
    ("fel-signatur", "manifestet duger inte: "),
    ("fel-hash", "den hämtade filen stämmer inte med det signerade manifestet"),
    ("fel-signerare", "den nedladdade filen är inte signerad av oss: "),
])
def test_a_refused_update_leaves_the_program_as_it_was(world, fault, text):
    world.update_server("--fel", fault)
    customer, proc = world.start("ravlon-guest")
    world.wait_log("uppdateringen avvisades av en säkerhetskontroll", 60)
    assert text in world.text()
    assert proc.poll() is None  # the window goes on, back at code entry
    assert customer.read_bytes() == world.old.read_bytes()
    assert world.folder_names() == ["ravlon-guest"]
    world.close_window()
    assert proc.wait(20) == 0
