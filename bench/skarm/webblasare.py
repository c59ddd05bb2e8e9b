#!/usr/bin/python3
"""A browser presents its screen to the program, over a link with and without
loss (run by hand, as root; not a test, CI runs none of it).

    sudo scripts/install-deps --webblasare      # Debian's chromium, once
    sudo /usr/bin/python3 bench/skarm/webblasare.py [--bygg build] [--fall ren,3,10] [--varv 1]
                                                    [--takt svar|utan|<fmtp-parametrar>] [--duk rullar|stilla]

Headless Chromium (bench/skarm/webblasare.html) is the technician: its page
makes the peer connection, with a moving 1280 × 720 canvas as H.264 on the
video section, and nothing else. The technician's console code does the rest
from Python (tools/tekniker: its signalling, its side of the pairing over
Chromium's offer and DTLS fingerprint, its message codec), talking to the
page through the DevTools protocol; the four data channels' bytes cross
between them. The program is the session driver from the build folder.

Everything runs in a network namespace of the script's own: the signalling
server and the program on one side, the browser and the console code in a
second namespace joined to it by a veth pair, whose UDP loses at random
(nftables, where the packets arrive) as each case says:

  ren   no loss: 30 s of presenting
  3     5 s clean, 20 s of 3 % loss each way, 10 s clean
  10    5 s clean, 20 s of 10 % loss each way, 10 s clean
  20    5 s clean, 10 s of 20 % loss each way, 10 s clean
  smal  5 s clean, 20 s with the browser's UDP held to 1 Mbit/s, 10 s clean

Measured from the moment `Presentation` on goes out (the page's sender gets
the canvas right after): the first shown picture (the first `ViewDelay`, which
the program sends with it), each 60 shown pictures (the program's line
"teknikerns video visad"), the longest time without a `ViewDelay` in each
phase (sent at least every 500 ms while pictures are shown), the first one
after the loss ends, keyframe requests, and Chromium's own figures of its
sender twice a second (getStats: framesPerSecond, targetBitrate,
availableOutgoingBitrate, nackCount, pliCount, …). A session driver that
tells each picture the view gets (--vybilder) is given it, and then those
pictures are counted too: a second at a time from the start, a phase's rate,
its longest gap and its first picture.

--duk: what the canvas shows: "rullar" a scrolling document with a moving
window (the default), "stilla" one picture redrawn unchanged, so that the
sender still gets 30 pictures a second of a still screen.

The program's log (its stderr at debug level) of each run is kept in the
temp folder as ravlon-webblasare-<fall>-<duk>-<varv>.log, each line behind
its time in seconds from `Presentation` on; the result counts its lines
about starting, decoding and giving up pictures in each phase.

--takt: what the page's peer connection is handed of the answer's H.264 send
rates: "svar" as the program wrote them, "utan" with none (as before the
program named them), or other fmtp parameters in their place (to try values
without a build).

The result is one JSON object on stdout; progress goes to stderr.
"""
import argparse
import asyncio
import base64
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tools" / "tekniker"))

PY = "/usr/bin/python3"
SERVER = ROOT / "tools" / "signalserver" / "server.py"
PAGE = pathlib.Path(__file__).resolve().with_suffix(".html")
CHROMIUM = "/usr/bin/chromium"
# The program's log lines a run counts, by a short name: the decoder's start,
# its refusals and the collector's losses.
LOG_LINES = {
    "borjar_vid_nyckelbild": "avkodningen börjar vid en nyckelbild",
    "avkodarens_meddelanden": "meddelande från avkodaren",
    "gick_inte_att_avkoda": "gick inte att avkoda",
    "saknade_paket_gavs_upp": "teknikerns bild saknade paket och gavs upp",
    "gavs_upp_for_nyckelbild": "teknikerns bild gavs upp för en nyckelbild",
    "videopaket_kastas": "teknikerns videopaket kastas",
    "vantande_videopaket_kastas": "teknikerns väntande videopaket kastas",
    "videostrom_hoppade": "teknikerns videoström hoppade",
}
CASES = {
    "ren": [(30, 0)],
    "3": [(5, 0), (20, 3), (10, 0)],
    "10": [(5, 0), (20, 10), (10, 0)],
    "20": [(5, 0), (10, 20), (10, 0)],
    # A slow link: the browser's UDP held to 1 Mbit/s, what is over dropped.
    "smal": [(5, 0), (20, "1mbit"), (10, 0)],
}


