"""The program as a customer starts it: no arguments, its window on a virtual
X display, the code typed into the window with xdotool, the consent answered
by a click; the technician's console and the signalling test server run in a
private network namespace."""
import os
import shutil
import signal
import subprocess
import time

import pytest

import xskarm
from conftest import BUILD, SOURCE, wait_for
from netns import Namespace
from test_webrtc import Setup, SERVER

PROGRAM = BUILD / "apps" / "ravlon-guest" / "ravlon-guest"
TITLE = "Quarvell fjärrhjälp"

# Points in the 480×460 window (the screenshots under apps/ravlon-guest/tests/data show them).
CODE_FIELD = (240, 170)
CONNECT = (240, 240)
ALLOW = (130, 275)
CLOSE = (446, 28)
# In the 460×96 strip the window becomes while the screen is shared.
STRIP_SWITCH = (293, 28)
STRIP_CHANGE = (432, 63)
# The permissions list with two lines (View, Control): Control's "Ta tillbaka".
TAKE_BACK_CONTROL = (369, 252)
# The switch dialog's code field.
SWITCH_FIELD = (240, 207)
# The file offer's "Ta emot" in the large window, and the first received file's "Öppna".
ACCEPT_FILE = (150, 295)
OPEN_FIRST_FILE = (432, 378)

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason=f"{PROGRAM} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is missing"),
]


