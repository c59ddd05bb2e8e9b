"""The session in the agent, after the hand-over: the service, the agent as
root in the customer's login session and the window process as the
customer, each started for real under the simulations of privilegierad.py."""
import os
import shutil
import subprocess

import pytest

from conftest import wait_for
from netns import Namespace
from privilegierad import (NEEDS, POLICY_KEY, PROGRAM, PROTECTED, TITLE, USER, hand_over_to_agent, processes_running,
                           read, screenshot, sim, technician_ends, xdo)
from test_kundfonster import ALLOW, GNOME_BACKGROUND
from test_start import copy_with_code
from test_tjanst import alive
from test_webrtc import Setup

pytest_plugins = ["privilegierad"]  # its fixtures
pytestmark = NEEDS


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
    technician_ends(tek)
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert "sessionen tog slut, meddelar tjänsten" in read(f"{PROTECTED}/ravlon-agent-logg.txt")

    # With the agent and the service gone, the window stays on its ended
    # screen until the customer closes it.
    wait_for("the agent to end", lambda: not processes_running("--agent", chain), 30)
    screenshot(xvfb_display, str(tmp_path / "slut.png"))
    assert processes_running("--fonster", chain) == [shown]
    assert xdo(xvfb_display, "search", "--name", TITLE).stdout.split()
    assert "agenten försvann" not in read(window_log)


# Pictures the technician may take before one shows what was drawn.
PICTURE_TRIES = 40

def allow_in_the_window(tek, display, kind):
    """The customer's click on "allow" in the window process's window until the
    technician has his answer, which must be a yes to `kind`. Returns the window."""
    window = wait_for("its window", lambda: xdo(display, "search", "--name", TITLE).stdout.split(), 30)[0]

    def allowed():
        xdo(display, "mousemove", "--window", window, str(ALLOW[0]), str(ALLOW[1]))
        xdo(display, "click", "1")
        tek.count("meddelande")  # takes in what arrived
        return any(i.get("h") == "meddelande" and i.get("typ") == "ConsentAnswer" for i in tek.seen)

    # The question shows once the snapshot with it has reached the window.
    wait_for("the customer's yes through the window", allowed, 60)
    answer = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ConsentAnswer", 10)
    assert answer["kind"] == kind and answer["granted"] is True, answer
    return window


def test_the_customer_consents_in_the_window_and_the_agent_shows_his_screen(setup, chain, xvfb_display, tmp_path):
    """The technician's question goes from the agent to the window process, the
    customer's click comes back, and the agent, as root, captures the
    customer's screen for the technician."""
    import xskarm
    # The pattern is drawn after the customer's yes, so the technician's
    # newest picture shows it only once it has come all the way; how long that
    # takes is the machine's business. Each picture is taken on the test's
    # go-ahead, a new one after each new frame, until one shows the pattern.
    pictures = [tmp_path / f"tekniker{n}.png" for n in range(PICTURE_TRIES)]
    steps = [arg for p in pictures for arg in ("--steg", "vanta-rad 120", "--steg", f"bild {p} 30")]
    tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "skicka RequestConsent View",
                                           "--steg", "vanta ConsentAnswer 60", *steps, "--steg", "vanta-rad 120",
                                           "--steg", "skicka EndSession Completed", "--steg", "sov 3")
    allow_in_the_window(tek, xvfb_display, "View")
    with xskarm.Ritning(xvfb_display) as drawing:
        drawing.monster()
        screen = xskarm.fanga(xvfb_display)
        for n, picture in enumerate(pictures):
            frames = max((i["nr"] for i in tek.seen if i.get("h") == "videobild"), default=0)
            tek.proc.stdin.write("\n")
            tek.proc.stdin.flush()
            tek.wait(lambda i: i.get("h") == "bild" and i["fil"] == str(picture), 60)
            received = xskarm.las_png(picture)
            if received[:2] == screen[:2] and xskarm.psnr(received[2], screen[2]) >= 32:
                break
            if n + 1 < len(pictures):  # the next picture only after a newer frame
                tek.wait(lambda i: i.get("h") == "videobild" and i["nr"] > frames, 60)
    assert received[:2] == screen[:2]
    assert xskarm.psnr(received[2], screen[2]) >= 32
    for _ in pictures[n + 1:]:  # the console's remaining picture steps
        tek.proc.stdin.write("\n")
    technician_ends(tek)