def disturb(rig, what):
    """Loss (a percentage each way) or a rate held (the browser's UDP), both
    made where the packets arrive: a drop on the way out is an error the
    sending socket sees (EPERM), and Chromium does not take it as loss."""
    if isinstance(what, int):
        rule = f"numgen random mod 100 < {what} drop"
    else:
        rule = "limit rate over 125 kbytes/second drop"
    rig.ns.run(["nft", "-f", "-"], text=True,
               input=("table inet forlust {\n chain in { type filter hook input priority 0; "
                      f"ip saddr 10.200.1.2 meta l4proto udp {rule}; }}\n}}\n"))
    if isinstance(what, int):
        rig.far.run(["nft", "-f", "-"], text=True,
                    input=("table inet forlust {\n chain in { type filter hook input priority 0; "
                           f"iifname \"{rig.far.link}\" meta l4proto udp {rule}; }}\n}}\n"))


def undisturb(rig):
    for side in (rig.ns, rig.far):
        side.run(["nft", "delete", "table", "inet", "forlust"], check=False, stderr=subprocess.DEVNULL)


def note(*args):
    print(*args, file=sys.stderr, flush=True)


# ================================================================ the console side (in the far namespace)

class Devtools:
    """The DevTools protocol over the browser's WebSocket: calls, and the
    page's binding calls handed to `on_binding`."""

    def __init__(self, ws, on_binding):
        self.ws, self.on_binding = ws, on_binding
        self.next_id, self.pending, self.session = 0, {}, None
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for text in self.ws:
            msg = json.loads(text)
            if "id" in msg:
                fut = self.pending.pop(msg["id"], None)
                if fut and not fut.done():
                    fut.set_result(msg)
            elif msg.get("method") == "Runtime.bindingCalled":
                self.on_binding(json.loads(msg["params"]["payload"]))
            elif msg.get("method") == "Runtime.exceptionThrown":
                note("sidan:", msg["params"]["exceptionDetails"].get("exception", {}).get("description"))
            elif msg.get("method") == "Runtime.consoleAPICalled":
                note("sidan:", " ".join(str(a.get("value")) for a in msg["params"]["args"]))

    async def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps(msg))
        reply = await asyncio.wait_for(fut, 30)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    async def evaluate(self, expression):
        r = await self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                 "returnByValue": True})
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expression[:60]}: {r['exceptionDetails'].get('exception', {}).get('description')}")
        return r["result"].get("value")

    async def attach(self):
        targets = (await self.call("Target.getTargets", session=False))["targetInfos"]
        page = next(t for t in targets if t["type"] == "page" and t["url"].startswith("file:"))
        self.session = (await self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True},
                                        session=False))["sessionId"]
        await self.call("Runtime.enable")
        await self.call("Runtime.addBinding", {"name": "toPy"})
        for _ in range(300):  # the page may still be loading
            if await self.evaluate("typeof present === 'function'"):
                return
            await asyncio.sleep(0.1)
        raise RuntimeError("sidan laddades aldrig")


def start_chromium(profile, log):
    """Headless Chromium on the page; the DevTools address it prints."""
    argv = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", "--remote-debugging-port=0",
            # Host candidates with their addresses: the program resolves no mDNS names.
            "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
            "--allow-file-access-from-files", PAGE.as_uri()]
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        m = re.search(r"DevTools listening on (ws://\S+)", pathlib.Path(log).read_text(errors="replace"))
        if m:
            return proc, m.group(1)
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise SystemExit(f"chromium startade inte; se {log}")