class Customer:
    def __init__(self, setup, display, path_first=None, elevation=False, env_extra=None):
        home = setup.tmp / "hem"
        home.mkdir(exist_ok=True)
        self.log = home / "ravlon" / "log" / "ravlon-kund-logg.txt"
        self.display = display
        self.err = open(setup.tmp / "kund.err", "w")
        env = {"SSL_CERT_FILE": str(setup.ca.ca_cert), "DISPLAY": display,
               "HOME": str(home), "RAVLON_SIGNALSERVER": setup.url,
               "RAVLON_RENDERARE": "mjukvara", "RAVLON_LOGG_UPPLADDNING": "av", "RAVLON_LOG": "debug",
               "PATH": ((str(path_first) + ":") if path_first else "") + os.environ.get("PATH", "/usr/bin:/bin")}
        if not elevation:
            env["RAVLON_INGEN_FORHOJNING"] = "1"
        env.update(env_extra or {})
        self.proc = setup.ns.popen([str(PROGRAM)], stdout=self.err, stderr=self.err, env=env)
        self.window = self._find_window()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, timeout=10)

    def _find_window(self):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            assert self.proc.poll() is None, "the program ended before its window opened"
            r = self.xdotool("search", "--name", TITLE)
            if r.returncode == 0 and r.stdout.split():
                return r.stdout.split()[0]
            time.sleep(0.2)
        raise AssertionError("no window")

    def click(self, at):
        self.xdotool("mousemove", "--window", self.window, str(at[0]), str(at[1]))
        time.sleep(0.2)
        self.xdotool("click", "1")
        time.sleep(0.3)

    def type(self, text):
        self.xdotool("type", "--delay", "60", text)

    def wait_colour(self, at, rgb, png, timeout=30):
        """Waits until the window's pixel `at` has the colour `rgb`: what is
        to be clicked there is drawn (the last look saved to `png`)."""
        def drawn():
            w, h, shot = window_shot(self.display, self.window, png)
            i = (at[1] * w + at[0]) * 3
            return tuple(shot[i:i + 3]) == rgb

        wait_for(f"{rgb} at {at} in the window, see {png}", drawn, timeout)

    def wait_log(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.log.exists() and text in self.log.read_text(errors="replace"):
                return
            time.sleep(0.2)
        raise AssertionError(f"waited in vain for {text!r}; log:\n{self.log_tail()}")

    def log_tail(self):
        return self.log.read_text(errors="replace")[-4000:] if self.log.exists() else "(no log)"

    def size(self):
        r = self.xdotool("getwindowgeometry", self.window)
        for line in r.stdout.splitlines():
            if "Geometry:" in line:
                w, h = line.split(":")[1].strip().split("x")
                return int(w), int(h)
        return None

    def wait_size(self, size, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.size() == size:
                return
            time.sleep(0.2)
        raise AssertionError(f"the window is {self.size()}, not {size}")

    def close(self):
        self.click(CLOSE)
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


REFERENCES = SOURCE / "apps" / "ravlon-guest" / "tests" / "data"


def window_shot(display, window, png):
    """The window's pixels on the screen as (width, height, RGB), also saved to `png`."""
    import sys
    sys.path.insert(0, str(SOURCE / "tools" / "tekniker"))
    import bild
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                              env={**os.environ, "DISPLAY": display}, timeout=10).stdout
    pos = dict(line.split("=") for line in geometry.split())
    w, h = int(pos["WIDTH"]), int(pos["HEIGHT"])
    with xskarm.Skarm(display) as screen:
        rgb = screen.las((int(pos["X"]), int(pos["Y"]), w, h))
    png.write_bytes(bild.png(w, h, rgb))
    return w, h, rgb


def share_differing(a, b, tolerance):
    """The share of pixels of two equal RGB pictures that differ by more than
    `tolerance` in any channel."""
    assert len(a) == len(b), (len(a), len(b))
    off = sum(1 for i in range(0, len(a), 3)
              if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > tolerance)
    return off / (len(a) // 3)


def recording_opener(tmp):
    """A stand-in for the desktop's opener that notes its arguments, one a line;
    the folder to put first on PATH and the file it writes."""
    stub_dir = tmp / "bin"
    stub_dir.mkdir(exist_ok=True)
    noted = tmp / "xdg-open-argv"
    stub = stub_dir / "xdg-open"
    stub.write_text(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > "{noted}"\n')
    stub.chmod(0o755)
    return stub_dir, noted


@pytest.fixture
def setup(tmp_path, test_ca):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        yield Setup(ns, tmp_path, test_ca)


def test_the_customer_types_the_code_and_allows_the_view_by_a_click(setup, xvfb_display):
    tek = setup.console("--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 60",
                        "--steg", "vanta Monitors 10",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display)
    # The window carries the program's icon for the task bar.
    icon = subprocess.run(["xprop", "-id", customer.window, "_NET_WM_ICON"], capture_output=True, text=True,
                          env={**os.environ, "DISPLAY": xvfb_display}, timeout=10).stdout
    assert "64 x 64" in icon, icon[:200]
    customer.click(CODE_FIELD)
    customer.type(code)
    customer.click(CONNECT)
    allow(customer, tek, "View")
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    assert customer.close() == 0
    customer.wait_log("kundklienten avslutas", 5)


def test_a_wrong_code_shows_the_servers_refusal(setup, xvfb_display):
    setup.server()
    customer = Customer(setup, xvfb_display)
    customer.click(CODE_FIELD)
    customer.type("11111111")
    customer.click(CONNECT)
    customer.wait_log("Ingen session har den koden", 30)
    assert customer.proc.poll() is None  # the window stays, showing the text
    assert customer.close() == 0


def test_the_encoder_is_probed_at_the_start_before_any_connection(setup, xvfb_display):
    """The H.264 question is answered while the window waits for a code, so
    the technician's first offer finds the answer ready."""
    setup.server()
    customer = Customer(setup, xvfb_display)
    customer.wait_log("videokodare på den här datorn", 60)
    assert customer.close() == 0


def is_answer(kind, granted):
    return lambda i: (i.get("h") == "meddelande" and i.get("typ") == "ConsentAnswer"
                      and i.get("kind") == kind and i.get("granted") == granted)


def allow(customer, tek, kind):
    """Clicks "Tillåt" until the technician has `kind` allowed: the question
    shows once he has asked; until then the click lands on nothing."""
    answer = None
    end = time.monotonic() + 60
    while answer is None and time.monotonic() < end:
        customer.click(ALLOW)
        try:
            answer = tek.wait(is_answer(kind, True), 1)
        except AssertionError:
            pass
    assert answer is not None, f"{kind} was never allowed; the program's log:\n{customer.log_tail()}"
    return answer


def join_and_allow(customer, tek, code, kinds):
    """Types the code, connects and allows each asked kind in turn by clicks."""
    customer.click(CODE_FIELD)
    customer.type(code)
    customer.click(CONNECT)
    for kind in kinds:
        allow(customer, tek, kind)


def test_a_termination_signal_ends_the_session_and_the_next_start_works(setup, xvfb_display):
    tek = setup.console("--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 60",
                        "--steg", "vanta EndSession 120", "--steg", "sov 5")
    customer = Customer(setup, xvfb_display)
    join_and_allow(customer, tek, tek.kind("kod")["kod"], ["View"])
    customer.proc.send_signal(signal.SIGTERM)
    assert customer.proc.wait(60) == 0
    customer.wait_log("ombedd att avsluta, stänger fönstret och sessionen", 5)
    customer.wait_log("kundklienten avslutas", 5)
    # The technician saw the guest end the session and leave: nothing to wait for.
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "EndSession", 30)
    left = tek.wait(lambda i: i.get("h") == "server" and i.get("type") == "peer_left", 30)
    assert left["reason"] == "left"
    assert not [i for i in tek.seen if i.get("h") == "server" and i.get("type") == "peer_away"]

    # The next start works.
    second = setup.console("--steg", "vanta LockKeys 30",
                           "--steg", "skicka Introduce Berit Firma",
                           "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 60",
                           "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    again = Customer(setup, xvfb_display)
    join_and_allow(again, second, second.kind("kod")["kod"], ["View"])
    second.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    assert again.close() == 0


def test_the_customer_takes_back_control_from_the_strip(setup, xvfb_display):
    tek = setup.console("--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 60",
                        "--steg", "vanta-rad 60",
                        "--steg", "skicka RequestConsent Control", "--steg", "vanta ConsentAnswer 60",
                        "--steg", "vanta ConsentAnswer 90",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display)
    join_and_allow(customer, tek, code, ["View"])
    # Shared and nothing asked: the strip. The pointer stays where it allowed
    # the view, below the strip; the next question grows the window back
    # under it, and a click there without a move allows.
    customer.wait_size((460, 96))
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    allow(customer, tek, "Control")
    customer.wait_size((460, 96))
    customer.click(STRIP_CHANGE)
    customer.wait_size((480, 460))
    customer.click(TAKE_BACK_CONTROL)
    tek.wait(is_answer("Control", False), 20)
    customer.wait_log("kunden tar tillbaka ett medgivande", 10)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    # The view was not taken back with it.
    assert not [i for i in tek.seen if is_answer("View", False)(i)]
    assert customer.close() == 0


def test_the_customer_switches_to_another_technician(setup, xvfb_display):
    first = setup.console("--steg", "vanta LockKeys 30",
                          "--steg", "skicka Introduce Anna Firma",
                          "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 60",
                          "--steg", "sov 90")
    second = setup.console("--steg", "vanta LockKeys 90",
                           "--steg", "skicka Introduce Bo Annan",
                           "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = first.kind("kod")["kod"]
    new_code = second.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display)
    try:
        join_and_allow(customer, first, code, ["View"])
        customer.wait_size((460, 96))
        customer.click(STRIP_SWITCH)
        customer.wait_size((480, 460))
        customer.click(SWITCH_FIELD)
        customer.type(new_code)
        customer.xdotool("key", "Return")
        customer.wait_log("kunden vill byta tekniker", 10)
        # The new technician's console meets the program and ends the session.
        second.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 60)
        customer.wait_log("fortsätter sessionen med den nya teknikern", 10)
        # The session has ended: the large window with its "Stäng".
        customer.wait_size((480, 460))
        time.sleep(0.5)
        assert customer.close() == 0
    finally:
        first.proc.kill()


def test_a_received_file_opens_from_the_window(setup, xvfb_display):
    # A name a shell would cut up; the console takes its steps apart at spaces.
    sent = setup.tmp / "rapport;(slutlig)$HOME.txt"
    sent.write_text("innehåll\n")
    # The desktop's opener is a stub that notes what it was given.
    stub_dir, noted = recording_opener(setup.tmp)
    tek = setup.console("--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestConsent FileTransfer", "--steg", "vanta ConsentAnswer 60",
                        "--steg", f"skicka-fil {sent} 60",
                        "--steg", "sov 60")
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display, path_first=stub_dir)
    try:
        join_and_allow(customer, tek, code, ["FileTransfer"])
        # No screen shared: the large window; the offer's "Ta emot".
        end = time.monotonic() + 60
        while time.monotonic() < end and tek.count("fil-skickad") == 0:
            customer.click(ACCEPT_FILE)
            time.sleep(0.5)
        assert tek.kind("fil-skickad", 5)["utfall"] == "Verified"
        customer.wait_log("tog emot fil", 10)
        # The received file's "Öppna", white on the paper.
        customer.wait_colour((OPEN_FIRST_FILE[0] - 18, OPEN_FIRST_FILE[1] + 4), (0xFF, 0xFF, 0xFF),
                             setup.tmp / "mottagen.png")
        customer.click(OPEN_FIRST_FILE)
        end = time.monotonic() + 10
        while time.monotonic() < end and not noted.exists():
            time.sleep(0.2)
        got = noted.read_text().splitlines()
        assert len(got) == 1 and got[0].endswith(sent.name), got
        assert (setup.tmp / "hem").as_posix() in got[0]
    finally:
        tek.proc.kill()
    assert customer.close() == 0


# "Ladda ner RAVLON" on the screen of a version the server refuses, in navy.
DOWNLOAD = (240, 280)
NAVY = (0x13, 0x23, 0x4B)


def test_the_too_old_screen_opens_the_download_address_in_the_browser(setup, xvfb_display):
    setup.server("--on", "hello=error:client_too_old:Den här versionen stöds inte längre")
    stub_dir, noted = recording_opener(setup.tmp)
    customer = Customer(setup, xvfb_display, path_first=stub_dir)
    customer.click(CODE_FIELD)
    customer.type("12345678")
    customer.click(CONNECT)
    customer.wait_log("servern tar inte emot den här versionen", 30)
    # The screen as the customer sees it, the pointer away from the button:
    # the navy button where the reference shot has it.
    customer.xdotool("mousemove", "--window", customer.window, "5", "450")
    customer.wait_colour((DOWNLOAD[0] - 80, DOWNLOAD[1]), NAVY, setup.tmp / "for_gammal.png")
    assert customer.size() == (480, 460)

    customer.click(DOWNLOAD)
    end = time.monotonic() + 20
    while time.monotonic() < end and not noted.exists():
        time.sleep(0.2)
    assert noted.read_text().splitlines() == ["https://uppdatering.ravlon.quarvell.se/uppdatering/ravlon.exe"]
    customer.wait_log("öppnade nedladdningen i webbläsaren", 20)
    assert customer.close() == 0


def test_a_refused_download_is_logged_with_the_openers_code(setup, xvfb_display):
    setup.server("--on", "hello=error:client_too_old:Den här versionen stöds inte längre")
    stub_dir = setup.tmp / "bin"
    stub_dir.mkdir()
    (stub_dir / "xdg-open").write_text("#!/bin/sh\nexit 4\n")
    (stub_dir / "xdg-open").chmod(0o755)
    customer = Customer(setup, xvfb_display, path_first=stub_dir)
    customer.click(CODE_FIELD)
    customer.type("12345678")
    customer.click(CONNECT)
    customer.wait_log("servern tar inte emot den här versionen", 30)
    customer.wait_colour((DOWNLOAD[0] - 80, DOWNLOAD[1]), NAVY, setup.tmp / "for_gammal.png")
    customer.click(DOWNLOAD)
    customer.wait_log("kunde inte öppna nedladdningen", 20)
    line = [x for x in customer.log.read_text(errors="replace").splitlines() if "kunde inte öppna nedladdningen" in x]
    assert "kod=4" in line[0] or '"kod":4' in line[0], line
    assert customer.close() == 0


# ---------------------------------------------------------------- the wallpaper

WALLPAPER = (200, 40, 160)


def desktop_shot(display, png):
    """The whole screen, saved to `png`; the colour of its bottom right corner,
    where no window lies."""
    import sys
    sys.path.insert(0, str(SOURCE / "tools" / "tekniker"))
    import bild
    with xskarm.Skarm(display) as screen:
        w, h = screen.bredd, screen.hojd
        rgb = screen.las()
    png.write_bytes(bild.png(w, h, rgb))
    at = ((h - 5) * w + (w - 5)) * 3
    return tuple(rgb[at:at + 3])


def wallpaper_console(setup):
    return setup.console("--steg", "vanta LockKeys 30",
                         "--steg", "skicka Introduce Anna Firma",
                         "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 60",
                         "--steg", "vanta-rad 120",
                         "--steg", "skicka EndSession Completed", "--steg", "sov 2")


@pytest.fixture
def wallpaper(xvfb_display):
    """A wallpaper on the display, and a client of the test's own that stays
    connected: an X server without clients resets and forgets it."""
    with xskarm.Skarm(xvfb_display) as screen:
        screen.bakgrundsbild(WALLPAPER)
        yield screen


def test_the_wallpaper_is_hidden_while_the_screen_is_shared(setup, xvfb_display, wallpaper):
    assert desktop_shot(xvfb_display, setup.tmp / "skrivbord-fore.png") == WALLPAPER
    tek = wallpaper_console(setup)
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display)
    join_and_allow(customer, tek, code, ["View"])
    customer.wait_log("skrivbordsbilden är dold under sessionen", 60)
    assert desktop_shot(xvfb_display, setup.tmp / "skrivbord-under.png") != WALLPAPER
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    customer.wait_log("skrivbordsbilden är återställd", 60)
    assert desktop_shot(xvfb_display, setup.tmp / "skrivbord-efter.png") == WALLPAPER
    # The background comes back before the strip grows into the end screen, whose close is clicked.
    customer.wait_size((480, 460))
    assert customer.close() == 0


