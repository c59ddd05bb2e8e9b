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

from conftest import BUILD, wait_for
from netns import Namespace
from test_kundfonster import Customer, ALLOW, CODE_FIELD, CONNECT, PROGRAM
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

    def __init__(self, setup, display, uac_answer="ja"):
        super().__init__(setup, display, elevation=True, env_extra={"RAVLON_UAC_SVAR": uac_answer})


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



def read(path):
    try:
        return open(path, encoding="utf-8").read()
    except FileNotFoundError:
        return ""


def connect(setup, display, tek, uac_answer="ja"):
    customer = ElevatingCustomer(setup, display, uac_answer)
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



def nothing_installed():
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert sim("scm", "status", "RAVLON", check=False).returncode != 0
    assert not os.path.exists(INSTALLED)


@pytest.mark.parametrize("answer, notice", [
    ("nej", "Kunden svarade nej i UAC-rutan."),
    # The installer dies before it ever connects: the wait sees it go.
    ("dor", "Kunde inte höja rättigheterna: installationen anslöt aldrig till röret"),
], ids=["declined", "installer-dies"])
def test_an_elevation_that_never_comes_is_told_and_the_session_goes_on(setup, xvfb_display, answer, notice):
    tek = setup.console("--steg", "vanta Notice 60",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    customer = connect(setup, xvfb_display, tek, answer)
    said = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Notice", 60)
    assert said["value"] == notice
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 30)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    assert customer.proc.poll() is None, "the customer's program goes on"
    nothing_installed()
    assert customer.close() == 0


# A client of the install pipe, run in the customer's network namespace (the
# pipe is an abstract socket there): what it was sent before the pipe closed.
FOREIGN_CLIENT = """
import socket, sys, time
end = time.monotonic() + 20
name = None
while name is None and time.monotonic() < end:
    for line in open("/proc/net/unix"):
        f = line.split()
        if len(f) >= 8 and f[7].startswith("@ravlon/ravlon-installera-"):
            name = f[7]
    time.sleep(0.05)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("\\0" + name[1:])
s.settimeout(30)
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
print(len(got))
"""


def test_a_foreign_process_on_the_install_pipe_gets_nothing_and_the_installer_goes_on(setup, xvfb_display):
    tek = setup.console("--steg", "vanta ElevationHandover 60", "--steg", "vanta-rad 120")
    # The customer takes three seconds over the prompt, while the pipe waits.
    customer = connect(setup, xvfb_display, tek, "ja:3000")
    foreign = setup.ns.run(["python3", "-c", FOREIGN_CLIENT], capture_output=True, text=True, timeout=60)
    assert foreign.returncode == 0, foreign.stderr
    assert foreign.stdout.strip() == "0", "the foreign client was sent nothing"
    assert customer.proc.wait(120) == 0
    log = customer.log.read_text(errors="replace")
    for line in ("en främmande process anslöt till installationsröret, kopplas ner",
                 "installationen bekräftade att tjänsten kör"):
        assert line in log, line
    sim("scm", "stop", "RAVLON")
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 60)



# ------------------------------------------------------------------ the chain

USER = "ravlontjanst"
TITLE = "Quarvell fjärrhjälp"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


@pytest.fixture
def chain(setup, xvfb_display):
    """A login session of the customer on the virtual display, its broker in
    the test's network namespace, and the test CA as the system's trust (the
    agent, started by the service, gets no environment of the test's)."""
    import pwd
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", USER], check=True)
    subprocess.run(["mount", "--bind", str(setup.ca.ca_cert), CA_BUNDLE], check=True)
    setup.server()
    session = setup.ns.run([str(SIM), "session", "start", USER, xvfb_display, "--konsol"],
                           capture_output=True, text=True).stdout.strip()
    sim("session", "activate", session)
    yield session
    for argument in ("--agent", "--fonster"):
        for pid, _ in processes_running(argument, session):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
    for line in sim("session", "list", check=False).stdout.splitlines():
        sim("session", "end", line.split()[0], check=False)
    subprocess.run(["umount", "-l", CA_BUNDLE], check=True)


