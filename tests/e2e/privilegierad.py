"""The world of the privileged roles, shared by the hand-over and agent tests.

This pytest process has a mount namespace of its own (ctest runs each file in
its own process), with fresh folders mounted over the simulation's state, the
protected directory, the root pipes and the install folder for every test, so
nothing of the machine is touched. The service manager, the login sessions,
the registry, the consent prompt and the firewall tool are the simulations;
the signalling test server and the technician's console run in a network
namespace of the test.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import time

import pytest

import xskarm
from conftest import BUILD, keep_logs, wait_for
from netns import Namespace
from test_kundfonster import CODE_FIELD, CONNECT, PROGRAM
from test_webrtc import CONSOLE, Setup, SERVER

sys.path.insert(0, str(CONSOLE.parent))

CLONE_NEWNS = 0x00020000
INSTALLED = "/opt/quarvell/ravlon/ravlon-guest"
PROTECTED = "/var/lib/ravlon"
POLICY_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System"
SIM = BUILD / "libs" / "ravlon-plattform" / "ravlon-sim"
MOUNTS = (("/var/lib/ravlon-sim", "0700"), (PROTECTED, "0700"), ("/run/ravlon", "0755"), ("/opt/quarvell", "0755"))

# What every test of this world needs; a test file sets it as its pytestmark.
NEEDS = [
    pytest.mark.skipif(not PROGRAM.exists(), reason=f"{PROGRAM} is not built"),
    pytest.mark.skipif(not SIM.exists(), reason=f"{SIM} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is missing"),
]


@pytest.fixture(scope="module")
def mount_namespace():
    if os.geteuid() != 0:
        pytest.skip("needs root")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.skip("cannot unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


@pytest.fixture
def world(mount_namespace, tmp_path):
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
    # The service's, the installer's and the agent's logs go with the tmpfs.
    keep_logs(PROTECTED, tmp_path / "skyddat")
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


USER = "ravlontjanst"
TITLE = "Quarvell fjärrhjälp"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


@pytest.fixture
def chain(setup, xvfb_display):
    """A login session of the customer on the virtual display, its broker in
    the test's network namespace, and the test CA as the system's trust (the
    agent, started by the service, gets no environment of the test's)."""
    ensure_user()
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
    """The whole screen of `display` as a PNG."""
    import bild
    width, height, rgb = xskarm.fanga(display)
    with open(path, "wb") as f:
        f.write(bild.png(width, height, rgb))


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


def technician_ends(tek):
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 90)


def ensure_user():
    """The customer's account, made when the machine has none yet."""
    import pwd
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", USER], check=True)


@pytest.fixture
def window_log(world, tmp_path):
    """The window process's log, which it writes under its user's home: the
    machine has none for him, so a fresh one is mounted for the test. Ask for
    it before `chain`: the session's processes see only what was mounted
    before the session started."""
    import pwd
    ensure_user()
    user = pwd.getpwnam(USER)
    parent = os.path.dirname(user.pw_dir)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", parent], check=True)
    os.makedirs(user.pw_dir)
    os.chown(user.pw_dir, user.pw_uid, user.pw_gid)
    yield os.path.join(user.pw_dir, "ravlon", "log", "ravlon-fonster-logg.txt")
    keep_logs(user.pw_dir, tmp_path / "fonster")
    subprocess.run(["umount", "-l", parent], check=True)