def test_a_wallpaper_left_hidden_by_a_killed_run_comes_back_at_the_next_start(setup, xvfb_display, wallpaper):
    tek = wallpaper_console(setup)
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display)
    join_and_allow(customer, tek, code, ["View"])
    customer.wait_log("skrivbordsbilden är dold under sessionen", 60)
    customer.proc.kill()
    customer.proc.wait()
    tek.proc.kill()
    assert desktop_shot(xvfb_display, setup.tmp / "skrivbord-dodad.png") != WALLPAPER
    record = (setup.tmp / "hem" / ".config" / "ravlon" / "register").read_text()
    assert "SkrivbordsbildAttAterstalla" in record

    again = Customer(setup, xvfb_display)
    again.wait_log("en tidigare körning hann inte återställa skrivbordsbilden", 30)
    again.wait_log("skrivbordsbilden är återställd", 30)
    assert desktop_shot(xvfb_display, setup.tmp / "skrivbord-omstart.png") == WALLPAPER
    assert "SkrivbordsbildAttAterstalla" not in (setup.tmp / "hem" / ".config" / "ravlon" / "register").read_text()
    assert again.close() == 0


# ------------------------------------------------ a desktop that draws its own background

GNOME_BACKGROUND = ("org.gnome.desktop.background", "picture-options")


