#!/usr/bin/python3
"""Glass-to-glass latency of the screen stream and the time to connect, on
loopback inside a private network namespace (run by hand, as root; not a test).

    sudo /usr/bin/python3 bench/skarm/latens.py [--bygg build] [--vag kakel|h264|bada]
                                                [--antal 100] [--anslutningar 10] [--rela]

It starts the signalling test server, Xvfb, the technician's console
(tools/tekniker) and the program's session driver from the build folder, as
the end-to-end tests do, and measures:

- latency: a typing-sized change (an 8×16 block in a new colour) is drawn on
  the Xvfb screen; the time until the console has decoded a picture that
  shows it (the console's pixel probe, --prov, stamped with the same
  monotonic clock). Median and 95th percentile over --antal changes, for
  tiles (the console offers no video section) and for H.264 (the console
  offers its video section; needs a guest and a console that carry the
  screen on the video track: the result says when the picture came as
  tiles instead). Changes come one at a time, each after the last was seen
  (typing, not a burst), within one connection's first 40 s;
- bytes per change: what the loopback carried per change beyond its idle
  rate (both directions, every protocol layer), and for tiles the tile
  frames' own message bytes;
- connecting: from the driver's start with the code to the console's four
  channels open, over --anslutningar sessions, with the median time of each
  step of the way from the console's lines; the last session's lines of both
  sides, stamped, are kept in /tmp for reading. With --jamfor-bygg (another
  build folder, say one from before a change) and/or --jamfor-konsol
  (another tekniker.py) the two are measured in turn, session by session,
  so that both meet the same load on a shared machine. With --forsta-start
  every other session starts the driver in a new, empty home folder (its own
  HOME and XDG_CACHE_HOME: a first start on a computer), measured in turn
  with the warm ones.

With --rela the whole run goes through a TURN relay: coturn (scripts/install-deps)
on the namespace's second address, handed out in the join's ICE servers,
and RAVLON_TVINGA_RELA=1 in the session driver.

The result is one JSON object on stdout; progress goes to stderr.
"""
import argparse
import json
import os
import pathlib
import queue
import statistics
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

PY = "/usr/bin/python3"
SERVER = ROOT / "tools" / "signalserver" / "server.py"
CONSOLE = ROOT / "tools" / "tekniker" / "tekniker.py"
PROBE = (200, 150)            # the pixel the console reports, inside the drawn block
BLOCK = (196, 142, 8, 16)     # x, y, w, h: about one character
COLOURS = [(230, 30, 30), (30, 200, 40), (40, 60, 230), (240, 220, 20), (220, 40, 220), (20, 210, 220)]


def note(*args):
    print(*args, file=sys.stderr, flush=True)


class Stream:
    """The lines of a pipe, each stamped with the monotonic clock when read."""

    def __init__(self, pipe, json_lines):
        self.items = queue.Queue()
        self.seen = []
        self.json = json_lines
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for raw in pipe:
            t = time.monotonic()
            raw = raw.rstrip("\n")
            if self.json:
                try:
                    raw = json.loads(raw)
                except ValueError:
                    raw = {"h": "text", "text": raw}
            self.items.put((t, raw))
        self.items.put(None)

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"väntade förgäves; sista raderna {self.seen[-5:]}")
            try:
                item = self.items.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise TimeoutError(f"processen tog slut; sista raderna {self.seen[-5:]}")
            self.seen.append(item)
            if pred(item[1]):
                return item

    def drain(self):
        while True:
            try:
                item = self.items.get_nowait()
            except queue.Empty:
                return
            if item is None:
                self.items.put(None)
                return
            self.seen.append(item)


def start_xvfb():
    server = xvfb.start()
    if not server:
        raise RuntimeError("Xvfb startade inte")
    return server


