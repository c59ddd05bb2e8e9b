#!/usr/bin/python3
"""What the whole program costs while it shares the screen: CPU, bytes and
resident memory of the real ravlon-guest, started as a customer starts it
(its window on an Xvfb screen, the code typed in, the view allowed by a
click), with the technician's test console and the signalling test server in
a private network namespace (run by hand, as root; not a test).

    sudo /usr/bin/python3 bench/skarm/forbrukning.py [--bygg build] [--storlekar 1280x720,1920x1080,3840x2160]
                                                     [--vag h264|kakel|bada] [--sekunder 10] [--karnor 2,3]
                                                     [--jamfor-bygg ../före/build] [--perf /tmp/prof]

For each screen size and path, one session, measured in turns so that both
halves of a comparison meet the same load on a shared machine:

- "remsa": a still desktop with the program's strip on it, its dot pulsing;
- "utanfor": the same session with the program's window moved off the
  captured screen (the baseline: what the program costs when nothing on the
  screen changes);
- "skriver": typing-sized changes (a 10 × 18 block) drawn 30 times a second,
  the strip off the screen;
- "rullar": a window of text lines moving up by 6 rows 30 times a second
  (H.264 only);
- "vaxlar": two windows of text put in turn in the same place, twice a second,
  the strip off the screen (H.264 only).

Each turn gives cpu_pct (the program's user + system time as a share of one
core), kbit_s (what the namespace's loopback carried, both directions, every
layer), bilder_s (pictures the console received per second: decoded video
pictures, or tile frames; the console decodes H.264 in Python and falls
behind the program above 720p, so there it shows the console's pace),
tradar_pct (cpu_pct split by thread name, threads of one name summed; those
under 0.1 % left out) and, from the program's status file, rss_mb
(VmRSS at the end of the turn) and hwm_mb (VmHWM, the peak so far);
fonster_mb is VmRSS with the window open before the code is typed. With
--karnor the program runs on those processors only (taskset). With
--jamfor-bygg a second build (the baseline) runs its own session at the same
time, measured over the same seconds; each result then holds "bygg" and
"jamfor". With --perf the turns are followed by a profile of the program
with its strip on the screen (`perf report -i FIL-STORLEK-VÄG --sort comm,dso`).

The result is one JSON object on stdout; progress goes to stderr.
"""
import argparse
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools"))
from netns import Namespace  # noqa: E402
import testca  # noqa: E402
import xskarm  # noqa: E402
import xvfb  # noqa: E402

STRIP = (460, 96)
TICKS = os.sysconf("SC_CLK_TCK")


def note(*args):
    print(*args, file=sys.stderr, flush=True)


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, timeout=10)