class GnomeSettings:
    """The settings store of a GNOME session of the test's own: a private
    session bus whose settings service keeps its values under the customer's
    home, as the desktop's own would."""

    def __init__(self, tmp, home):
        self.run = tmp / "kor"
        self.run.mkdir(mode=0o700, exist_ok=True)
        self.bus = self.run / "bus"
        self.env = {"HOME": str(home), "XDG_RUNTIME_DIR": str(self.run), "PATH": "/usr/bin:/bin",
                    "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.bus}"}
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={self.bus}"],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while not self.bus.exists():
            assert time.monotonic() < end and self.daemon.poll() is None, "the session bus did not start"
            time.sleep(0.1)

    def get(self):
        return subprocess.run(["gsettings", "get", *GNOME_BACKGROUND], env=self.env, capture_output=True,
                              text=True, timeout=30, check=True).stdout.strip()

    def set(self, value):
        subprocess.run(["gsettings", "set", *GNOME_BACKGROUND, value], env=self.env, timeout=30, check=True)

    def customer_env(self):
        """What the desktop gives the programs of its session."""
        return {k: v for k, v in self.env.items() if k != "PATH"} | {"XDG_CURRENT_DESKTOP": "ubuntu:GNOME"}

    def close(self):
        self.daemon.terminate()
        self.daemon.wait(10)