def screenshot(display, path):
    """The whole screen of `display` as a PNG (libX11 through ctypes; no
    image tool is needed)."""
    import ctypes.util
    import struct
    import zlib
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.c_void_p
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XGetPixel.restype = ctypes.c_ulong
    x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    dpy = x.XOpenDisplay(display.encode())
    w, h = x.XDisplayWidth(dpy, 0), x.XDisplayHeight(dpy, 0)
    image = x.XGetImage(dpy, x.XDefaultRootWindow(dpy), 0, 0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for xx in range(w):
            v = x.XGetPixel(image, xx, y)
            rows += bytes(((v >> 16) & 255, (v >> 8) & 255, v & 255))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def processes_running(argument, session):
    """(pid, uid) of every process of the login session `session` whose
    command line has `argument` (other tests of the machine may run theirs)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
            if argument.encode() not in cmdline:
                continue
            uid = os.stat(f"/proc/{pid}").st_uid
            if open(f"/proc/{pid}/sessionid").read().strip() == session:
                found.append((int(pid), uid))
        except OSError:
            pass
    return found


def hand_over_to_agent(setup, session, display, tmp_path, *after):
    """The customer's program, as root in the customer's session, connects and
    hands over; the console takes the agent back, introduces itself and pings.
    Returns the console, the agent and the window process (pid, uid)."""
    tek = setup.console("--steg", "vanta ElevationHandover 60", "--steg", "stang",
                        "--steg", "vanta-server peer_returned 120", "--steg", "erbjud 60",
                        "--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "vanta Elevated 30",
                        "--steg", "skicka Ping 7 8", "--steg", "vanta Pong 20", *after)
    home = tmp_path / "kundhem"
    home.mkdir()
    code = tek.kind("kod")["kod"]
    pid = setup.ns.run([str(SIM), "session", "run", session, "-", "/usr/bin/env", f"HOME={home}",
                        f"RAVLON_SIGNALSERVER={setup.url}", "RAVLON_RENDERARE=mjukvara",
                        "RAVLON_LOGG_UPPLADDNING=av", "RAVLON_LOG=debug", str(PROGRAM)],
                       capture_output=True, text=True).stdout.strip()
    window = wait_for("the customer's window", lambda: xdo(display, "search", "--name", TITLE).stdout.split())[0]
    xdo(display, "mousemove", "--window", window, str(CODE_FIELD[0]), str(CODE_FIELD[1]))
    xdo(display, "click", "1")
    time.sleep(0.3)
    xdo(display, "type", "--delay", "60", code)
    xdo(display, "mousemove", "--window", window, str(CONNECT[0]), str(CONNECT[1]))
    xdo(display, "click", "1")

    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ElevationHandover", 60)
    wait_for("the customer's program to end", lambda: not os.path.exists(f"/proc/{pid}"), 120)
    agent = wait_for("the agent in the customer's session", lambda: processes_running("--agent", session), 60)[0]
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 120)
    shown = wait_for("the window process in his session", lambda: processes_running("--fonster", session), 60)[0]
    return tek, agent, shown


def xdo(display, *args):
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, timeout=10)


def test_the_session_goes_on_in_the_agent_with_the_window_as_the_customer(setup, window_log, chain, xvfb_display,
                                                                           tmp_path):
    import pwd
    tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "vanta-rad 120",
                                           "--steg", "skicka EndSession Completed", "--steg", "sov 3")
    assert agent[1] == 0, "the agent runs as root"
    assert shown[1] == pwd.getpwnam(USER).pw_uid, "the window runs as the customer"
    wait_for("its window", lambda: xdo(xvfb_display, "search", "--name", TITLE).stdout.split(), 30)
    screenshot(xvfb_display, os.environ.get("RAVLON_SKARMBILD", str(tmp_path / "fonster.png")))
    agent_log = read(f"{PROTECTED}/ravlon-agent-logg.txt")
    for line in ("agenten startar", "kundfönstret anslutet"):
        assert line in agent_log, line

    # The technician ends: the agent tells the service, and the service cleans up.
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 90)
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert "sessionen tog slut, meddelar tjänsten" in read(f"{PROTECTED}/ravlon-agent-logg.txt")

    # With the agent and the service gone, the window stays on its ended
    # screen until the customer closes it.
    wait_for("the agent to end", lambda: not processes_running("--agent", chain), 30)
    screenshot(xvfb_display, str(tmp_path / "slut.png"))
    assert processes_running("--fonster", chain) == [shown]
    assert xdo(xvfb_display, "search", "--name", TITLE).stdout.split()
    assert "agenten försvann" not in read(window_log)


def test_the_customer_consents_in_the_window_and_the_agent_shows_his_screen(setup, chain, xvfb_display, tmp_path):
    """The technician's question goes from the agent to the window process, the
    customer's click comes back, and the agent, as root, captures the
    customer's screen for the technician."""
    import xskarm
    picture = tmp_path / "tekniker.png"
    tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "skicka RequestConsent View",
                                           "--steg", "vanta ConsentAnswer 60", "--steg", "sov 4",
                                           "--steg", f"bild {picture} 30", "--steg", "vanta-rad 120",
                                           "--steg", "skicka EndSession Completed", "--steg", "sov 3")
    window = wait_for("its window", lambda: xdo(xvfb_display, "search", "--name", TITLE).stdout.split(), 30)[0]

    def allowed():
        xdo(xvfb_display, "mousemove", "--window", window, str(ALLOW[0]), str(ALLOW[1]))
        xdo(xvfb_display, "click", "1")
        tek.count("meddelande")  # takes in what arrived
        return any(i.get("h") == "meddelande" and i.get("typ") == "ConsentAnswer" for i in tek.seen)

    # The question shows once the snapshot with it has reached the window.
    wait_for("the customer's yes through the window", allowed, 60)
    answer = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ConsentAnswer", 10)
    assert answer["kind"] == "View" and answer["granted"] is True, answer
    with xskarm.Ritning(xvfb_display) as drawing:
        drawing.monster()
        tek.wait(lambda i: i.get("h") == "bild", 60)
        screen = xskarm.fanga(xvfb_display)
    received = xskarm.las_png(picture)
    assert received[:2] == screen[:2]
    assert xskarm.psnr(received[2], screen[2]) >= 32
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 90)