def test_the_technicians_keys_and_pointer_reach_the_customers_desktop_through_the_agent(setup, chain, xvfb_display,
                                                                                       tmp_path):
    """After the hand-over the agent, root in the customer's session, injects
    the technician's input into the customer's X session once the customer has
    allowed control in the window process: a client of that session receives
    the keys and the click, and the key held at the end is let go."""
    from test_indata import HEIGHT, KC_SHIFT, WIDTH, XClient
    tek, agent, shown = hand_over_to_agent(
        setup, chain, xvfb_display, tmp_path,
        "--steg", "skicka RequestConsent Control", "--steg", "vanta ConsentAnswer 60", "--steg", "vanta-rad 120",
        "--steg", "indata Key 30 ner", "--steg", "indata Key 30 upp",
        "--steg", "indata MouseMove 0.75 0.75",
        "--steg", "indata MouseButton Left ner 0.75 0.75", "--steg", "indata MouseButton Left upp 0.75 0.75",
        # Shift held down when the session ends.
        "--steg", "indata Key 2A ner", "--steg", "vanta-rad 120",
        "--steg", "skicka EndSession Completed", "--steg", "sov 3")
    window = allow_in_the_window(tek, xvfb_display, "Control")

    # The customer's window keeps to the top left, away from the click; the
    # recording client covers the rest of the screen and has the focus.
    xdo(xvfb_display, "windowmove", window, "0", "0")
    x = XClient(xvfb_display, tmp_path)
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    x.until(lambda: "b" in x.text and len(x.buttons) >= 2 and (KC_SHIFT, True) in x.keys, 60)
    assert x.text == "b"
    (down, up) = x.buttons[:2]
    assert (down[0], down[1], up[0], up[1]) == (1, True, 1, False)
    for button in (down, up):
        assert abs(button[2] - WIDTH * 3 // 4) <= 1 and abs(button[3] - HEIGHT * 3 // 4) <= 1, button
    assert "kunde inte starta agentens indatatråd" not in read(f"{PROTECTED}/ravlon-agent-logg.txt")

    # The session's end closes the agent's input thread, which lets go of Shift.
    technician_ends(tek)
    x.until(lambda: (KC_SHIFT, False) in x.keys, 60)
    x.close()


def test_the_window_gets_the_desktop_variables_of_the_customers_own_session(setup, window_log, chain, xvfb_display,
                                                                          tmp_path):
    """The window process that root starts as the customer gets the desktop
    variables that a process of the customer's own session holds (his
    desktop's), cleaned, and nothing else of it or of root's."""
    desktop = int(sim("session", "run", chain, USER, "/usr/bin/env", "XDG_CURRENT_DESKTOP=ubuntu:GNOME",
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4711/bus", "XDG_DATA_DIRS=/a\n/b",
                      "RAVLON_PROV=ej", "/bin/sleep", "600").stdout)
    try:
        tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "vanta-rad 120",
                                               "--steg", "skicka EndSession Completed", "--steg", "sov 3")
        environ = open(f"/proc/{shown[0]}/environ", "rb").read().split(b"\0")
        assert b"XDG_CURRENT_DESKTOP=ubuntu:GNOME" in environ
        assert b"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4711/bus" in environ
        # A value with a line break, and a variable no desktop needs, stay behind.
        assert not [v for v in environ if v.startswith((b"XDG_DATA_DIRS=", b"RAVLON_PROV="))]
        technician_ends(tek)
    finally:
        os.kill(desktop, 9)


class Background:
    """A desktop's background setting as its own settings tool reads and writes
    it: the desktop's name, the settings (store, key), the style that shows the
    picture and the one that shows none, in the tool's text form."""

    def __init__(self, desktop, tool, settings, shown, hidden):
        self.desktop, self.tool, self.settings, self.shown, self.hidden = desktop, tool, settings, shown, hidden

    def get(self, store, key):
        if self.tool == "gsettings":
            return ["gsettings", "get", store, key]
        return ["xfconf-query", "-c", store, "-p", key]

    def set(self, store, key, value):
        if self.tool == "gsettings":
            return ["gsettings", "set", store, key, value]
        return ["xfconf-query", "-c", store, "-p", key, "-n", "-t", "int", "-s", value]


