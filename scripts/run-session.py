#!/usr/bin/python3
"""One whole session on this machine, to watch: the signalling test server,
the technician's test console and the program.

    scripts/run-session.py [--headless] [--adress ADDR] [--ut DIR] [--sekunder N] [-- PROGRAM ARGS]

The console prints the code. With a display the program's window opens there
and a person types the code and answers the consent question; pressing Enter
in this terminal ends the session. With --headless (or without a display) the
program runs on a private Xvfb, is started under a file name that carries the
code, as a customer's download can, and the consent is allowed by a click
with xdotool; the session then runs --sekunder seconds. At the end the console
saves the screen it received as DIR/skarm.png. scripts/run builds the program
first and then runs this.

Everything listens on --adress (127.0.0.1). ICE does not use loopback
addresses: on 127.0.0.1 both sides meet on the machine's own network
addresses; in a network namespace give the address its loopback carries.
Exit status 0 when the session came up, the consent was answered and the
session ended as planned.
"""
import argparse
import ipaddress
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
BUILD = pathlib.Path(os.environ.get("RAVLON_BUILD_DIR", ROOT / "build"))
PY = "/usr/bin/python3"
TITLE = "Quarvell fjärrhjälp"
# Where the consent card's "Tillåt" lies in the 480×460 window.
ALLOW = (130, 275)

sys.path.insert(0, str(TOOLS))
import testca  # noqa: E402
import xvfb  # noqa: E402


def say(text):
    print(f"[kör] {text}", flush=True)


def console_saves_pictures():
    """The console's picture step; older consoles lack it."""
    source = (TOOLS / "tekniker" / "tekniker.py").read_text(errors="replace")
    return '"bild"' in source


class Console:
    """The console's JSON lines, read on a thread and told as they come."""

    def __init__(self, proc):
        self.proc = proc
        self.items = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                continue
            self._tell(item)
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()
        with self.cond:
            self.items.append({"h": "eof"})
            self.cond.notify_all()

    @staticmethod
    def _tell(item):
        h = item.get("h")
        if h == "kod":
            code = item["kod"]
            say(f"teknikerns kod: {code[:4]} {code[4:]}")
        elif h == "gast":
            say("kunden har anslutit till sessionen")
        elif h == "ansluten":
            say("förbindelsen är uppe")
        elif h == "meddelande" and item.get("typ") not in ("TileFrame", "CursorPosition", "CursorShape"):
            say(f"från kunden: {item.get('typ')}" +
                (f" {item.get('kind')} {item.get('granted')}" if item.get("typ") == "ConsentAnswer" else ""))
        elif h == "steg":
            say(f"konsolen: {item['steg']}")
        elif h == "fel":
            say(f"konsolen: fel: {item.get('text')}")
        elif h == "slut":
            say("konsolen är klar")

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for item in self.items:
                    if pred(item):
                        return item
                    if item.get("h") == "eof":
                        return None
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def is_consent_answer(item):
    return item.get("h") == "meddelande" and item.get("typ") == "ConsentAnswer"


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, timeout=10)


