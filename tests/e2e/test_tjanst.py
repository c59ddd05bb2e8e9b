"""The service role under the simulated service manager and login manager.

The tests run in a mount and network namespace of their own (this pytest
process unshares itself; ctest runs each file in a process of its own), with
fresh folders mounted over the simulation's state, the protected directory,
the root pipes and the install folder for every test, so nothing of the
machine is touched.

The agent here is a scripted stand-in (test_agent.py runs the real one), a
Python script bind-mounted over the installed program once the service runs, so
that the service starts it with "--agent" (and "--fonster <pipe>") through
the session's broker. It logs what it is and speaks the service pipe's real
wire form; what each successive run does comes from a plan file.
"""
import ctypes
import os
import pwd
import shutil
import signal
import stat
import subprocess
import time

import pytest

from conftest import keep_logs, wait_for

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
USER = "ravlontjanst"
INSTALLED = "/opt/quarvell/ravlon/ravlon-guest"
AGENT_LOG = "/opt/quarvell/agentlogg"
PLAN = "/opt/quarvell/agentplan"
PROTECTED = "/var/lib/ravlon"
POLICY_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System"
MOUNTS = (("/var/lib/ravlon-sim", "0700"), (PROTECTED, "0700"), ("/run/ravlon", "0755"), ("/opt/quarvell", "0755"))

STUB = r'''#!/usr/bin/python3
# The scripted agent: logs who it is, then acts as the plan says for its run.
import os, socket, struct, sys, time
LOG = "/opt/quarvell/agentlogg"
def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")
pid = os.getpid()
sid = open(f"/proc/{pid}/sessionid").read().strip()
if len(sys.argv) > 2 and sys.argv[1] == "--fonster":
    log(f"fonster {pid} {sid} {os.getuid()} {sys.argv[2]}")
    sys.exit(0)
run = sum(1 for l in open(LOG) if l.startswith("agent "))
plan = open("/opt/quarvell/agentplan").read().split()
action = plan[run] if run < len(plan) else "vanta"
log(f"agent {pid} {sid} {os.getuid()} {action}")
if action == "do-fore-roret":
    sys.exit(1)
def frame(body):
    return struct.pack("<I", len(body)) + body
def connect():
    for _ in range(100):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect("/run/ravlon/ravlon-tjanst")
            return s
        except OSError:
            time.sleep(0.1)
    log("agent-utan-ror")
    sys.exit(1)
s = connect()
if action == "meddela-sluta-3":
    ror = rb"\\.\pipe\ravlon-fonster-1-vy"
    s.sendall(frame(b"\x00") + frame(b"\x01") + frame(b"\x04" + bytes([len(ror)]) + ror))
    # An unknown variant is skipped; the connection stays.
    s.sendall(frame(b"\x06"))
    time.sleep(1)
    sys.exit(3)
if action == "for-lang":
    # Dropped by the service; the pipe is made anew for the next client.
    s.sendall(struct.pack("<I", 4097))
    s.recv(1)
    s = connect()
    s.sendall(frame(b"\x01"))
if action == "sessionslut":
    s.sendall(frame(b"\x03"))
while True:
    time.sleep(1)
'''