BACKGROUNDS = [
    Background("ubuntu:GNOME", "gsettings", [GNOME_BACKGROUND], "'zoom'", "'none'"),
    # Xfce keeps a style per monitor and workspace: each is hidden and put back.
    Background("XFCE", "xfconf-query",
               [("xfce4-desktop", f"/backdrop/screen0/monitorscreen/workspace{n}/image-style") for n in (0, 1)],
               "5", "0"),
]


class CustomersDesktop:
    """The customer's own desktop in his login session: its session bus,
    started as him there with the variables his desktop gives its programs,
    and the settings store behind it, which the bus starts on demand."""

    def __init__(self, session, background):
        import pwd
        user = pwd.getpwnam(USER)
        self.user, self.background = user, background
        run = os.path.join(user.pw_dir, "kor")
        os.makedirs(run, mode=0o700)
        os.chown(run, user.pw_uid, user.pw_gid)
        # A name of this desktop's own: its processes are told from another
        # test's (of the same user, on the same machine) by the bus address.
        bus = os.path.join(run, f"bus-{os.getpid()}-{id(self):x}")
        self.env = {"HOME": user.pw_dir, "XDG_RUNTIME_DIR": run, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus}",
                    "XDG_CURRENT_DESKTOP": background.desktop}
        sim("session", "run", session, USER, "/usr/bin/env", *[f"{k}={v}" for k, v in self.env.items()],
            "/usr/bin/dbus-daemon", "--session", "--nofork", f"--address=unix:path={bus}")
        wait_for("the customer's session bus", lambda: os.path.exists(bus), 30)

    def tool(self, argv):
        """`argv` run as the customer under his session bus; its output."""
        return subprocess.run(argv, env={**self.env, "PATH": "/usr/bin:/bin"}, user=self.user.pw_uid,
                              group=self.user.pw_gid, extra_groups=[], capture_output=True, text=True,
                              timeout=30, check=True).stdout.strip()

    def styles(self):
        return [self.tool(self.background.get(store, key)) for store, key in self.background.settings]

    def show(self):
        for store, key in self.background.settings:
            self.tool(self.background.set(store, key, self.background.shown))

    def processes(self):
        """His processes under this bus: the bus, what it started, and the window."""
        # What the bus starts holds its address with the bus's id after it.
        address = self.env["DBUS_SESSION_BUS_ADDRESS"].encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{pid}").st_uid == self.user.pw_uid and (
                        b"DBUS_SESSION_BUS_ADDRESS=" + address) in open(f"/proc/{pid}/environ", "rb").read():
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def close(self):
        for pid in self.processes():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        wait_for("the customer's desktop to end", lambda: not self.processes(), 30)


@pytest.mark.parametrize("background", BACKGROUNDS, ids=lambda b: b.tool)
def test_the_window_hides_the_customers_desktop_background_while_he_is_seen_and_puts_it_back(
        setup, window_log, chain, xvfb_display, tmp_path, background):
    """After the hand-over the window process, the customer's own, hides his
    desktop's background through his desktop's settings store while the
    technician may see the screen, and puts it back when the session ends."""
    if not shutil.which(background.tool) or not shutil.which("dbus-daemon"):
        pytest.skip(f"{background.tool} or dbus-daemon is missing: run scripts/install-deps")
    # Started before the hand-over, as his desktop is before any program of his.
    desktop = CustomersDesktop(chain, background)
    try:
        desktop.show()
        shown = [background.shown] * len(background.settings)
        assert desktop.styles() == shown
        tek, _, _ = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "skicka RequestConsent View",
                                       "--steg", "vanta ConsentAnswer 60", "--steg", "vanta-rad 120",
                                       "--steg", "skicka EndSession Completed", "--steg", "sov 3")
        assert desktop.styles() == shown, "nothing is hidden before the customer allows it"
        allow_in_the_window(tek, xvfb_display, "View")
        hidden = [background.hidden] * len(background.settings)
        wait_for(lambda: f"the background hidden, now {desktop.styles()}; the window's log:\n{read(window_log)}",
                 lambda: desktop.styles() == hidden, 60)
        # The log is written behind.
        wait_for("the window's word on it", lambda: "skrivbordsbilden är dold under sessionen" in read(window_log), 30)
        technician_ends(tek)
        wait_for(lambda: f"the background back, now {desktop.styles()}", lambda: desktop.styles() == shown, 60)
        wait_for("the window's word on it", lambda: "skrivbordsbilden är återställd" in read(window_log), 30)
    finally:
        desktop.close()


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
    from test_visning import assert_the_view_window_shows_the_bars
    win = wait_for("the view's window",
                   lambda: xdo(display, "search", "--name", "^Du ser .* -- Quarvell fjärrhjälp$").stdout.split(), 30)[0]
    assert_the_view_window_shows_the_bars(display, win, tmp_path / "agent-vy.png")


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


