"""The hand-over from the customer's program to the elevated service.

The customer's program runs for real on a virtual display (the code typed
into its window), the technician's console and the signalling test server in
a network namespace of the test. The consent prompt, the service manager,
the registry and the firewall tool are the simulations; this pytest process
has a mount namespace of its own (ctest runs each file in its own process),
with fresh folders mounted over the simulation's state, the protected
directory, the root pipes and the install folder for every test, so nothing
of the machine is touched.
"""
import ctypes
import filecmp
import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD
from netns import Namespace
from test_kundfonster import Customer, CODE_FIELD, CONNECT, PROGRAM
from test_webrtc import Setup, SERVER

CLONE_NEWNS = 0x00020000
INSTALLED = "/opt/quarvell/ravlon/ravlon-guest"
PROTECTED = "/var/lib/ravlon"
POLICY_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System"
SIM = BUILD / "libs" / "ravlon-plattform" / "ravlon-sim"
MOUNTS = (("/var/lib/ravlon-sim", "0700"), (PROTECTED, "0700"), ("/run/ravlon", "0755"), ("/opt/quarvell", "0755"))

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason=f"{PROGRAM} is not built"),
    pytest.mark.skipif(not SIM.exists(), reason=f"{SIM} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is missing"),
]


class ElevatingCustomer(Customer):
    """The customer's program with the early hand-over switched on."""

    def __init__(self, setup, display):
        home = setup.tmp / "hem"
        home.mkdir(exist_ok=True)
        self.log = home / "ravlon" / "log" / "ravlon-kund-logg.txt"
        self.display = display
        self.err = open(setup.tmp / "kund.err", "w")
        self.proc = setup.ns.popen([str(PROGRAM)], stdout=self.err, stderr=self.err,
                                   env={"SSL_CERT_FILE": str(setup.ca.ca_cert), "DISPLAY": display,
                                        "HOME": str(home), "RAVLON_SIGNALSERVER": setup.url,
                                        "RAVLON_RENDERARE": "mjukvara", "RAVLON_LOGG_UPPLADDNING": "av",
                                        "RAVLON_LOG": "debug", "PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.window = self._find_window()


@pytest.fixture(scope="module")
def mount_namespace():
    if os.geteuid() != 0:
        pytest.skip("needs root")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.skip("cannot unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


@pytest.fixture
def world(mount_namespace):
    for path, mode in MOUNTS:
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", path], check=True)
    tool = "/var/lib/ravlon-sim/brandvagg"
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> /var/lib/ravlon-sim/brandvagg-anrop\nexit 0\n")
    os.chmod(tool, 0o700)
    yield
    status = sim("scm", "status", "RAVLON", check=False).stdout.split()
    if len(status) >= 3 and status[2] != "0":
        try:
            os.kill(int(status[2]), 9)
        except (ProcessLookupError, ValueError):
            pass
    for path, _ in reversed(MOUNTS):
        subprocess.run(["umount", "-l", path], check=True)


@pytest.fixture
def setup(world, tmp_path, test_ca):
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        yield Setup(ns, tmp_path, test_ca)


def sim(*args, check=True):
    r = subprocess.run([str(SIM), *args], capture_output=True, text=True, timeout=60)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def wait_for(what, predicate, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    pytest.fail(f"waited in vain for {what}")


def read(path):
    try:
        return open(path, encoding="utf-8").read()
    except FileNotFoundError:
        return ""


def connect(setup, display, tek):
    customer = ElevatingCustomer(setup, display)
    customer.click(CODE_FIELD)
    customer.type(tek.kind("kod")["kod"])
    customer.click(CONNECT)
    return customer


def test_the_customer_hands_over_and_the_installer_starts_the_service(setup, xvfb_display):
    tek = setup.console("--steg", "vanta ElevationHandover 60", "--steg", "vanta-rad 120")
    customer = connect(setup, xvfb_display, tek)
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ElevationHandover", 60)

    # The customer's program ends once the installer has said that the service runs.
    assert customer.proc.wait(120) == 0
    log = customer.log.read_text(errors="replace")
    for line in ("begär förhöjda rättigheter för installationen", "skickade återkomsten till installationen",
                 "installationen bekräftade att tjänsten kör", "lämnar över till agenten och avslutar"):
        assert line in log, line

    installer = read(f"{PROTECTED}/ravlon-installera-logg.txt")
    for line in ("installationen startar", "sparade kundens session", "kopierade programmet till Program Files",
                 "inga väntande filåtgärder vid omstart", "sparade SAS-ursprunget och satte policyn till 1",
                 "lade till brandväggsregeln", "registrerade och startade tjänsten RAVLON",
                 "installationen klar, tjänsten är registrerad och startad"):
        assert line in installer, line
    assert filecmp.cmp(INSTALLED, str(PROGRAM), shallow=False)
    assert os.stat(INSTALLED).st_mode & 0o777 == 0o755
    assert sim("scm", "status", "RAVLON").stdout.startswith("RUNNING ")
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration").stdout.strip() == "1"
    assert read(f"{PROTECTED}/sas-original") == "saknades"
    assert read("/var/lib/ravlon-sim/brandvagg-anrop") == (
        "advfirewall firewall delete rule name=RAVLON\n"
        f"advfirewall firewall add rule name=RAVLON dir=in action=allow program={INSTALLED} enable=yes profile=any\n")
    # The service read the record the installer wrote.
    wait_for("the service's record", lambda: "läste återkomsten vid tjänstestart" in read(
        f"{PROTECTED}/ravlon-tjanst-logg.txt"))

    # Stopping the service undoes the install.
    sim("scm", "stop", "RAVLON")
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 60)
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert not os.path.exists(f"{PROTECTED}/ravlon-aterkomst")
    assert not os.path.exists(f"{PROTECTED}/sas-original")


def test_a_failed_install_is_told_and_the_session_goes_on_unelevated(setup, xvfb_display):
    # Nothing can be installed under a read-only Program Files.
    subprocess.run(["mount", "-o", "remount,ro", "/opt/quarvell"], check=True)
    tek = setup.console("--steg", "vanta Notice 120",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    customer = connect(setup, xvfb_display, tek)
    notice = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Notice", 120)
    assert notice["value"].startswith(
        "Kunde inte höja rättigheterna: installationen misslyckades: "
        "kunde inte kopiera programmet till Program Files: kunde inte skapa /opt/quarvell/ravlon"), notice
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 30)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    assert customer.proc.poll() is None, "the customer's program goes on"
    assert "övergången misslyckades" in customer.log.read_text(errors="replace")
    # Nothing changed before the failing step stays changed: no policy, no service.
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert sim("scm", "status", "RAVLON", check=False).returncode != 0
    assert customer.close() == 0

