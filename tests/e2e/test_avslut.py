"""The program ends cleanly whenever it is told to: a termination signal, or
the technician's EndSession, at a random moment of a session (while joining,
while pairing, just as the view is granted and the screen stream starts,
during a file transfer, while idle). Every run must end with exit code 0 and
no crash, and a technician whose control channel was open must have been told
with EndSession before the guest left. An end while the guest still waits
for the technician to introduce himself must also be prompt.

The moments are drawn from a seed printed at the start, so a failing draw can
be run again: RAVLON_AVSLUT_FROE=<seed>. RAVLON_AVSLUT_VARV sets the number of
runs of each test (the suite keeps it short; a soak run takes a hundred)."""
import os
import random
import signal
import subprocess
import time

import pytest

from netns import Namespace
from test_kundfonster import ACCEPT_FILE, CLOSE, CODE_FIELD, CONNECT, PROGRAM, Customer, allow
from test_webrtc import SERVER, Setup

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason=f"{PROGRAM} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]

RUNS = int(os.environ.get("RAVLON_AVSLUT_VARV", "5"))
SEED = int(os.environ.get("RAVLON_AVSLUT_FROE", str(random.randrange(1 << 30))))

# What the console does after the introduction at each moment; the program is
# told to end while it happens.
ASK_VIEW = ["skicka RequestConsent View", "vanta ConsentAnswer 60"]
ASK_FILES = ["skicka RequestConsent FileTransfer", "vanta ConsentAnswer 60"]
MOMENTS = ["join", "pairing", "view", "file", "idle"]


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    """One namespace, signalling server and display for every run of the file."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    import shutil
    import testca
    import xvfb
    if not shutil.which("xdotool") or not shutil.which("Xvfb"):
        pytest.skip("xdotool or Xvfb is missing")
    tmp = tmp_path_factory.mktemp("avslut")
    started = xvfb.start()
    assert started, "Xvfb did not start"
    proc, display = started
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        setup = Setup(ns, tmp, testca.make(tmp / "ca"))
        setup.server()
        print(f"seed {SEED} (RAVLON_AVSLUT_FROE={SEED} draws the same moments)")
        yield setup, display
    proc.terminate()
    proc.wait(10)


class Run:
    """One session: the console with its steps, the program with its window."""

    def __init__(self, place, number, steps):
        setup, display = place
        self.tmp = setup.tmp / f"varv-{number}"
        self.tmp.mkdir()
        # Each run its own home (log, received files) and its own stderr.
        self.setup = Setup(setup.ns, self.tmp, setup.ca)
        self.setup.url = setup.url
        if any("{stor}" in s for s in steps):
            # Large enough that the transfer is still running when the end comes.
            big = self.tmp / "stor.bin"
            big.write_bytes(os.urandom(8 << 20))
            steps = [s.replace("{stor}", str(big)) for s in steps]
        self.tek = self.setup.console(*[a for s in steps for a in ("--steg", s)])
        self.code = self.tek.kind("kod")["kod"]
        self.customer = Customer(self.setup, display)

    def connect(self):
        self.customer.click(CODE_FIELD)
        self.customer.type(self.code)
        self.customer.click(CONNECT)

    def allow(self, kind):
        return allow(self.customer, self.tek, kind)

    def evidence(self):
        """What both ends saw, for a failure's text: CI keeps no folders."""
        self.tek.count("meddelande")
        seen = [i.get("typ") or i.get("type") or i.get("h") for i in self.tek.seen]
        return (f"see {self.tmp} (RAVLON_AVSLUT_FROE={SEED} draws the same moments)\n"
                f"the console saw: {seen}\nits stderr:\n{self.tek.stderr()[-2000:]}\n"
                f"the program's log:\n{self.customer.log_tail()}")

    def control_open(self):
        """Whether the guest's control channel carried anything to the console."""
        self.tek.count("meddelande")
        return any(i.get("h") == "meddelande" and i.get("typ") == "Greeting" for i in self.tek.seen)

    def saw_end_session(self, timeout):
        try:
            self.tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "EndSession", timeout)
            return True
        except AssertionError:
            return False

    def exit_code(self):
        try:
            return self.customer.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.customer.proc.kill()
            self.customer.proc.wait()
            return "hung"

    def finish(self):
        self.tek.proc.kill()
        self.tek.proc.wait()
        self.customer.err.close()