def udp_sockets(setup, pid):
    """(receive buffer, datagrams dropped) of each UDP socket of process `pid`
    in the test's namespace, as the kernel counts them."""
    import re
    out = setup.ns.run(["ss", "-uampnH"], capture_output=True, text=True).stdout
    found = []
    for owner, memory in re.findall(r"^\S.*?users:\((.*)\)\s*\n\s+skmem:\(([^)]*)\)", out, re.M):
        if f"pid={pid}," in owner:
            fields = dict(re.findall(r"([a-z]+)(\d+)", memory))
            found.append((int(fields["rb"]), int(fields["d"])))
    return found


def test_an_oversize_picture_is_dropped_and_the_window_shows_the_next_ones(setup, chain, xvfb_display, tmp_path):
    """One access unit above the window pipe's ceiling in the middle of the
    presentation: the agent drops it and asks the technician for a keyframe,
    and the window's view goes on with the pictures after it."""
    tek, agent, shown = presenting_technician(setup, chain, xvfb_display, tmp_path, "--steg", "stor-bild 30",
                                              "--steg", "skicka Ping 9 10", "--steg", "vanta Pong 20")
    # The picture arrives as a burst of well over a megabyte: the agent's
    # sockets hold it, as far as the system lets any process raise them.
    cap = int(open("/proc/sys/net/core/rmem_max").read())
    sockets = udp_sockets(setup, agent[0])
    assert sockets and all(rb >= min(4 << 20, 2 * cap) for rb, _ in sockets), sockets
    big = tek.kind("stor-bild", 60)
    assert big["storlek"] > 1 << 20, big

    def dropped():
        lost = sum(d for _, d in udp_sockets(setup, agent[0]))
        assert lost == 0, f"the agent's sockets overflowed: {lost} datagrams lost"
        return "för stor bild till fönstret, kastas och en nyckelbild begärs" in read(
            f"{PROTECTED}/ravlon-agent-logg.txt")

    wait_for("the agent to drop it", dropped, 60)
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


class HeldRequest:
    """A request to the session's broker that comes one byte a second and never
    ends: the broker, which reads each piece of a request within a bound of
    its own (10 s), serves it until the request is closed."""

    def __init__(self, path):
        import socket
        import struct
        import threading
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        # One text of 60,000 bytes, inside the broker's limit on a request.
        self.sock.sendall(struct.pack("=II", 1, 60000))
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.trickle, daemon=True)
        self.thread.start()

    def trickle(self):
        while not self.done.wait(1):
            try:
                self.sock.send(b"x")
            except OSError:
                return

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