def console_main(args):
    import types
    import websockets
    import tekniker
    from gi.repository import Gst
    Gst.init(None)
    emit, kodning, parning = tekniker.emit, tekniker.kodning, tekniker.parning

    class BrowserPeer:
        """tekniker.Peer's part that the console uses, made by the page."""
        presentation = None

        def __init__(self, console, devtools, gen):
            self.console, self.dt, self.gen = console, devtools, gen
            self.mids, self.ice = [], []

        def _later(self, expression):
            # In order: each call goes out on the one socket as made.
            asyncio.ensure_future(self.dt.evaluate(expression))

        def use_ice_servers(self, servers):
            self.ice = servers

        async def make_offer(self):
            sdp = await self.dt.evaluate(f"makeOffer({json.dumps(self.ice)})")
            self.mids = re.findall(r"^a=mid:(\S+)", sdp, re.M)
            return sdp

        async def set_answer(self, sdp):
            if args.takt != "svar":
                sdp = re.sub(r";?x-google-[a-z-]+=\d+", "", sdp)
                if args.takt != "utan":
                    sdp = re.sub(r"^(a=fmtp:(\d+) .*?)(\r?)$",
                                 lambda m: f"{m.group(1)};{args.takt}{m.group(3)}"
                                 if re.search(rf"^a=rtpmap:{m.group(2)} H264/", sdp, re.M | re.I) else m.group(0),
                                 sdp, flags=re.M)
            emit(h="svar-till-sidan", fmtp=re.findall(r"^a=fmtp:.*$", sdp, re.M))
            await self.dt.evaluate(f"setAnswer({json.dumps(sdp)})")

        def add_candidate(self, candidate, mid, mline):
            self._later(f"addCandidate({json.dumps(candidate)}, {json.dumps(mid)}, {json.dumps(mline)})")

        def send(self, label, data):
            self._later(f"send({json.dumps(label)}, {json.dumps(base64.b64encode(data).decode())})")

        def close(self):
            self._later("closePeer()")

    class Console(tekniker.Console):
        def new_peer(self):
            self.gen += 1
            return BrowserPeer(self, self.devtools, self.gen)

        async def make_offer(self):
            self.peer = self.ready_peer or self.new_peer()
            self.ready_peer = None
            self.peer.use_ice_servers(self.ice_servers)
            self.state, self.open, self.connected_told = "new", set(), False
            offer = await self.peer.make_offer()
            self.handshake = parning.SidaA(self.session, self.code_for_pairing())
            self.offer_sent = self.offer_tagged = offer
            self.offers_left -= 1
            await self.send_signal("offer", sdp=offer, pake=list(self.handshake.message))
            emit(h="erbjudande", nummer=self.gen)

        def from_page(self, what):
            kind, gen = what.pop("t"), self.gen
            if kind == "kandidat":
                item = ("kandidat", what["mline"], what["candidate"])
            elif kind == "tillstand":
                item = ("tillstand", what["state"])
            elif kind in ("oppen", "stangd"):
                item = (kind, what["label"])
            else:
                item = ("data", what["label"], base64.b64decode(what["b64"]))
            self.inbox.put_nowait(("pc", gen) + item)

        async def step(self, text):
            words = text.split()
            if words[0] != "presentera":
                return await super().step(text)
            on = words[1] == "1"
            self.peer.send("ravlon.control", kodning.control("Presentation", "1" if on else "0"))
            t = time.monotonic()
            await self.devtools.evaluate(f"present({json.dumps(on)})")
            emit(h="presentation", on=on, t=t, klar=time.monotonic())
            emit(h="steg", steg=text, ok=True)

        async def sample(self):
            while True:
                await asyncio.sleep(0.5)
                try:
                    s = await self.devtools.evaluate("stats()")
                except Exception as e:  # the page is going
                    note("stats:", e)
                    return
                emit(h="stats", t=time.monotonic(), **s)

    async def run():
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="webblasare-"))
        browser, url = start_chromium(tmp / "profil", tmp / "chromium.log")
        console = None
        try:
            ws = await websockets.connect(url, max_size=None, ping_interval=None)
            holder = {}
            devtools = Devtools(ws, lambda what: holder["c"].from_page(what))
            await devtools.attach()
            await devtools.evaluate(f"setStill({json.dumps(args.duk == 'stilla')})")
            # The page's own view of its codecs, for the record.
            emit(h="sida", h264=await devtools.evaluate(
                "RTCRtpSender.getCapabilities('video').codecs.filter(c => /h264/i.test(c.mimeType))"
                ".map(c => c.sdpFmtpLine)"))
            ns = types.SimpleNamespace(
                server=args.server, ca=args.ca, token="test-token", bind=[], kod_slut=None, fel=[],
                steg=args.steg, vanta_gast=60, vanta_anslutning=40, utan_video=False, utokningar=False,
                webblasar_rtcp=False, utan_rtx=False, prov=None, utan_anslutning=False)
            console = Console.__new__(Console)
            console.devtools = devtools
            Console.__init__(console, ns)
            holder["c"] = console
            sampler = None
            connected = console.pump

            async def pump_and_sample(until, seconds):
                nonlocal sampler
                if sampler is None and console.connected_told:
                    sampler = asyncio.ensure_future(console.sample())
                return await connected(until, seconds)

            console.pump = pump_and_sample
            await console.run()
            if sampler:
                sampler.cancel()
        finally:
            if console and console.ws:
                await console.ws.close()
            browser.terminate()
            try:
                browser.wait(10)
            except subprocess.TimeoutExpired:
                browser.kill()
            keep = pathlib.Path(tempfile.gettempdir()) / "ravlon-webblasare-chromium.log"
            shutil.copyfile(tmp / "chromium.log", keep)
            shutil.rmtree(tmp, ignore_errors=True)

    try:
        asyncio.run(run())
    except tekniker.Stopp as e:
        emit(h="fel", text=str(e))
        sys.exit(1)
    emit(h="slut")