def reach(run, moment, rng):
    """Drives the session up to `moment`, then waits a random part of a second."""
    if moment != "join":
        run.connect()
    if moment == "pairing":
        run.tek.kind("gast", 30)
    elif moment == "view":
        run.allow("View")
    elif moment == "file":
        run.allow("FileTransfer")
        # "Ta emot" is there once the offer arrived.
        run.customer.wait_log("teknikern erbjuder en fil", 30)
        run.customer.click(ACCEPT_FILE)
    elif moment == "idle":
        run.allow("View")
        time.sleep(1.0)
    if moment == "join":
        run.connect()
    time.sleep(rng.uniform(0, 0.6))


def steps_for(moment):
    before = ["vanta LockKeys 30", "skicka Introduce Anna Firma"]
    if moment == "file":
        return before + ASK_FILES + ["skicka-fil {stor} 60", "sov 60"]
    return before + ASK_VIEW + ["sov 60"]


def draws(offset):
    rng = random.Random(SEED + offset)
    return [(n, rng.choice(MOMENTS), random.Random(rng.random())) for n in range(RUNS)]


@pytest.mark.parametrize("number,moment,rng", draws(0), ids=lambda v: str(v) if isinstance(v, (int, str)) else "")
def test_a_termination_signal_at_any_moment_ends_the_program_cleanly(place, number, moment, rng):
    run = Run(place, f"signal-{number}", steps_for(moment))
    try:
        reach(run, moment, rng)
        open_before = run.control_open()
        run.customer.proc.send_signal(signal.SIGTERM)
        code = run.exit_code()
        assert code == 0, f"{moment}: the program ended with {code}; {run.evidence()}"
        if open_before or run.control_open():
            assert run.saw_end_session(10), f"{moment}: the console was never told EndSession; {run.evidence()}"
    finally:
        run.finish()


def console_end_steps(moment):
    """The console ends the session when the test writes a line to it."""
    before = ["vanta LockKeys 30", "skicka Introduce Anna Firma"]
    end = ["vanta-rad 120", "skicka EndSession Completed", "sov 30"]
    if moment == "pairing":
        return ["vanta-rad 120", "skicka EndSession Completed", "sov 30"]
    if moment in ("view", "idle"):
        return before + ASK_VIEW + end
    return before + end


@pytest.mark.parametrize("number,moment,rng", draws(1000), ids=lambda v: str(v) if isinstance(v, (int, str)) else "")
def test_the_technicians_end_at_any_moment_ends_the_session_cleanly(place, number, moment, rng):
    # The console's steps run once the connection is up, one after another:
    # its end can come right after the connection, after the introduction, as
    # the view starts or while idle.
    moment = {"join": "pairing", "file": "introduced"}.get(moment, moment)
    run = Run(place, f"konsol-{number}", console_end_steps(moment))
    try:
        run.connect()
        if moment == "pairing":
            run.tek.kind("ansluten", 40)
        elif moment == "introduced":
            run.tek.wait(lambda i: i.get("h") == "steg" and i["steg"].startswith("skicka Introduce"), 40)
        else:
            run.allow("View")
            if moment == "idle":
                time.sleep(1.0)
        time.sleep(rng.uniform(0, 0.6))
        run.tek.proc.stdin.write("slut\n")
        run.tek.proc.stdin.flush()
        # The guest leaves once it has the technician's end.
        run.tek.wait(lambda i: i.get("h") == "server" and i.get("type") == "peer_left", 30)
        run.customer.proc.send_signal(signal.SIGTERM)
        code = run.exit_code()
        assert code == 0, f"{moment}: the program ended with {code}; {run.evidence()}"
    finally:
        run.finish()


def close_window(run):
    run.customer.click(CLOSE)


def terminate(run):
    run.customer.proc.send_signal(signal.SIGTERM)


@pytest.mark.parametrize("end", [terminate, close_window], ids=["SIGTERM", "the window's close"])
def test_an_end_before_the_technician_introduces_himself_is_prompt_and_told(place, end):
    # A customer who gives up waiting for a slow technician: the console never
    # introduces itself.
    run = Run(place, f"fore-{end.__name__}", ["vanta LockKeys 30", "sov 60"])
    try:
        run.connect()
        run.tek.wait(lambda i: i.get("h") == "steg" and i["steg"].startswith("vanta LockKeys"), 40)
        end(run)
        try:
            code = run.customer.proc.wait(2)
        except subprocess.TimeoutExpired:
            code = "still running after 2 s"
        assert code == 0, f"the program ended with {code}; {run.evidence()}"
        try:
            told = run.tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "EndSession", 10)
        except AssertionError:
            told = None
        assert told and told["reason"] == "ClosedByUser", f"the console was told {told}; {run.evidence()}"
    finally:
        if run.customer.proc.poll() is None:
            run.customer.proc.kill()
            run.customer.proc.wait()
        run.finish()