def geometry(display, window):
    out = xdotool(display, "getwindowgeometry", "--shell", window).stdout
    g = dict(line.split("=") for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def status_mb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def window_of_text(w, h, k):
    """RGB bytes of a w × h window of text lines; k picks the paper, the ink
    and where the lines and words fall."""
    paper, ink = ((240, 240, 240), (30, 30, 30)) if k == 0 else ((250, 244, 222), (40, 40, 120))
    blank = bytes(paper) * w
    lines = []
    for n in range(4):
        row = bytearray(blank)
        x = 30 + 11 * k
        while x < w - 40:
            word = 20 + (x * 7 + n * 13 + k * 29) % 70
            row[x * 3:min(x + word, w - 40) * 3] = bytes(ink) * (min(x + word, w - 40) - x)
            x += word + 9
        lines.append(bytes(row))
    rows = []
    for y in range(h):
        off = (y + 9 * k) % 24
        rows.append(lines[(y + 9 * k) // 24 % 4] if 5 <= off < 17 else blank)
    return b"".join(rows)


class Drawer:
    """Changes the screen from a thread, 30 times a second, the way typing or
    scrolling does, or twice a second the way switching windows does, in the
    screen's top-left part (away from the strip)."""

    def __init__(self, display, kind):
        self.screen = xskarm.Skarm(display)
        self.kind = kind
        self.stop = threading.Event()
        w, h = self.screen.bredd, self.screen.hojd
        self.win = (w // 10, h // 10, w * 6 // 10, h * 6 // 10)
        self.screen.fyll(*self.win, (240, 240, 240))
        if kind == "vaxlar":
            self.windows = [window_of_text(self.win[2], self.win[3], k) for k in (0, 1)]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        x0, y0, ww, wh = self.win
        i = 0
        start = time.monotonic()
        while not self.stop.is_set():
            if self.kind == "skriver":
                self.screen.fyll(x0 + 20 + (i * 11) % (ww - 60), y0 + 20 + (i // 100 * 24) % (wh - 60), 10, 18,
                                 ((i * 40) % 200, 30, 60))
            elif self.kind == "vaxlar":
                if i % 15 == 0:  # one request, as a window manager's switch is one change
                    self.screen.lagg(x0, y0, ww, wh, self.windows[i // 15 % 2])
            else:
                line, offset = 24, (i * 6) % 24
                y = -offset
                k = 0
                while y < wh:
                    top, bottom = max(y, 0), min(y + line, wh)
                    if bottom > top:
                        n = i * 6 // line + k
                        self.screen.fyll(x0, y0 + top, ww, bottom - top, (240, 240, 240))
                        t0, t1 = max(y + 4, 0), min(y + 18, wh)
                        if t1 > t0:
                            self.screen.fyll(x0 + 30, y0 + t0, 200 + (n * 97) % (ww - 260), t1 - t0, (30, 30, 30))
                    y += line
                    k += 1
            i += 1
            self.stop.wait(max(0.0, start + i / 30 - time.monotonic()))

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.screen.close()


def thread_seconds(pid):
    """CPU seconds (user + system) per thread name, threads of one name summed."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            with open(task / "stat") as f:
                text = f.read()
        except OSError:
            continue  # the thread ended
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICKS
    return out


class Session:
    """One screen size and path: Xvfb, server, console and the program, up to
    a running stream with the window shrunk to its strip."""

    def __init__(self, build, tmp, size, path, cores, extra_env=None):
        self.ns = Namespace(["10.200.0.1"]).__enter__()
        self.xvfb = None
        self.console = None
        try:
            self._start(build, tmp, size, path, cores, extra_env or {})
        except BaseException:
            self.close()
            raise

    def _start(self, build, tmp, size, path, cores, extra_env):
        # The end-to-end tests' own rig, pointed at the build to measure.
        os.environ["RAVLON_BUILD_DIR"] = str(build)
        from test_webrtc import Setup
        import test_kundfonster as kund
        kund.PROGRAM = build / "apps" / "ravlon-guest" / "ravlon-guest"
        started = xvfb.start(f"{size}x24")
        if not started:
            raise SystemExit("Xvfb startade inte")
        self.xvfb, self.display = started
        setup = Setup(self.ns, tmp, testca.make(tmp / "ca"))
        extra = ["--utan-video"] if path == "kakel" else []
        self.console = setup.console(*extra, "--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                                     "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 90",
                                     "--steg", "vanta-rad 3600", "--steg", "skicka EndSession Completed",
                                     "--steg", "sov 1")
        code = self.console.kind("kod")["kod"]
        # Logging as a customer's program does, not at the tests' debug level.
        self.customer = kund.Customer(setup, self.display, env_extra={"RAVLON_LOG": "info", **extra_env})
        self.program = self.customer.proc
        if cores:
            subprocess.run(["taskset", "-a", "-p", "-c", cores, str(self.program.pid)], check=True,
                           stdout=subprocess.DEVNULL)
        self.window = self.customer.window
        time.sleep(2)  # the window drawn and the encoder probe over
        self.idle_mb = status_mb(self.program.pid, "VmRSS")
        self.customer.click(kund.CODE_FIELD)
        self.customer.type(code)
        self.customer.click(kund.CONNECT)
        is_answer = lambda i: i.get("typ") == "ConsentAnswer"  # noqa: E731
        end = time.monotonic() + 90
        while True:
            self.customer.click(kund.ALLOW)
            try:
                self.console.wait(is_answer, 1)
                break
            except AssertionError:
                if time.monotonic() > end:
                    raise
        # The stream is up once pictures arrive and the window is its strip.
        end = time.monotonic() + 60
        while self.pictures() == 0 or geometry(self.display, self.window)[2:] != STRIP:
            if time.monotonic() > end:
                raise SystemExit("ingen bild kom, eller fönstret blev aldrig remsan")
            time.sleep(0.2)
        self.strip_at = geometry(self.display, self.window)[:2]

    def pictures(self):
        """Pictures the console has received: decoded video pictures or tile frames."""
        self.console.count("videobild")  # takes in what has arrived
        return sum(1 for i in self.console.seen
                   if i.get("h") == "videobild" or i.get("kanal") == "ravlon.video")

    def lo_bytes(self):
        out = self.ns.run(["cat", "/sys/class/net/lo/statistics/tx_bytes"], capture_output=True, text=True)
        return int(out.stdout)

    def strip_on_screen(self, on):
        with xskarm.Skarm(self.display) as s:
            w = s.bredd
        x, y = self.strip_at if on else (w + 200, self.strip_at[1])
        xdotool(self.display, "windowmove", self.window, str(x), str(y))

    def counters(self):
        pid = self.program.pid
        return cpu_seconds(pid), self.lo_bytes(), self.pictures(), time.monotonic(), thread_seconds(pid)

    def turn(self, before):
        """What the program did since `before` (from counters())."""
        pid = self.program.pid
        c0, b0, p0, t0, th0 = before
        c1, b1, p1, t1, th1 = self.counters()
        if self.program.poll() is not None:
            raise SystemExit("programmet tog slut under mätningen")
        threads = {name: th1[name] - th0.get(name, 0.0) for name in th1}
        return {"cpu_s": c1 - c0, "byte": b1 - b0, "bilder": p1 - p0, "s": t1 - t0, "tradar_s": threads,
                "rss_mb": status_mb(pid, "VmRSS"), "hwm_mb": status_mb(pid, "VmHWM")}

    def close(self):
        if self.console and self.console.proc.poll() is None:
            try:
                self.console.proc.stdin.write("\n")
                self.console.proc.stdin.flush()
                time.sleep(1.5)
            except OSError:
                pass
        self.ns.__exit__(None, None, None)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(10)


def summary(turns):
    s = sum(t["s"] for t in turns)
    names = sorted({name for t in turns for name in t["tradar_s"]})
    threads = {name: round(100 * sum(t["tradar_s"].get(name, 0.0) for t in turns) / s, 1) for name in names}
    return {"cpu_pct": round(100 * sum(t["cpu_s"] for t in turns) / s, 1),
            "tradar_pct": {name: pct for name, pct in threads.items() if pct > 0},
            "kbit_s": round(sum(t["byte"] for t in turns) * 8 / 1000 / s, 1),
            "bilder_s": round(sum(t["bilder"] for t in turns) / s, 1),
            "rss_mb": round(turns[-1]["rss_mb"], 1), "hwm_mb": round(turns[-1]["hwm_mb"], 1)}


def run(builds, size, path, seconds, cores, smaps=None, extra_env=None, turns=2, perf=None):
    """One session per build, all running at once and measured over the same
    seconds, so that a comparison meets the same load on both sides."""
    with contextlib.ExitStack() as stack:
        sessions = []
        for i, build in enumerate(builds):
            tmp = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix=f"ravlon-forbrukning-{i}-")))
            sessions.append(Session(build, tmp, size, path, cores, extra_env))
            stack.callback(sessions[-1].close)
        time.sleep(3)  # the first whole picture out, the regulation at rest
        kinds = ["remsa", "utanfor", "skriver"] + (["rullar", "vaxlar"] if path == "h264" else [])
        got = [{k: [] for k in kinds} for _ in sessions]
        half = seconds / turns
        for turn in range(turns):
            for kind in kinds:
                drawers = []
                for session in sessions:
                    session.strip_on_screen(kind == "remsa")
                    if kind in ("skriver", "rullar", "vaxlar"):
                        drawers.append(Drawer(session.display, kind))
                time.sleep(1)  # the change of scene settles
                before = [session.counters() for session in sessions]
                time.sleep(half)
                for i, session in enumerate(sessions):
                    got[i][kind].append(session.turn(before[i]))
                    last = got[i][kind][-1]
                    busy = {k: round(v, 2) for k, v in last["tradar_s"].items() if v > 0}
                    note(size, path, ("bygg", "jamfor")[i] if len(builds) > 1 else "", kind, turn,
                         {**last, "tradar_s": busy})
                for drawer in drawers:
                    drawer.close()
                if drawers:
                    # Back to a still desktop for the next turn.
                    for session in sessions:
                        with xskarm.Skarm(session.display) as s:
                            s.fyll(0, 0, s.bredd, s.hojd, (0, 0, 0))
        if perf:
            # After the turns, so that the profiler's cost is in none of them.
            for session in sessions:
                session.strip_on_screen(True)
            time.sleep(1)
            for i, session in enumerate(sessions):
                name = f"{perf}-{size}-{path}" + (f"-{i}" if len(sessions) > 1 else "")
                subprocess.run(["perf", "record", "-q", "-F", "999", "-g", "-p", str(session.program.pid), "-o",
                                name, "--", "sleep", str(seconds / turns)], check=True)
        if smaps:
            for i, session in enumerate(sessions):
                name = f"{smaps}-{size}-{path}" + (f"-{i}" if len(sessions) > 1 else "")
                pathlib.Path(name).write_text(pathlib.Path(f"/proc/{session.program.pid}/smaps").read_text())
        return [{"fonster_mb": round(session.idle_mb, 1), **{k: summary(v) for k, v in g.items()}}
                for session, g in zip(sessions, got)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bygg", default=str(ROOT / "build"))
    p.add_argument("--storlekar", default="1280x720,1920x1080,3840x2160")
    p.add_argument("--vag", choices=["h264", "kakel", "bada"], default="bada")
    p.add_argument("--sekunder", type=float, default=10, help="per slag av mätning, delade på två varv")
    p.add_argument("--karnor", default=None, help="processorerna programmet får köra på, t.ex. 2,3")
    p.add_argument("--karta", default=None, help="spara programmets /proc/PID/smaps i FIL-storlek-väg vid slutet")
    p.add_argument("--jamfor-bygg", default=None,
                   help="ett andra bygge (t.ex. före ändringen) som körs samtidigt, sida vid sida")
    p.add_argument("--perf", default=None,
                   help="efter varven: perf record -g på programmet med remsan på skärmen, till FIL-storlek-väg")
    p.add_argument("--miljo", action="append", default=[], help="NAMN=VÄRDE i programmets miljö (kan upprepas)")
    a = p.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("nätverksnamnrymder kräver root")
    builds = [pathlib.Path(a.bygg).resolve()]
    if a.jamfor_bygg:
        builds.append(pathlib.Path(a.jamfor_bygg).resolve())
    paths = ["h264", "kakel"] if a.vag == "bada" else [a.vag]
    result = {}
    for size in a.storlekar.split(","):
        for path in paths:
            got = run(builds, size, path, a.sekunder, a.karnor, a.karta, dict(m.split("=", 1) for m in a.miljo),
                      perf=a.perf)
            if a.jamfor_bygg:
                result[f"{size}/{path}"] = {"bygg": got[0], "jamfor": got[1]}
            else:
                result[f"{size}/{path}"] = got[0]
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