# ================================================================ the rig (root namespace)

def end(procs):
    from latens import end as end_all
    end_all(procs)


def lines(pipe, json_lines):
    """The pipe's lines, each stamped with the monotonic clock when read (latens.py's)."""
    from latens import Stream
    return Stream(pipe, json_lines)


class Rig:
    def __init__(self, build, tmp):
        from netns import Namespace
        import testca
        import xvfb
        self.driver = build / "tests" / "drivers" / "session" / "ravlon-session-driver"
        if not self.driver.exists():
            raise SystemExit(f"{self.driver} finns inte: bygg ravlon-session-driver")
        if not pathlib.Path(CHROMIUM).exists():
            raise SystemExit("chromium saknas: kör scripts/install-deps --webblasare")
        self.tmp = tmp
        self.ca = testca.make(tmp / "ca")
        self.ns = Namespace(["10.200.0.1"]).__enter__()
        self.far = self.ns.linked("10.200.1.1", "10.200.1.2")
        server = self.ns.popen([PY, str(SERVER), "--cert", str(self.ca.server_cert), "--key", str(self.ca.server_key),
                                "--host", "10.200.0.1", "--port", "0"],
                               stdout=subprocess.PIPE, stderr=open(tmp / "server.err", "w"), text=True)
        self.url = f"wss://10.200.0.1:{json.loads(server.stdout.readline())['port']}/"
        started = xvfb.start()
        if not started:
            raise SystemExit("Xvfb startade inte")
        self.xvfb, self.display = started

    def close(self):
        self.ns.__exit__(None, None, None)
        end([self.xvfb])

    def console(self, takt, canvas, steps):
        argv = [PY, str(pathlib.Path(__file__).resolve()), "konsol", "--server", self.url,
                "--ca", str(self.ca.ca_cert), "--takt", takt, "--duk", canvas]
        for s in steps:
            argv += ["--steg", s]
        p = self.far.popen(argv, stdout=subprocess.PIPE, stderr=open(self.tmp / "konsol.err", "a"), text=True,
                           stdin=subprocess.PIPE)
        return p, lines(p.stdout, True)

    def session(self, code):
        # A driver that tells each picture the view gets (--vybilder) is measured by them.
        tells = b"--vybilder" in self.driver.read_bytes()
        p = self.ns.popen([str(self.driver), "--server", self.url, "--kod", code, "--logg", "debug",
                           *(["--vybilder", "ja"] if tells else [])],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.PIPE, text=True,
                          env={"SSL_CERT_FILE": str(self.ca.ca_cert), "DISPLAY": self.display,
                               "RAVLON_INGEN_FORHOJNING": "1"})
        return p, lines(p.stdout, True), lines(p.stderr, False)


