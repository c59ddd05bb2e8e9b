#!/usr/bin/python3
"""CPU time per 1080p picture for screen capture plus H.264 encoding: ours
against GStreamer's `ximagesrc ! videoconvert ! openh264enc`, the same OpenH264
library at the same size, frame rate, bitrate and encoder settings, both
watching the same virtual X server that ravlon_bench_screen_drawer keeps
changing (a typing-sized change every 1/60 s).

The GStreamer grabber is run twice: taking the whole screen every picture
(use-damage=false, what a plain grabber does) and with its damage tracking.
Each side is its own process pinned to the same processor; only pictures after
the first second count, and only the measured process's CPU time (the X
server's drawing is nobody's here).

usage: h264_vs_gstreamer.py BUILD_DIR [--cpu N] [--pictures 300] [--rounds 3]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import xvfb  # noqa: E402

SIZE = "1920x1080x24"
KBPS = 4000
FPS = 30
WARMUP = FPS  # the first second: the keyframe and the rate control settling


def start_xvfb():
    server = xvfb.start(SIZE, ("-noreset",))
    if not server:
        sys.exit("Xvfb did not start")
    return server


def pinned(cpu, argv):
    return (["taskset", "-c", str(cpu)] if cpu is not None else []) + argv


def run_ours(build, display, cpu, pictures):
    exe = os.path.join(build, "bench", "capture", "ravlon_bench_capture_h264")
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        out = subprocess.run(
            pinned(cpu, [exe, "--benchmark_filter=BM_CaptureAndEncode1080pAt30", "--benchmark_out=" + result.name,
                         "--benchmark_out_format=json"]),
            env={**os.environ, "RAVLON_BENCH_DISPLAY": display, "RAVLON_BENCH_PICTURES": str(pictures)},
            capture_output=True, text=True, check=True)
        runs = [b for b in json.load(result)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or runs[0].get("error_occurred"):
        sys.exit("our benchmark did not run: " + out.stdout + out.stderr)
    r = runs[0]
    return {"cpu_ms": r["cpu_time"], "bytes": r["bytes_per_picture"], "pictures": r["iterations"]}


def run_gstreamer(display, cpu, pictures, damage):
    out = subprocess.run(
        pinned(cpu, [sys.executable, os.path.abspath(__file__), "--gst-child", display, "--pictures", str(pictures),
                     "--damage", "1" if damage else "0"]),
        capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def gstreamer_child(display, pictures, damage):
    """Runs the pipeline in this process and prints its CPU per picture."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import GLib, Gst

    Gst.init(None)
    total = WARMUP + pictures
    pipeline = Gst.parse_launch(
        f"ximagesrc display-name={display} show-pointer=false use-damage={'true' if damage else 'false'} "
        f"num-buffers={total} ! video/x-raw,framerate={FPS}/1 ! videoconvert ! video/x-raw,format=I420 ! "
        # Our encoder's settings: screen content, low complexity (speed first),
        # constant bitrate, a keyframe a minute, no skipped pictures, one
        # thread, one slice, high profile.
        f"openh264enc name=enc usage-type=screen complexity=low rate-control=bitrate bitrate={KBPS * 1000} "
        f"gop-size={FPS * 60} enable-frame-skip=false multi-thread=1 slice-mode=n-slices num-slices=1 ! "
        "video/x-h264,profile=high ! fakesink sync=false")
    seen = {"n": 0, "bytes": 0, "start": None, "end": None}

    def cpu_seconds():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    def on_buffer(_pad, info):
        seen["n"] += 1
        if seen["n"] == WARMUP:
            seen["start"] = cpu_seconds()
        elif seen["n"] > WARMUP:
            seen["bytes"] += info.get_buffer().get_size()
            if seen["n"] == total:
                seen["end"] = cpu_seconds()
        return Gst.PadProbeReturn.OK

    pipeline.get_by_name("enc").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_buffer)
    loop = GLib.MainLoop()
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    failure = []

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.EOS:
            loop.quit()
        elif msg.type == Gst.MessageType.ERROR:
            failure.append(str(msg.parse_error()))
            loop.quit()

    bus.connect("message", on_message)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    if failure or seen["end"] is None:
        sys.exit(f"GStreamer pipeline failed: {failure} after {seen['n']} pictures")
    counted = total - WARMUP
    print(json.dumps({"cpu_ms": (seen["end"] - seen["start"]) * 1000 / counted, "bytes": seen["bytes"] / counted,
                      "pictures": counted}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?")
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--pictures", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--gst-child")
    ap.add_argument("--damage", default="0")
    a = ap.parse_args()
    if a.gst_child:
        gstreamer_child(a.gst_child, a.pictures, a.damage == "1")
        return
    if not a.build:
        ap.error("BUILD_DIR is needed")
    server, display = start_xvfb()
    drawer = None
    try:
        drawer = subprocess.Popen([os.path.join(a.build, "bench", "capture", "ravlon_bench_screen_drawer"), display],
                                  stdout=subprocess.PIPE, text=True)
        if drawer.stdout.readline().strip() != "ready":
            sys.exit("the drawer did not start")
        sides = {"ours": [], "gstreamer, whole screen each picture": [], "gstreamer, damage tracking": []}
        for _ in range(a.rounds):  # interleaved, so that a change in load hits every side alike
            sides["ours"].append(run_ours(a.build, display, a.cpu, a.pictures))
            sides["gstreamer, whole screen each picture"].append(run_gstreamer(display, a.cpu, a.pictures, False))
            sides["gstreamer, damage tracking"].append(run_gstreamer(display, a.cpu, a.pictures, True))
        ours = statistics.median(r["cpu_ms"] for r in sides["ours"])
        print(f"1920x1080, {FPS} fps, {KBPS} kbit/s, {a.pictures} pictures a run, {a.rounds} rounds, "
              f"cpu {a.cpu if a.cpu is not None else 'any'}, load {os.getloadavg()[0]:.1f}")
        print(f"{'side':40} {'CPU ms/picture (median)':>24} {'runs':>24} {'bytes/picture':>14} {'ours ÷ side':>12}")
        for name, runs in sides.items():
            med = statistics.median(r["cpu_ms"] for r in runs)
            each = " ".join(f"{r['cpu_ms']:.2f}" for r in runs)
            size = statistics.median(r["bytes"] for r in runs)
            print(f"{name:40} {med:24.2f} {each:>24} {size:14.0f} {ours / med:12.2f}")
    finally:
        if drawer is not None:
            drawer.terminate()
            drawer.wait()
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