def find_window(display, program, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end and program.poll() is None:
        r = xdotool(display, "search", "--name", TITLE)
        if r.returncode == 0 and r.stdout.split():
            return r.stdout.split()[0]
        time.sleep(0.2)
    return None


def allow_by_clicks(display, window, console, log, timeout=90):
    """Clicks "Tillåt" once the program has asked (its log says so), until the
    console has the answer: a click before the question shows could land on
    another control of the window."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and "frågar kunden scope=View" not in read_text(log):
        time.sleep(0.2)
    while time.monotonic() < end:
        xdotool(display, "mousemove", "--window", window, str(ALLOW[0]), str(ALLOW[1]))
        xdotool(display, "click", "1")
        if console.wait(is_consent_answer, 1):
            return True
    return False


def read_text(path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


def program_copy(program, folder, code):
    """The program under the name "ravlon-<code>": a hard link where the
    folder allows it, else a copy (a symbolic link would keep the old name)."""
    target = folder / f"ravlon-{code}"
    if target.exists():
        target.unlink()
    try:
        os.link(program, target)
    except OSError:
        shutil.copy2(program, target)
    return target


def console_steps(headless, seconds, picture):
    steps = ["vanta LockKeys 30", "skicka Introduce Anna Testfirma", "skicka RequestConsent View",
             f"vanta ConsentAnswer {90 if headless else 600}", "vanta Monitors 10"]
    steps.append(f"sov {seconds}" if headless else "vanta-rad 86400")
    if picture:
        steps.append(f"bild {picture} 30")
    steps += ["skicka EndSession Completed", "sov 2"]
    return steps


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--headless", action="store_true", help="Xvfb, the code in the file name, the consent by a click")
    p.add_argument("--adress", default="127.0.0.1", help="where the server listens and the console's ICE binds")
    p.add_argument("--ut", type=pathlib.Path, help="folder for the picture, the certificates and the logs")
    p.add_argument("--sekunder", type=float, default=10, help="how long a headless session runs")
    p.add_argument("program_args", nargs="*", help="after --: the program's own arguments")
    args = p.parse_args()

    program = BUILD / "apps" / "ravlon-guest" / "ravlon-guest"
    if not program.exists():
        raise SystemExit(f"{program} finns inte: kör scripts/run, som bygger det")
    headless = args.headless or not os.environ.get("DISPLAY")
    out = (args.ut or BUILD / "kor" / time.strftime("%Y%m%d-%H%M%S")).resolve()
    out.mkdir(parents=True, exist_ok=True)
    home = out / "hem"
    home.mkdir(exist_ok=True)
    picture = out / "skarm.png" if console_saves_pictures() else None
    if picture is None:
        say("konsolen kan inte spara bilder än (steget \"bild\" saknas); ingen skarm.png")

    ca = testca.make(out / "ca", names=(args.adress, "localhost", "127.0.0.1"))
    started = []
    ok = False
    try:
        server = subprocess.Popen([PY, str(TOOLS / "signalserver" / "server.py"), "--cert", str(ca.server_cert),
                                   "--key", str(ca.server_key), "--host", args.adress, "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=open(out / "server.err", "w"), text=True)
        started.append(server)
        port = json.loads(server.stdout.readline())["port"]
        url = f"wss://{args.adress}:{port}/"
        say(f"signalservern lyssnar på {url}")

        bind = [] if ipaddress.ip_address(args.adress).is_loopback else ["--bind", args.adress]
        steps = [a for s in console_steps(headless, args.sekunder, picture) for a in ("--steg", s)]
        tek = subprocess.Popen([PY, str(TOOLS / "tekniker" / "tekniker.py"), "--server", url, "--ca", str(ca.ca_cert),
                                "--vanta-gast", "120" if headless else "900", *bind, *steps],
                               stdout=subprocess.PIPE, stderr=open(out / "tekniker.err", "w"), text=True,
                               stdin=subprocess.DEVNULL if headless else None)
        started.append(tek)
        console = Console(tek)
        got = console.wait(lambda i: i.get("h") == "kod", 30)
        if not got:
            raise SystemExit("konsolen gav ingen kod; se " + str(out / "tekniker.err"))
        code = got["kod"]

        env = {"SSL_CERT_FILE": str(ca.ca_cert), "RAVLON_SIGNALSERVER": url, "HOME": str(home),
               "RAVLON_INGEN_FORHOJNING": "1", "RAVLON_LOGG_UPPLADDNING": "av"}
        if headless:
            server = xvfb.start()
            if not server:
                raise SystemExit("Xvfb startade inte")
            started.insert(0, server[0])
            display = server[1]
            env["RAVLON_RENDERARE"] = "mjukvara"
            exe = program_copy(program, out, code)
        else:
            display = os.environ["DISPLAY"]
            env["XAUTHORITY"] = os.environ.get("XAUTHORITY", str(pathlib.Path.home() / ".Xauthority"))
            exe = program
            say("skriv in koden i programmets fönster och svara på frågan där;"
                " tryck sedan Enter här för att avsluta sessionen")
        env["DISPLAY"] = display
        guest = subprocess.Popen([str(exe), *args.program_args], env={**os.environ, **env},
                                 stdout=open(out / "program.out", "w"), stderr=subprocess.STDOUT)
        started.append(guest)
        say(f"programmet körs; dess logg: {home / 'ravlon' / 'log' / 'ravlon-kund-logg.txt'}")

        if headless:
            window = find_window(display, guest)
            if not window:
                raise SystemExit("programmets fönster kom aldrig")
            if not console.wait(lambda i: i.get("h") == "ansluten", 90):
                raise SystemExit("förbindelsen kom aldrig upp")
            if not allow_by_clicks(display, window, console, home / "ravlon" / "log" / "ravlon-kund-logg.txt"):
                raise SystemExit("frågan besvarades aldrig")
        # Until the console is done, or the person closed the window first.
        deadline = time.monotonic() + (args.sekunder + 60 if headless else 86400)
        end = None
        while end is None and time.monotonic() < deadline and guest.poll() is None:
            end = console.wait(lambda i: i.get("h") in ("slut", "fel", "eof"), 1)
        ok = bool(console.wait(is_consent_answer, 0)) and bool(end) and end.get("h") == "slut"
        if picture and picture.exists():
            say(f"skärmen som konsolen tog emot: {picture}")
        if not headless:
            say("stäng programmets fönster när du är klar")
            guest.wait()
    finally:
        for proc in reversed(started):
            if proc.poll() is None:
                proc.terminate()
        for proc in reversed(started):
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    say("klart" if ok else "sessionen gick inte som planerat")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
