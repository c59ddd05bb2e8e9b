"""The service role under the simulated service manager and login manager.

The whole test runs in a mount and network namespace of its own (this pytest
process unshares itself; ctest runs each file in a process of its own), with
fresh folders mounted over the simulation's state, the protected directory,
the root pipes and the install folder, so nothing of the machine is touched.

The agent role is not built yet: the agent is a scripted stand-in, a Python
script bind-mounted over the installed program once the service runs, so
that the service starts it with "--agent" (and "--fonster <pipe>") through
the session's broker. It reports what it is and speaks the service pipe's
real wire form.
"""
import ctypes
import os
import pwd
import shutil
import struct
import subprocess
import sys
import time

import pytest

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
USER = "ravlontjanst"
INSTALLED = "/opt/quarvell/ravlon/ravlon-guest"
AGENT_LOG = "/opt/quarvell/agentlogg"
PROTECTED = "/var/lib/ravlon"

STUB = r'''#!/usr/bin/python3
# The scripted agent: logs who it is, then acts by its run number.
import os, socket, struct, sys, time
LOG = "/opt/quarvell/agentlogg"
def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")
pid = os.getpid()
sid = open(f"/proc/{pid}/sessionid").read().strip()
role = sys.argv[1] if len(sys.argv) > 1 else "?"
if role == "--fonster":
    log(f"fonster {pid} {sid} {os.getuid()} {sys.argv[2]}")
    sys.exit(0)
runs = sum(1 for l in open(LOG) if l.startswith("agent ")) if os.path.exists(LOG) else 0
log(f"agent {pid} {sid} {os.getuid()}")
def frame(body):
    return struct.pack("<I", len(body)) + body
s = None
for _ in range(100):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("/run/ravlon/ravlon-tjanst")
        break
    except OSError:
        s = None
        time.sleep(0.1)
if s is None:
    log("agent-utan-ror")
    sys.exit(1)
if runs == 0:
    ror = rb"\\.\pipe\ravlon-fonster-1-vy"
    s.sendall(frame(b"\x00") + frame(b"\x01") + frame(b"\x04" + bytes([len(ror)]) + ror))
    # An unknown variant is skipped; the connection stays.
    s.sendall(frame(b"\x06"))
    time.sleep(1)
    log("agent-slutar-med-3")
    sys.exit(3)
while True:
    time.sleep(1)
'''


def unshare_here():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        pytest.skip("cannot unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for path, mode in (("/var/lib/ravlon-sim", "0700"), (PROTECTED, "0700"), ("/run/ravlon", "0755"),
                       ("/opt/quarvell", "0755")):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", path], check=True)