@pytest.fixture
def gnome(setup):
    if not shutil.which("dbus-daemon") or not shutil.which("gsettings"):
        pytest.skip("dbus-daemon or gsettings is missing: run scripts/install-deps")
    home = setup.tmp / "hem"
    home.mkdir(exist_ok=True)
    settings = GnomeSettings(setup.tmp, home)
    settings.set("'zoom'")
    yield settings
    settings.close()


def test_a_gnome_desktops_background_is_hidden_while_shared_and_put_back(setup, xvfb_display, wallpaper, gnome):
    tek = wallpaper_console(setup)
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display, env_extra=gnome.customer_env())
    join_and_allow(customer, tek, code, ["View"])
    customer.wait_log("skrivbordsbilden är dold under sessionen", 60)
    assert gnome.get() == "'none'"
    assert desktop_shot(xvfb_display, setup.tmp / "gnome-under.png") != WALLPAPER
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    customer.wait_log("skrivbordsbilden är återställd", 60)
    assert gnome.get() == "'zoom'"
    assert desktop_shot(xvfb_display, setup.tmp / "gnome-efter.png") == WALLPAPER
    customer.wait_size((480, 460))
    assert customer.close() == 0


def test_a_gnome_background_left_hidden_by_a_killed_run_comes_back_at_the_next_start(setup, xvfb_display, gnome):
    tek = wallpaper_console(setup)
    code = tek.kind("kod")["kod"]
    customer = Customer(setup, xvfb_display, env_extra=gnome.customer_env())
    join_and_allow(customer, tek, code, ["View"])
    customer.wait_log("skrivbordsbilden är dold under sessionen", 60)
    customer.proc.kill()
    customer.proc.wait()
    tek.proc.kill()
    assert gnome.get() == "'none'"

    again = Customer(setup, xvfb_display, env_extra=gnome.customer_env())
    again.wait_log("en tidigare körning hann inte återställa skrivbordsbilden", 30)
    again.wait_log("skrivbordsbilden är återställd", 30)
    assert gnome.get() == "'zoom'"
    assert again.close() == 0