def test_a_killed_window_ends_the_agents_session(setup, chain, xvfb_display, tmp_path):
    tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "vanta EndSession 60")
    wait_for("the window connected", lambda: "kundfönstret anslutet" in read(f"{PROTECTED}/ravlon-agent-logg.txt"))
    os.kill(shown[0], 9)
    ended = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "EndSession", 60)
    assert ended["reason"] == "ClosedByUser"
    wait_for("the agent to end", lambda: not processes_running("--agent", chain), 60)
    log = read(f"{PROTECTED}/ravlon-agent-logg.txt")
    # The technician heard ClosedByUser: the session ended as a closed window ends it.
    for line in ("kundfönstret stängdes", "sessionen tog slut, meddelar tjänsten"):
        assert line in log, line
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 90)


def presenting_technician(setup, session, display, tmp_path, *steps):
    """The session handed over to the agent with the console presenting its
    screen; `steps` run once the window's view shows it. Returns what
    hand_over_to_agent returns, once the first delay report is in."""
    handed_over = hand_over_to_agent(setup, session, display, tmp_path, "--presentera",
                                     "--steg", "skicka Presentation 1", "--steg", "vanta ViewOpen 10",
                                     "--steg", "vanta ViewDelay 60", *steps,
                                     "--steg", "vanta-rad 120",
                                     "--steg", "skicka EndSession Completed", "--steg", "sov 3")
    # The delay report comes from the window's own view, back through the agent.
    handed_over[0].wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ViewDelay", 90)
    return handed_over


def assert_the_view_shows_the_bars(display, tmp_path):
    import sys
    from test_visning import PICTURE, screenshot as capture
    from test_webrtc import CONSOLE
    sys.path.insert(0, str(CONSOLE.parent))
    import bild
    import presentation
    win = wait_for("the view's window",
                   lambda: xdo(display, "search", "--name", "Teknikerns skärm").stdout.split(), 30)[0]
    geometry = xdo(display, "getwindowgeometry", "--shell", win).stdout
    pos = dict(line.split("=") for line in geometry.split())
    box = (int(pos["X"]) + PICTURE[0], int(pos["Y"]) + PICTURE[1], PICTURE[2], PICTURE[3])
    time.sleep(2)
    shot = capture(display, box)
    (tmp_path / "agent-vy.png").write_bytes(bild.png(PICTURE[2], PICTURE[3], shot))
    diff = presentation.skillnad(shot, presentation.monster())
    assert diff < 12, f"mean difference {diff:.1f}, see {tmp_path / 'agent-vy.png'}"