@pytest.fixture(scope="module")
def world(program, build_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", USER], check=True)
    unshare_here()
    os.makedirs(os.path.dirname(INSTALLED))
    shutil.copy2(program, INSTALLED)
    stub = "/opt/quarvell/agent-stub"
    with open(stub, "w") as f:
        f.write(STUB)
    os.chmod(stub, 0o755)
    tool = "/var/lib/ravlon-sim/brandvagg"
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> /var/lib/ravlon-sim/brandvagg-anrop\nexit 0\n")
    os.chmod(tool, 0o700)
    # The window runs as the user and writes here too.
    with open(AGENT_LOG, "w"):
        pass
    os.chmod(AGENT_LOG, 0o666)
    w = {"sim": str(build_dir / "libs" / "ravlon-plattform" / "ravlon-sim"), "stub": stub}
    yield w
    end_everything(w)


def end_everything(w):
    """What a failed test may leave running: the service, the brokers, the agents."""
    status = subprocess.run([w["sim"], "scm", "status", "RAVLON"], capture_output=True, text=True).stdout.split()
    pids = [status[2]] if len(status) >= 3 and status[2] != "0" else []
    pids += [line[1] for line in agent_lines("agent")]
    for pid in pids:
        try:
            os.kill(int(pid), 9)
        except (ProcessLookupError, ValueError):
            pass
    listing = subprocess.run([w["sim"], "session", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        subprocess.run([w["sim"], "session", "end", line.split()[0]], capture_output=True)


def sim(world, *args, check=True):
    r = subprocess.run([world["sim"], *args], capture_output=True, text=True, timeout=60)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def wait_for(what, predicate, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    pytest.fail(f"waited in vain for {what}")


def service_log():
    try:
        return open(f"{PROTECTED}/ravlon-tjanst-logg.txt", encoding="utf-8").read()
    except FileNotFoundError:
        return ""


def agent_lines(kind):
    try:
        return [l.split() for l in open(AGENT_LOG) if l.startswith(kind + " ")]
    except FileNotFoundError:
        return []


def alive(pid):
    try:
        os.kill(int(pid), 0)
        return True
    except ProcessLookupError:
        return False


def test_service_keeps_an_agent_in_the_customers_session_and_cleans_up(world):
    now = int(time.time())
    with open(f"{PROTECTED}/ravlon-aterkomst", "w") as f:
        f.write(f"wss://signal.test/ws\nnyckel\n00012345\nskärm\n{now}\n")
    with open(f"{PROTECTED}/ravlon-kundsession", "w") as f:
        f.write(f"0\n{USER}\n")
    with open(f"{PROTECTED}/sas-original", "w") as f:
        f.write("saknades\n")
    for name in ("ravlon-aterkomst", "ravlon-kundsession", "sas-original"):
        os.chmod(f"{PROTECTED}/{name}", 0o600)
    sim(world, "reg", "set-dword", r"SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System",
        "SoftwareSASGeneration", "1")

    sim(world, "scm", "create", "RAVLON", "auto", INSTALLED, "--tjanst")
    sim(world, "scm", "start", "RAVLON")
    wait_for("RUNNING", lambda: sim(world, "scm", "status", "RAVLON").stdout.startswith("RUNNING 385 "))
    # No session yet: no agent.
    wait_for("the unreachable session", lambda: "kundens session går inte att nå -- agenten startas inte nu" in service_log())
    assert "läste återkomsten vid tjänstestart" in service_log()

    # From here on the installed program is the scripted agent; the service runs on in its own image.
    subprocess.run(["mount", "--bind", world["stub"], INSTALLED], check=True)
    session = int(sim(world, "session", "start", USER, ":7", "--konsol").stdout)
    sim(world, "session", "activate", str(session))

    # The first agent reports, asks for the window and Ctrl+Alt+Del, and ends with 3; a second one follows.
    first = wait_for("the first agent", lambda: agent_lines("agent"))[0]
    assert first[2] == str(session), "the agent runs in the customer's session"
    assert first[3] == "0", "the agent runs as root"
    window = wait_for("the window", lambda: agent_lines("fonster"))[0]
    assert window[2] == str(session)
    assert window[3] == str(pwd.getpwnam(USER).pw_uid), "the window runs as the session's user"
    assert window[4] == r"\\.\pipe\ravlon-fonster-1-vy"
    second = wait_for("the restarted agent", lambda: agent_lines("agent")[1:])[0]
    assert second[2] == str(session)
    assert sim(world, "sas", "events").stdout.split() == ["tjanst"]
    log = service_log()
    assert "startade kundfönstret i kundens session" in log
    assert "utförde Ctrl+Alt+Del (SendSAS)" in log
    assert "obegripligt meddelande på tjänstens rör" in log
    assert alive(second[1])

    # A session change of someone else's session leaves the agent alone.
    sim(world, "scm", "control", "RAVLON", "14", "5", "4000000")

    # A stop request ends the agent, cleans up and removes the service.
    sim(world, "scm", "stop", "RAVLON")
    wait_for("the service to go", lambda: sim(world, "scm", "status", "RAVLON", check=False).returncode != 0, 60)
    assert not alive(second[1]), "the agent never outlives its service"
    log = service_log()
    for line in ("städningen börjar", "återställde SAS-policyn", "behöll loggarna för felsökning, raderade nyckeln",
                 "schemalade borttagning av programfilerna vid nästa omstart", "städningen klar", "tjänsten avslutas"):
        assert line in log, line
    assert sorted(os.listdir(PROTECTED)) == ["ravlon-tjanst-logg.txt"]
    assert sim(world, "reg", "get", r"SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System",
               "SoftwareSASGeneration", check=False).returncode == 3
    assert open("/var/lib/ravlon-sim/brandvagg-anrop").read() == "advfirewall firewall delete rule name=RAVLON\n"
    pending = sim(world, "reg", "get", r"SYSTEM\CurrentControlSet\Control\Session Manager",
                  "PendingFileRenameOperations").stdout.split("\n")
    assert pending[:4] == [INSTALLED, "", "/opt/quarvell/ravlon", ""]
    sim(world, "session", "end", str(session))