def run_case(rig, case, takt, canvas, round_no):
    plan = CASES[case]
    tek, lines = rig.console(takt, canvas, ["vanta LockKeys 30", "skicka Introduce Anna Firma", "presentera 1",
                                    "vanta-rad 300", "presentera 0", "skicka EndSession Completed", "sov 1"])
    code = lines.wait(lambda i: i.get("h") == "kod", 60)[1]["kod"]
    guest, guest_lines, guest_log = rig.session(code)
    lossy = False
    try:
        t0 = lines.wait(lambda i: i.get("h") == "presentation", 90)[1]["t"]
        phases, at = [], t0
        for seconds, percent in plan:
            if percent:
                disturb(rig, percent)
                lossy = True
            elif lossy:
                undisturb(rig)
                lossy = False
            phases.append((at, at + seconds, percent))
            time.sleep(max(0.0, at + seconds - time.monotonic()))
            at += seconds
        if lossy:
            undisturb(rig)
            lossy = False
        tek.stdin.write("\n")
        tek.stdin.flush()
        lines.wait(lambda i: i.get("h") in ("slut", "fel"), 60)
        guest_lines.wait(lambda i: i.get("h") == "slut", 60)
    finally:
        if lossy:
            undisturb(rig)
        end([guest, tek])
    lines.drain()
    try:  # the rest of the log, to the end of the pipe
        guest_log.wait(lambda line: False, 10)
    except TimeoutError:
        pass
    guest_lines.drain()
    pictures = [i["t"] - t0 for _, i in guest_lines.seen if i.get("h") == "vybild" and i["t"] >= t0]
    kept = pathlib.Path(tempfile.gettempdir()) / f"ravlon-webblasare-{case}-{canvas}-{round_no}.log"
    kept.write_text("".join(f"{t - t0:9.3f} {line}\n" for t, line in guest_log.seen))
    result = figures(case, takt, t0, phases, lines.seen, guest_log.seen, pictures)
    result.update({"duk": canvas, "logg": str(kept)})
    return result


def log_counts(log, a, b):
    """The program's lines of LOG_LINES between a and b; a tallied line
    stands for its `antal`."""
    counts = dict.fromkeys(LOG_LINES, 0)
    for t, line in log:
        if not a <= t < b:
            continue
        for key, text in LOG_LINES.items():
            if text in line:
                m = re.search(r"\bantal=(\d+)", line)
                counts[key] += int(m.group(1)) if m else 1
    return counts