def unshare_here():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        pytest.skip("cannot unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


@pytest.fixture(scope="module")
def namespace(program):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", USER], check=True)
    unshare_here()


@pytest.fixture
def world(namespace, program, build_dir, tmp_path):
    for path, mode in MOUNTS:
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", path], check=True)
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
    # The window runs as the user and logs here too.
    with open(AGENT_LOG, "w"):
        pass
    os.chmod(AGENT_LOG, 0o666)
    w = {"sim": str(build_dir / "libs" / "ravlon-plattform" / "ravlon-sim"), "stub": stub}
    yield w
    end_everything(w)
    # The service's and the scripted agents' logs go with the tmpfs.
    keep_logs(PROTECTED, tmp_path / "skyddat")
    if os.path.exists(AGENT_LOG):
        shutil.copyfile(AGENT_LOG, tmp_path / "agentlogg.log")
    subprocess.run(["umount", "-l", INSTALLED], capture_output=True)
    for path, _ in reversed(MOUNTS):
        subprocess.run(["umount", "-l", path], check=True)


def end_everything(w):
    """What a test may leave running: the service, the brokers, the agents."""
    status = subprocess.run([w["sim"], "scm", "status", "RAVLON"], capture_output=True, text=True).stdout.split()
    pids = [status[2]] if len(status) >= 3 and status[2] != "0" else []
    pids += [line[1] for line in agent_lines()]
    for pid in pids:
        kill(pid)
    listing = subprocess.run([w["sim"], "session", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        subprocess.run([w["sim"], "session", "end", line.split()[0]], capture_output=True)


def kill(pid):
    try:
        os.kill(int(pid), signal.SIGKILL)
    except (ProcessLookupError, ValueError):
        pass


def sim(world, *args, check=True):
    r = subprocess.run([world["sim"], *args], capture_output=True, text=True, timeout=60)
    if check:
        assert r.returncode == 0, r.stderr
    return r



def service_log():
    try:
        return open(f"{PROTECTED}/ravlon-tjanst-logg.txt", encoding="utf-8").read()
    except FileNotFoundError:
        return ""


def agent_lines(kind="agent"):
    try:
        return [l.split() for l in open(AGENT_LOG) if l.startswith(kind + " ")]
    except FileNotFoundError:
        return []


def alive(pid):
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    # An ended child of a broker is reaped at once; anything left is a zombie of nobody's.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:  # gone since
        return False


def hand_over(world, consents="skärm", plan=("vanta",)):
    """What the installer leaves: the return record, the customer's session,
    the saved and the set Ctrl+Alt+Del policy and the registered service;
    then the service is started and found running without a session."""
    now = int(time.time())
    files = {
        "ravlon-aterkomst": f"wss://signal.test/ws\nnyckel\n00012345\n{consents}\n{now}\n",
        "ravlon-kundsession": f"0\n{USER}\n",
        "sas-original": "saknades\n",
    }
    for name, text in files.items():
        with open(f"{PROTECTED}/{name}", "w") as f:
            f.write(text)
        os.chmod(f"{PROTECTED}/{name}", 0o600)
    with open(PLAN, "w") as f:
        f.write("\n".join(plan) + "\n")
    sim(world, "reg", "set-dword", POLICY_KEY, "SoftwareSASGeneration", "1")
    sim(world, "scm", "create", "RAVLON", "auto", INSTALLED, "--tjanst")
    start_service(world)


def start_service(world):
    sim(world, "scm", "start", "RAVLON")
    service_running(world)
    wait_for("no session to start the agent in",
             lambda: service_log().count("kundens session går inte att nå -- agenten startas inte nu") >=
             service_log().count("läste återkomsten vid tjänstestart") > 0)
    # From here on the installed program is the scripted agent; the service runs on in its own image.
    subprocess.run(["mount", "--bind", world["stub"], INSTALLED], check=True)


def log_on(world, *flags):
    session = int(sim(world, "session", "start", USER, ":7", *flags).stdout)
    sim(world, "session", "activate", str(session))
    return session


def service_running(world):
    """Waits for the service to run and keeps its process in `world`: its
    removal from the service manager is a step of its clean-up, and its last
    words come after it."""
    def running():
        status = sim(world, "scm", "status", "RAVLON").stdout.split()
        return status[2] if status[:2] == ["RUNNING", "385"] and len(status) > 2 else None

    world["service"] = wait_for("RUNNING", running)


def assert_cleaned_up(world):
    wait_for("the service to go", lambda: sim(world, "scm", "status", "RAVLON", check=False).returncode != 0, 60)
    wait_for("the service's process to end", lambda: not alive(world["service"]), 60)
    log = service_log()
    for line in ("städningen börjar", "återställde SAS-policyn", "behöll loggarna för felsökning, raderade nyckeln",
                 "schemalade borttagning av programfilerna vid nästa omstart", "städningen klar", "tjänsten avslutas"):
        assert line in log, line
    assert sorted(os.listdir(PROTECTED)) == ["ravlon-tjanst-logg.txt"]
    assert sim(world, "reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert open("/var/lib/ravlon-sim/brandvagg-anrop").read() == "advfirewall firewall delete rule name=RAVLON\n"
    pending = sim(world, "reg", "get", r"SYSTEM\CurrentControlSet\Control\Session Manager",
                  "PendingFileRenameOperations").stdout.split("\n")
    assert pending[:4] == [INSTALLED, "", "/opt/quarvell/ravlon", ""]


def test_agent_restarted_window_started_and_everything_ended_on_stop(world):
    hand_over(world, plan=("meddela-sluta-3", "vanta"))
    session = log_on(world, "--konsol")

    # The first agent reports, asks for the window and Ctrl+Alt+Del, and ends with 3; a second one follows.
    first = wait_for("the first agent", lambda: agent_lines())[0]
    assert first[2] == str(session), "the agent runs in the customer's session"
    assert first[3] == "0", "the agent runs as root"
    window = wait_for("the window", lambda: agent_lines("fonster"))[0]
    assert window[2] == str(session)
    assert window[3] == str(pwd.getpwnam(USER).pw_uid), "the window runs as the session's user"
    assert window[4] == r"\\.\pipe\ravlon-fonster-1-vy"
    second = wait_for("the restarted agent", lambda: agent_lines()[1:])[0]
    assert second[2] == str(session)
    assert sim(world, "sas", "events").stdout.split() == ["tjanst"]
    log = service_log()
    assert "startade kundfönstret i kundens session" in log
    assert "utförde Ctrl+Alt+Del (SendSAS)" in log
    assert "obegripligt meddelande på tjänstens rör" in log
    assert alive(second[1])

    # A session change in someone else's session leaves the agent alone.
    sim(world, "scm", "control", "RAVLON", "14", "5", "4000000")
    # A stop request ends the agent, cleans up and removes the service.
    sim(world, "scm", "stop", "RAVLON")
    assert_cleaned_up(world)
    assert not alive(second[1]), "the agent never outlives its service"
    assert len(agent_lines()) == 2


def test_agent_killed_dead_before_connecting_and_moved_with_the_customer(world):
    hand_over(world, plan=("vanta", "do-fore-roret", "for-lang", "vanta"))
    first_session = log_on(world, "--konsol")
    first = wait_for("the first agent", lambda: agent_lines())[0]
    kill(first[1])
    # Killed, then one that dies before it reaches the pipe: the process watch restarts both.
    third = wait_for("the third agent", lambda: agent_lines()[2:])[0]
    assert [a[2] for a in agent_lines()] == [str(first_session)] * 3
    assert third[4] == "for-lang"
    wait_for("the pipe made anew after a length above the limit",
             lambda: sim(world, "sas", "events").stdout.split() == ["tjanst"])
    assert "orimlig meddelandelängd på tjänstens rör, slutar lyssna n=4097" in service_log()
    assert alive(third[1]) and len(agent_lines()) == 3

    # The customer leaves his session and logs on in another: the agent follows him.
    sim(world, "session", "disconnect", str(first_session))
    second_session = int(sim(world, "session", "start", USER, ":8").stdout)
    sim(world, "session", "activate", str(second_session))
    moved = wait_for("the moved agent", lambda: agent_lines()[3:])[0]
    assert moved[2] == str(second_session)
    wait_for("the old agent to end", lambda: not alive(third[1]))
    assert f"kunden bytte session -- flyttar agenten fran={first_session}" in service_log()

    sim(world, "scm", "stop", "RAVLON")
    assert_cleaned_up(world)
    assert not alive(moved[1])


def test_restart_with_consent_survives_and_a_finished_session_cleans_up(world):
    hand_over(world, consents="skärm,omstart", plan=("vanta", "sessionslut"))
    session = log_on(world, "--konsol")
    first = wait_for("the first agent", lambda: agent_lines())[0]

    # Shutdown: the service waits for the restart instead of cleaning up; the machine then goes.
    sim(world, "shutdown", "2000")
    assert "datorn går ner med omstartssamtycke -- inga nya agenter förrän efter uppstarten" in service_log()
    assert "städningen börjar" not in service_log()
    kill(first[1])
    sim(world, "session", "end", str(session))
    assert os.path.exists(f"{PROTECTED}/ravlon-aterkomst")

    # Start: the service is started again and finds the record; the customer logs on again.
    subprocess.run(["umount", INSTALLED], check=True)
    sim(world, "boot")
    assert service_log().count("läste återkomsten vid tjänstestart fil=/var/lib/ravlon/ravlon-aterkomst finns=true "
                               "hittad=true") >= 1
    service_running(world)
    wait_for("no session yet", lambda: service_log().count("kundens session går inte att nå -- agenten startas inte nu") >= 2)
    subprocess.run(["mount", "--bind", world["stub"], INSTALLED], check=True)
    new_session = log_on(world, "--konsol")
    again = wait_for("the agent after the restart", lambda: agent_lines()[1:])[0]
    assert again[2] == str(new_session)

    # The session ends in the agent: the service ends it and cleans up.
    assert_cleaned_up(world)
    assert not alive(again[1])


# Another local user knocks on the service's pipe, over and over: each try
# a fresh connect, counted as "ok" or by the error it met.
KNOCK = r"""
import socket, sys
said = {}
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("/run/ravlon/ravlon-tjanst")
        what = "ok"
    except OSError as e:
        what = type(e).__name__
    s.close()
    said[what] = said.get(what, 0) + 1
print(said)
"""


def test_another_user_cannot_reach_the_service_pipe_nor_fill_its_log(world):
    hand_over(world)
    pipe = "/run/ravlon/ravlon-tjanst"
    wait_for("the service's pipe", lambda: os.path.exists(pipe))
    st = os.stat(pipe)
    assert st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o600
    before = len(service_log())
    knocked = subprocess.run(["/usr/bin/python3", "-c", KNOCK, "500"], user=65534, group=65534,
                             capture_output=True, text=True, timeout=120)
    assert knocked.returncode == 0, knocked.stderr
    assert knocked.stdout.strip() == "{'PermissionError': 500}"
    # Nothing got far enough to be refused, let alone written down 500 times.
    assert "avvisade en klient" not in service_log()[before:]
    assert sim(world, "scm", "status", "RAVLON").stdout.startswith("RUNNING ")
    sim(world, "scm", "stop", "RAVLON")
    assert_cleaned_up(world)