def technician_ends(tek):
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 90)


def test_the_technicians_screen_reaches_the_window_through_the_agent(setup, chain, xvfb_display, tmp_path):
    """The agent passes the technician's presented screen on to the window
    process, which opens the view's window and answers with its delay."""
    tek, _, _ = presenting_technician(setup, chain, xvfb_display, tmp_path)
    assert_the_view_shows_the_bars(xvfb_display, tmp_path)
    log = read(f"{PROTECTED}/ravlon-agent-logg.txt")
    assert "tar emot teknikerns skärm som video" in log
    assert "för stor bild till fönstret" not in log
    technician_ends(tek)


def after(lines, first, pred, timeout=30):
    """The first line of `lines` after the line `first` that `pred` accepts."""
    n = next(n for n, line in enumerate(lines.seen) if line is first)
    earlier = {id(line) for line in lines.seen[:n + 1]}
    return lines.wait(lambda i: id(i) not in earlier and pred(i), timeout)


def test_an_oversize_picture_is_dropped_and_the_window_shows_the_next_ones(setup, chain, xvfb_display, tmp_path):
    """One access unit above the window pipe's ceiling in the middle of the
    presentation: the agent drops it and asks the technician for a keyframe,
    and the window's view goes on with the pictures after it."""
    tek, _, shown = presenting_technician(setup, chain, xvfb_display, tmp_path, "--steg", "stor-bild 30",
                                          "--steg", "skicka Ping 9 10", "--steg", "vanta Pong 20")
    big = tek.kind("stor-bild", 60)
    assert big["storlek"] > 1 << 20, big
    wait_for("the agent to drop it", lambda: "för stor bild till fönstret, kastas och en nyckelbild begärs" in read(
        f"{PROTECTED}/ravlon-agent-logg.txt"))
    asked = after(tek, big, lambda i: i.get("typ") == "RequestKeyframe")
    # One delay report may have been on its way when the picture was dropped;
    # the second comes from a picture the view showed after it.
    reported = after(tek, asked, lambda i: i.get("typ") == "ViewDelay")
    after(tek, reported, lambda i: i.get("typ") == "ViewDelay")
    tek.wait(lambda i: i.get("typ") == "Pong" and i["nonce"] == 9, 30)
    assert shown in processes_running("--fonster", chain), "the window process goes on"
    assert_the_view_shows_the_bars(xvfb_display, tmp_path)
    technician_ends(tek)


# A stranger on the agent's window pipe: it connects to the first pipe as
# soon as it is there (once it listens) and stays until it is dropped.
STRANGER = """
import glob, socket, time
end = time.monotonic() + 300
while time.monotonic() < end:
    for path in glob.glob("/run/ravlon/ravlon-fonster-*-vy"):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
        except OSError:
            continue
        s.recv(1)
        raise SystemExit
    time.sleep(0.05)
"""


def own_login_session():
    value = int(open("/proc/self/sessionid").read())
    return 0 if value >= 2**32 - 1 else value


def hold_window_start(setup, session, until):
    """Keeps the service from starting the window process until `until()`
    holds, while the agent starts: the session's broker, which starts both
    one request at a time, first serves a request of ours that never comes,
    then the agent's start behind it, then another of ours, which the
    window's start has to wait behind."""
    import socket
    path = f"/var/lib/ravlon-sim/sessioner/{session}.sock"

    def queued():
        line = setup.ns.run(["ss", "-xlH", "src", path], capture_output=True, text=True).stdout.split()
        return int(line[2]) if len(line) > 2 else 0

    first, second = socket.socket(socket.AF_UNIX), socket.socket(socket.AF_UNIX)
    try:
        wait_for("the customer's program", lambda: processes_running(str(PROGRAM), session), 60)
        first.connect(path)
        wait_for("the broker to take ours", lambda: queued() == 0, 30)
        wait_for("the agent's start at the broker", lambda: queued() == 1, 180)
        second.connect(path)
        first.close()
        until()
    finally:
        first.close()
        second.close()