def figures(case, takt, t0, phases, console, log, pictures):
    msgs = [i for _, i in console if i.get("h") == "meddelande" and i.get("kanal") == "ravlon.control"]
    views = [i["t"] - t0 for i in msgs if i["typ"] == "ViewDelay" and i["t"] >= t0]
    delays = [i["value"] for i in msgs if i["typ"] == "ViewDelay" and i["t"] >= t0]
    asks = [i["t"] - t0 for i in msgs if i["typ"] == "RequestKeyframe" and i["t"] >= t0]
    stats = [dict(i, t=i["t"] - t0) for _, i in console if i.get("h") == "stats" and i["t"] >= t0]
    shown = []  # (s since t0, shown in all, skipped in all)
    for t, line in log:
        m = re.search(r"teknikerns video visad.*?visade[=:]\s*(\d+).*?hoppade[=:]\s*(\d+)", line)
        if m and t >= t0:
            shown.append((round(t - t0, 2), int(m.group(1)), int(m.group(2))))
    fmtp = next((i["fmtp"] for _, i in console if i.get("h") == "svar-till-sidan"), None)

    def stat_at(s, keys=("framesPerSecond", "targetBitrate", "availableOutgoingBitrate")):
        row = next((r for r in stats if r["t"] >= s), None)
        return {k: round(row[k]) if isinstance(row.get(k), float) else row.get(k) for k in keys} if row else None

    def counter(key, a, b):
        inside = [r for r in stats if a - t0 <= r["t"] <= b - t0 and key in r]
        return inside[-1][key] - inside[0][key] if len(inside) > 1 else None

    out_phases = []
    for a, b, percent in phases:
        ra, rb = a - t0, b - t0
        inside = [v for v in views if ra <= v <= rb]
        edges = [ra, *inside, rb]
        rate = [n for s, n, _ in shown]
        out_phases.append({
            "fran_s": round(ra, 1), "till_s": round(rb, 1), "forlust_procent": percent,
            "langsta_tid_utan_ViewDelay_s": round(max(y - x for x, y in zip(edges, edges[1:])), 2),
            "forsta_ViewDelay_efter_start_s": round(inside[0] - ra, 2) if inside else None,
            "visade_bilder_ungefar": (max([n for s, n, _ in shown if s <= rb], default=0)
                                      - max([n for s, n, _ in shown if s <= ra], default=0)) if rate else 0,
            "chromium_skickade_bilder_per_s": (round(counter("framesSent", a, b) / (b - a), 1)
                                               if counter("framesSent", a, b) is not None else None),
            "chromium_nack": counter("nackCount", a, b), "chromium_pli": counter("pliCount", a, b),
            "chromium_omsanda_paket": counter("retransmittedPacketsSent", a, b),
            "chromium_nyckelbilder": counter("keyFramesEncoded", a, b),
            "programmets_rader": log_counts(log, a, b),
            "nyckelbildsbegaran": len([x for x in asks if ra <= x <= rb]),
            "ViewDelay_median_ms": (statistics.median([d for v, d in zip(views, delays) if ra <= v <= rb])
                                    if inside else None),
        })
        if pictures:
            seen = [p for p in pictures if ra <= p <= rb]
            marks = [ra, *seen, rb]
            out_phases[-1].update({
                "vybilder_per_s": round(len(seen) / (rb - ra), 1),
                "langsta_lucka_mellan_vybilder_s": round(max(y - x for x, y in zip(marks, marks[1:])), 2),
                "forsta_vybild_efter_start_s": round(seen[0] - ra, 2) if seen else None,
            })
    rates = []
    prev_t, prev_n = (views[0], 0) if views else (None, None)
    for s, n, _ in shown:
        if prev_t is not None and s > prev_t:
            rates.append({"till_s": s, "bilder_per_s": round((n - prev_n) / (s - prev_t), 1)})
        prev_t, prev_n = s, n
    last = stats[-1] if stats else {}
    return {
        "fall": case, "takt": takt, "svarets_fmtp": fmtp,
        "forsta_bild_s": round(views[0], 2) if views else None,
        "bild_60_s": shown[0][0] if shown else None,
        "visade_per_60": rates,
        "forsta_vybild_s": round(pictures[0], 2) if pictures else None,
        "vybilder_sekund_for_sekund": [len([p for p in pictures if n <= p < n + 1]) for n in range(10)]
        if pictures else None,
        "chromium_vid_s": {str(s): stat_at(s) for s in (1, 2, 3, 5, 10, 20, 30)},
        "kodare": last.get("encoderImplementation"), "upplosning": [last.get("frameWidth"), last.get("frameHeight")],
        "begransning": last.get("qualityLimitationReason"),
        "faser": out_phases,
        # Once a second: s, pictures a second sent, target and estimate in kbit/s,
        # the loss the program reports (fraction), NACKs and PLIs so far, the picture's height,
        # keyframes encoded so far.
        "chromium_serie": [[round(r["t"], 1), r.get("framesPerSecond"), round(r.get("targetBitrate", 0) / 1000),
                            round(r.get("availableOutgoingBitrate", 0) / 1000), r.get("fractionLost"),
                            r.get("nackCount"), r.get("pliCount"), r.get("frameHeight"),
                            r.get("keyFramesEncoded")] for r in stats[1::2]],
    }


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "konsol":
        p = argparse.ArgumentParser()
        p.add_argument("roll")
        p.add_argument("--server", required=True)
        p.add_argument("--ca", required=True)
        p.add_argument("--takt", default="svar")
        p.add_argument("--duk", default="rullar")
        p.add_argument("--steg", action="append", default=[])
        return console_main(p.parse_args())
    p = argparse.ArgumentParser(description="En webbläsare presenterar för programmet, med och utan förlust")
    p.add_argument("--bygg", default=str(ROOT / "build"), help="byggmappen med ravlon-session-driver")
    p.add_argument("--fall", default="ren,3,10", help="kommaseparerade: " + ", ".join(CASES))
    p.add_argument("--varv", type=int, default=1, help="körningar av varje fall")
    p.add_argument("--takt", default="svar", help="svar | utan | fmtp-parametrar i svarets ställe")
    p.add_argument("--duk", default="rullar", choices=("rullar", "stilla"),
                   help="rullar: ett dokument rullar och ett fönster rör sig; stilla: en oförändrad bild")
    args = p.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("nätverksnamnrymder kräver root")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        rig = Rig(pathlib.Path(args.bygg), tmp)
        try:
            for n in range(args.varv):
                for case in args.fall.split(","):
                    note(f"fall {case}, varv {n + 1}")
                    try:
                        results.append(run_case(rig, case, args.takt, args.duk, n + 1))
                    except TimeoutError as e:
                        results.append({"fall": case, "takt": args.takt, "duk": args.duk, "fel": str(e)[:2000]})
                    note(json.dumps(results[-1], ensure_ascii=False))
        finally:
            rig.close()
            for name in ("konsol.err", "server.err"):
                if (tmp / name).exists():
                    shutil.copyfile(tmp / name, pathlib.Path(tempfile.gettempdir()) / f"ravlon-webblasare-{name}")
    print(json.dumps(results, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