def start_relay(ns, tmp):
    """coturn on the namespace's second address only (ended with the namespace);
    returns the ICE servers that hand it out."""
    ip, port, user, password = "10.200.0.2", 3478, "ravlon", "rela-hemlis"
    ns.popen(["turnserver", "-n", "--listening-ip", ip, "--relay-ip", ip, "--listening-port", str(port),
              "--min-port", "50000", "--max-port", "50100", "--lt-cred-mech", "--user", f"{user}:{password}",
              "--realm", "ravlon.test", "--fingerprint", "--no-tls", "--no-dtls", "--no-cli",
              "--userdb", str(tmp / "turndb"), "--pidfile", str(tmp / "turnserver.pid"),
              "--log-file", str(tmp / "turnserver.log"), "--simple-log", "--no-stdout-log"],
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while f"{ip}:{port}" not in ns.run(["ss", "-Hlnu"], capture_output=True, text=True).stdout:
        if time.monotonic() > deadline:
            raise SystemExit("turnserver lyssnar inte")
        time.sleep(0.2)
    return [{"urls": [f"turn:{ip}:{port}"], "username": user, "credential": password}]


class Rig:
    """One namespace with the server, one Xvfb and one session at a time."""

    def __init__(self, build, tmp, relay=False):
        self.build = build
        self.relay = relay
        self.driver = build / "tests" / "drivers" / "session" / "ravlon-session-driver"
        if not self.driver.exists():
            raise SystemExit(f"{self.driver} finns inte: bygg ravlon-session-driver")
        self.tmp = tmp
        self.ca = testca.make(tmp / "ca")
        self.ns = Namespace(["10.200.0.1", "10.200.0.2"]).__enter__()
        ice = ["--ice-servers", json.dumps(start_relay(self.ns, tmp))] if relay else []
        server = self.ns.popen([PY, str(SERVER), "--cert", str(self.ca.server_cert), "--key", str(self.ca.server_key),
                                "--host", "10.200.0.1", "--port", "0", *ice],
                               stdout=subprocess.PIPE, stderr=open(tmp / "server.err", "w"), text=True)
        self.url = f"wss://10.200.0.1:{json.loads(server.stdout.readline())['port']}/"
        self.xvfb, self.display = start_xvfb()

    def close(self):
        self.ns.__exit__(None, None, None)
        self.xvfb.terminate()
        self.xvfb.wait(10)

    def console(self, *args, script=CONSOLE):
        p = self.ns.popen([PY, str(script), "--server", self.url, "--ca", str(self.ca.ca_cert),
                           "--bind", "10.200.0.1", *args],
                          stdout=subprocess.PIPE, stderr=open(self.tmp / "tekniker.err", "a"), text=True,
                          stdin=subprocess.PIPE)
        return p, Stream(p.stdout, True)

    def session(self, code, driver=None, home=None):
        """The session driver with the code; `home`: a home folder of its own
        (a first start there: no caches of any kind), else the user's."""
        own = {"HOME": str(home), "XDG_CACHE_HOME": str(home / ".cache")} if home else {}
        p = self.ns.popen([str(driver or self.driver), "--server", self.url, "--kod", code, "--logg", "debug"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.PIPE, text=True,
                          env={"SSL_CERT_FILE": str(self.ca.ca_cert), "DISPLAY": self.display,
                               "RAVLON_INGEN_FORHOJNING": "1", **({"RAVLON_TVINGA_RELA": "1"} if self.relay else {}),
                               **own})
        return p, Stream(p.stdout, True), Stream(p.stderr, False)

    def lo_bytes(self):
        out = self.ns.run(["cat", "/sys/class/net/lo/statistics/tx_bytes"], capture_output=True, text=True)
        return int(out.stdout)


def end(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def percentiles(values):
    s = sorted(values)
    return {"median_ms": round(statistics.median(s) * 1000, 1),
            "p95_ms": round(s[min(len(s) - 1, int(0.95 * len(s)))] * 1000, 1),
            "min_ms": round(s[0] * 1000, 1), "max_ms": round(s[-1] * 1000, 1), "antal": len(s)}


# ---------------------------------------------------------------- latency

def close_to(rgb, colour, tolerance=60):
    return sum(abs(a - b) for a, b in zip(rgb, colour)) <= tolerance


def latency(rig, path, count):
    screen = xskarm.Skarm(rig.display)
    screen.lagg(0, 0, screen.bredd, screen.hojd, xskarm.monster(screen.bredd, screen.hojd))
    screen.pekare(1000, 700)
    # H.264 as a browser takes it: with the header extensions, so that the
    # playout delay of 0 is negotiated.
    extra = ["--utan-video"] if path == "kakel" else ["--utokningar"]
    tek, tek_lines = rig.console(*extra, "--prov", f"{PROBE[0]},{PROBE[1]}",
                                 "--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                                 "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                                 "--steg", "vanta-rad 3600",
                                 "--steg", "skicka EndSession Completed", "--steg", "sov 1")
    code = tek_lines.wait(lambda i: i.get("h") == "kod", 30)[1]["kod"]
    guest, guest_lines, guest_log = rig.session(code)
    try:
        guest_lines.wait(lambda i: i.get("h") == "fraga", 60)
        guest.stdin.write("ja View\n")
        guest.stdin.flush()
        tek_lines.wait(lambda i: i.get("h") == "prov", 60)
        time.sleep(2)  # the first whole picture in, the regulation at rest
        # The run must end within the session's 45 s bound on signalling silence
        # (the program takes a longer silence for a broken connection and rejoins).
        deadline = time.monotonic() + 38
        tek_lines.drain()
        sources = {i.get("kalla") for _, i in tek_lines.seen if i.get("h") == "prov"}

        # The idle rate of the loopback, to take off each change's bytes.
        b0, t0 = rig.lo_bytes(), time.monotonic()
        time.sleep(3)
        idle_rate = (rig.lo_bytes() - b0) / (time.monotonic() - t0)

        delays, wire, tile_bytes, missed = [], [], [], 0
        for n in range(count):
            if time.monotonic() > deadline:
                note(f"{path}: tiden för en förbindelse tog slut efter {n} ändringar")
                break
            colour = COLOURS[n % len(COLOURS)]
            tek_lines.drain()
            before = len(tek_lines.seen)
            b0 = rig.lo_bytes()
            screen.fyll(*BLOCK, colour)
            drawn = time.monotonic()
            try:
                t, item = tek_lines.wait(lambda i: i.get("h") == "prov" and close_to(i["rgb"], colour), 5)
            except TimeoutError:
                missed += 1
                last = [i["rgb"] for _, i in tek_lines.seen if i.get("h") == "prov"][-1:]
                note(f"{path}: ändring {n + 1} i {colour} syntes inte; sista provet {last}")
                continue
            delays.append(item["t"] - drawn)
            time.sleep(0.1)  # the rest of the change's traffic (acks, reports)
            tek_lines.drain()
            spent = time.monotonic() - drawn
            wire.append(rig.lo_bytes() - b0 - idle_rate * spent)
            tile_bytes.append(sum(i.get("byte", 0) for _, i in tek_lines.seen[before:]
                                  if i.get("h") == "meddelande" and i.get("typ") == "TileFrame"))
            if (n + 1) % 25 == 0:
                note(f"{path}: {n + 1} ändringar, median {statistics.median(delays) * 1000:.1f} ms")
        sources |= {i.get("kalla") for _, i in tek_lines.seen if i.get("h") == "prov"}
        tek.stdin.write("\n")
        tek.stdin.flush()
        out = {"vag": path, "bildkallor": sorted(s for s in sources if s), "missade": missed,
               "tomgang_byte_per_s": round(idle_rate), **percentiles(delays),
               "tradbyte_per_andring_median": round(statistics.median(wire)),
               "tradbyte_per_andring_p95": round(sorted(wire)[int(0.95 * (len(wire) - 1))])}
        if path == "kakel":
            out["kakelbyte_per_andring_median"] = round(statistics.median(tile_bytes))
        return out
    finally:
        end([guest, tek])
        screen.close()


# ---------------------------------------------------------------- connecting

def connecting(rig, sessions, variant):
    """`sessions` connections of one variant (its driver and its console),
    each timed from the driver's start to the console's four channels open;
    the median time of each step of the way is taken from the console's lines."""
    name, driver, console, first_start = variant
    totals, steps = [], {}
    for n in range(sessions):
        tek, tek_lines = rig.console("--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                                     "--steg", "skicka EndSession Completed", "--steg", "sov 1", script=console)
        code = tek_lines.wait(lambda i: i.get("h") == "kod", 30)[1]["kod"]
        home = pathlib.Path(tempfile.mkdtemp(prefix="hem-", dir=rig.tmp)) if first_start else None
        guest, guest_lines, guest_log = rig.session(code, driver=driver, home=home)
        start = time.monotonic()
        try:
            tek_lines.wait(lambda i: i.get("h") == "ansluten", 60)
            totals.append(tek_lines.seen[-1][0] - start)
            tek_lines.wait(lambda i: i.get("h") == "steg" and i.get("steg", "").startswith("sov"), 30)
            guest.wait(30)
            guest_log.drain()
            marks = {"gast_med": next((t for t, i in tek_lines.seen if i.get("h") == "gast"), None),
                     "erbjudande_ut": next((t for t, i in tek_lines.seen if i.get("h") == "erbjudande"), None),
                     "svar_in": next((t for t, i in tek_lines.seen if i.get("h") == "svar"), None),
                     "ansluten": next((t for t, i in tek_lines.seen if i.get("h") == "ansluten"), None)}
            for mark, t in marks.items():
                if t is not None:
                    steps.setdefault(mark, []).append(t - start)
            if n == sessions - 1:  # the last one's lines, to read by hand
                (rig.tmp / f"anslutningen-{name}.txt").write_text(
                    f"start {start:.4f} (monotona klockan)\n" + "\n".join(f"{t - start:8.3f} {line}" for t, line in guest_log.seen) + "\n"
                    + "\n".join(f"{t - start:8.3f} {json.dumps(i, ensure_ascii=False)[:200]}"
                                for t, i in tek_lines.seen))
        finally:
            end([guest, tek])
        note(f"{name} anslutning {n + 1}: {totals[-1] * 1000:.0f} ms")
    return {"_totals": totals, "_steps": steps}


def merge(runs):
    """One result from single-session results: totals and step medians over all."""
    totals = [r["_totals"][0] for r in runs]
    steps = {}
    for r in runs:
        for k, v in r["_steps"].items():
            steps.setdefault(k, []).extend(v)
    return {"kod_till_fyra_kanaler": percentiles(totals),
            "steg_median_ms": {k: round(statistics.median(v) * 1000, 1) for k, v in steps.items()}}


def main():
    p = argparse.ArgumentParser(description="Skärmströmmens fördröjning och anslutningstiden")
    p.add_argument("--bygg", default=str(ROOT / "build"), help="byggmappen med ravlon-session-driver")
    p.add_argument("--vag", choices=["kakel", "h264", "bada"], default="bada")
    p.add_argument("--antal", type=int, default=100, help="ändringar per väg (minst 100 för ett mått)")
    p.add_argument("--anslutningar", type=int, default=10)
    p.add_argument("--jamfor-bygg", default=None,
                   help="en annan byggmapp (t.ex. före en ändring): anslutningarna mäts omväxlande med båda")
    p.add_argument("--jamfor-konsol", default=None, help="en annan tekniker.py för jämförelsen")
    p.add_argument("--forsta-start", action="store_true",
                   help="mät också, omväxlande, anslutningar där programmet startar i en ny hemmapp")
    p.add_argument("--rela", action="store_true",
                   help="genom en TURN-server (coturn) i namnrymden, med reläet tvingat i programmet")
    args = p.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("nätverksnamnrymder kräver root")
    result = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        rig = Rig(pathlib.Path(args.bygg), tmp, relay=args.rela)
        try:
            if args.anslutningar:
                variants = [("denna", rig.driver, CONSOLE, False)]
                if args.forsta_start:
                    variants.append(("forsta_start", rig.driver, CONSOLE, True))
                if args.jamfor_bygg or args.jamfor_konsol:
                    other = pathlib.Path(args.jamfor_bygg or args.bygg)
                    variants.append(("jamforelse", other / "tests" / "drivers" / "session" / "ravlon-session-driver",
                                     pathlib.Path(args.jamfor_konsol or CONSOLE), False))
                # One session of each in turn, so that both meet the same load.
                runs = {v[0]: [] for v in variants}
                for _ in range(args.anslutningar):
                    for v in variants:
                        runs[v[0]].append(connecting(rig, 1, v))
                result["anslutning"] = {name: merge(r) for name, r in runs.items()}
            for path in (["kakel", "h264"] if args.vag == "bada" else [args.vag]):
                if args.antal:
                    result[path] = latency(rig, path, args.antal)
                    if path == "h264" and "video" not in result[path]["bildkallor"]:
                        result[path]["anm"] = "ingen bild kom över videospåret: gästen eller konsolen saknar den vägen"
            for log in sorted(tmp.glob("anslutningen-*.txt")):
                keep = pathlib.Path(tempfile.gettempdir()) / f"ravlon-latens-{log.name}"
                keep.write_text(log.read_text())
                result.setdefault("anslutningsloggar", []).append(str(keep))
        finally:
            rig.close()
    print(json.dumps(result, ensure_ascii=False, indent=2))


if __name__ == "__main__":
    main()