def hold_window_start(setup, session, until):
    """Keeps the service from starting the window process until `until()`
    holds, while the agent starts: the session's broker, which starts both
    one request at a time, first serves a request of ours that never ends,
    then the agent's start behind it, then another of ours, which the
    window's start has to wait behind."""
    path = f"/var/lib/ravlon-sim/sessioner/{session}.sock"

    def queued():
        line = setup.ns.run(["ss", "-xlH", "src", path], capture_output=True, text=True).stdout.split()
        return int(line[2]) if len(line) > 2 else 0

    held = []
    try:
        wait_for("the customer's program", lambda: processes_running(str(PROGRAM), session), 60)
        held.append(HeldRequest(path))
        wait_for("the broker to take ours", lambda: queued() == 0, 30)
        wait_for("the agent's start at the broker", lambda: queued() == 1, 180)
        held.append(HeldRequest(path))
        held.pop(0).close()
        until()
    finally:
        for request in held:
            request.close()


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
    started = {who: (start(), named) for who, start, named in strangers}
    # Refusals are counted: the first is named at once, the ones close behind
    # it only in a later line's count, so the log names one of them.
    first_refusals = [f"kopplas ner fran=process {pid}, {named} antal=1\n" for pid, named in started.values()]

    def all_refused():
        log = read(f"{PROTECTED}/ravlon-agent-logg.txt")
        return any(line in log for line in first_refusals) and not any(alive(pid) for pid, _ in started.values())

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
    assert sum(line in log for line in first_refusals) == 1, log
    # The real window is served after the strangers, and the session goes on.
    wait_for("the window connected", lambda: "kundfönstret anslutet" in read(f"{PROTECTED}/ravlon-agent-logg.txt"))
    assert processes_running("--fonster", chain) == [shown]
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong" and i.get("nonce") == 9, 30)
    assert "kundfönstret stängdes" not in read(f"{PROTECTED}/ravlon-agent-logg.txt")
    technician_ends(tek)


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


def test_a_second_accounts_hand_over_leaves_the_running_session_and_its_service(setup, chain, xvfb_display, tmp_path,
                                                                                 test_ca):
    """Two sessions side by side: the first customer's runs in the agent under
    the service, and a second customer, on the same computer, asks for the
    hand-over. The simulated consent prompt gives the installer the rights of
    the program that asks, so both customers run as root; two root sessions
    would keep each other out by the lock's name, which two ordinary accounts'
    sessions pass by. The second one therefore runs in a network namespace of
    its own, with a server and a technician of its own, where the first one's
    lock name is not seen."""
    tek, agent, shown = hand_over_to_agent(setup, chain, xvfb_display, tmp_path, "--steg", "vanta-rad 300",
                                           "--steg", "skicka Ping 9 9", "--steg", "vanta Pong 20",
                                           "--steg", "vanta-rad 120", "--steg", "skicka EndSession Completed",
                                           "--steg", "sov 3")
    service = sim("scm", "status", "RAVLON").stdout.split()
    assert service[0] == "RUNNING", service
    other = tmp_path / "andra"
    other.mkdir()
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        second = Setup(ns, other, test_ca)
        tek_b = second.console("--steg", "vanta Notice 120", "--steg", "skicka Introduce Bo Firma",
                               "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                               "--steg", "skicka EndSession Completed", "--steg", "sov 2")
        # The code in the file name: no window of the second customer's to type into.
        program = copy_with_code(PROGRAM, other, tek_b.kind("kod")["kod"])
        home = other / "hem"
        home.mkdir()
        env = {"SSL_CERT_FILE": str(test_ca.ca_cert), "DISPLAY": xvfb_display, "HOME": str(home),
               "RAVLON_SIGNALSERVER": second.url, "RAVLON_RENDERARE": "mjukvara", "RAVLON_LOGG_UPPLADDNING": "av",
               "RAVLON_LOG": "debug", "RAVLON_UAC_SVAR": "ja", "PATH": "/usr/bin:/bin"}
        err = open(other / "kund.err", "w")
        customer = ns.popen([str(program)], stdout=err, stderr=err, env=env)
        notice = tek_b.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Notice", 120)
        # The first session's service is the one of before, running.
        assert sim("scm", "status", "RAVLON", check=False).stdout.split() == service
        assert notice["value"] == ("Kunde inte höja rättigheterna: installationen misslyckades: "
                                   "kunde inte ta bort en tidigare tjänst: tjänsten RAVLON kör redan en annan "
                                   "fjärrhjälpssession på datorn och lämnas orörd"), notice
        # The second session goes on unelevated.
        tek_b.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 30)
        assert customer.poll() is None

    # Its agent and window are those of before too, and the session goes on.
    assert sim("scm", "status", "RAVLON").stdout.split() == service
    assert processes_running("--agent", chain) == [agent]
    assert processes_running("--fonster", chain) == [shown]
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong" and i.get("nonce") == 9, 60)
    technician_ends(tek)