def test_a_window_from_another_session_or_user_is_refused(setup, chain, xvfb_display, tmp_path):
    import threading
    other = sim("session", "start", USER, xvfb_display).stdout.strip()
    client = ["/usr/bin/python3", "-c", STRANGER]
    # Who knocks, how he is started, and how the agent's refusal names him.
    strangers = [
        ("the customer's user in another session",
         lambda: int(sim("session", "run", other, USER, *client).stdout), f"session {other}"),
        ("root in the customer's session",
         lambda: int(sim("session", "run", chain, "-", *client).stdout), f"session {chain}, uid 0"),
        ("another user in the customer's session",
         lambda: int(sim("session", "run", chain, "nobody", *client).stdout), f"session {chain}, uid 65534"),
        ("root outside the login sessions", lambda: subprocess.Popen(client).pid, f"session {own_login_session()}"),
    ]
    # All of them wait for the pipe before the hand-over begins.
    refusals = {who: f"kopplas ner fran=process {start()}, {named}\n" for who, start, named in strangers}

    def all_refused():
        log = read(f"{PROTECTED}/ravlon-agent-logg.txt")
        return all(line in log for line in refusals.values())

    failed = []

    def hold():
        try:
            hold_window_start(setup, chain, lambda: wait_for("every stranger refused", all_refused, 120))
        except BaseException as e:  # told by the main thread
            failed.append(e)

    holder = threading.Thread(target=hold)
    holder.start()
    tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "vanta-rad 120",
                                           "--steg", "skicka Ping 9 9", "--steg", "vanta Pong 20",
                                           "--steg", "vanta-rad 120", "--steg", "skicka EndSession Completed",
                                           "--steg", "sov 3")
    holder.join()
    assert not failed, failed
    log = read(f"{PROTECTED}/ravlon-agent-logg.txt")
    for who, line in refusals.items():
        assert line in log, who
    # The real window is served after the strangers, and the session goes on.
    wait_for("the window connected", lambda: "kundfönstret anslutet" in read(f"{PROTECTED}/ravlon-agent-logg.txt"))
    assert processes_running("--fonster", chain) == [shown]
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong" and i.get("nonce") == 9, 30)
    assert "kundfönstret stängdes" not in read(f"{PROTECTED}/ravlon-agent-logg.txt")
    technician_ends(tek)


@pytest.fixture
def window_log(world):
    """The window process's log, which it writes under its user's home: the
    machine has none for him, so a fresh one is mounted for the test. Ask for
    it before `chain`: the session's processes see only what was mounted
    before the session started."""
    import pwd
    user = pwd.getpwnam(USER)
    parent = os.path.dirname(user.pw_dir)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", parent], check=True)
    os.makedirs(user.pw_dir)
    os.chown(user.pw_dir, user.pw_uid, user.pw_gid)
    yield os.path.join(user.pw_dir, "ravlon", "log", "ravlon-fonster-logg.txt")
    subprocess.run(["umount", "-l", parent], check=True)


def test_a_killed_agent_is_replaced_with_a_new_agent_and_window(setup, window_log, chain, xvfb_display, tmp_path):
    tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "vanta-rad 120",
                                           "--steg", "stang", "--steg", "vanta-server peer_returned 120",
                                           "--steg", "erbjud 60", "--steg", "skicka Introduce Anna Firma",
                                           "--steg", "skicka Ping 9 9", "--steg", "vanta Pong 20",
                                           "--steg", "vanta-rad 120", "--steg", "skicka EndSession Completed",
                                           "--steg", "sov 3")
    wait_for("the window connected", lambda: "kundfönstret anslutet" in read(f"{PROTECTED}/ravlon-agent-logg.txt"))
    os.kill(agent[0], 9)
    # The old window goes with a word in its log; the service's new agent asks for a new one.
    wait_for("the old window to go", lambda: not os.path.exists(f"/proc/{shown[0]}"), 30)
    assert ("agenten försvann mitt i sessionen; tjänsten öppnar ett nytt fönster, det här stängs"
            in read(window_log))
    (new_agent,) = wait_for("a new agent", lambda: [a for a in processes_running("--agent", chain) if a != agent], 60)
    assert new_agent[1] == 0
    new_window = wait_for("a new window", lambda: processes_running("--fonster", chain), 60)
    assert new_window[0][0] != shown[0]
    # The technician takes the guest back from the new agent.
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong" and i.get("nonce") == 9, 120)
    wait_for("its window", lambda: xdo(xvfb_display, "search", "--name", TITLE).stdout.split(), 30)
    technician_ends(tek)
