"""The connection loop end to end, inside a private network namespace: once the
program's connection is up (the test driver: join, peer::connect, then the
exit byte of the loop that connect started), the technician's console goes
away, restarts, leaves or dies, the program leaves, and late candidates
arrive. The exit byte tells the session why the connection ended:
0 away, 1 restarting, 2 left (either side), 3 lost."""
import json
import time

import pytest

from test_webrtc import Setup, pytestmark  # noqa: F401  (the same skips)
from netns import Namespace
from conftest import wait_for
from serverlog import Record


@pytest.fixture
def setup(tmp_path, test_ca):
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        yield Setup(ns, tmp_path, test_ca)


def connected(setup, *steps, guest_args=(), commands=False, console_args=(), ns=None, bind="10.200.0.1"):
    """A console running `steps` once connected, and the driver joined to it."""
    argv = [*console_args]
    for s in steps:
        argv += ["--steg", s]
    tek = setup.console(*argv, ns=ns, bind=bind)
    guest = setup.guest(tek.kind("kod")["kod"], *guest_args, commands=commands)
    assert guest.kind("ansluten", 40)
    return tek, guest


def record(setup):
    """The server's recorded events of the guest's connection, in order, once
    the server has seen it end (a connection that never ends is left to the
    test's timeout)."""
    while True:
        events = Record(setup.tmp / "server.jsonl").events()
        guest_conn = next(e["conn"] for e in events
                          if e.get("event") == "text" and json.loads(e["data"]).get("type") == "join_session")
        mine = [e for e in events if e.get("conn") == guest_conn]
        if mine[-1]["event"] == "closed":
            return mine
        time.sleep(0.2)


@pytest.mark.parametrize("steps, byte, client_back, line", [
    (["lamna"], 2, False, "DEBUG ravlon_transport::peer: motparten lämnade signaleringen"),
    (["borta"], 0, True, None),
    (["forvanta ja", "borta"], 1, True, None),
], ids=["left", "away", "restarting"])
def test_how_the_technician_goes(setup, steps, byte, client_back, line):
    tek, guest = connected(setup, "sov 1", *steps, "sov 8", guest_args=["--vanta", "30"])
    exit = guest.kind("utgang", 20)
    assert exit["byte"] == byte and "stangd" not in exit
    if client_back:
        # the same signalling connection, still open, for the wait for the technician
        assert guest.kind("klient", 10) == {"h": "klient", "tillbaka": True, "oppen": True}
    if line:
        assert line in guest.stderr()
    assert "signaleringen stängdes" not in guest.stderr()


def test_the_program_leaves(setup):
    setup.server("--record", str(setup.tmp / "server.jsonl"))
    tek, guest = connected(setup, "vanta-server peer_left 30", "sov 2", guest_args=["--vanta", "40"],
                           commands=True)
    guest.proc.stdin.write("forvanta ja\n")
    guest.proc.stdin.flush()
    assert guest.kind("forvantar", 10)["ok"] is True
    time.sleep(1)
    guest.proc.stdin.write("lamna\n")
    guest.proc.stdin.flush()
    assert guest.kind("lamnade", 10) == {"h": "lamnade", "koad": True, "klar": True}
    # the byte was sent before the completion fired
    assert guest.kind("utgang", 5) == {"h": "utgang", "byte": 2, "fore_klar": True}
    assert tek.wait(lambda i: i.get("h") == "server" and i.get("type") == "peer_left", 20)["reason"] == "left"

    events = record(setup)
    texts = [json.loads(e["data"]) for e in events if e["event"] == "text"]
    assert {"type": "expect_return", "expect": True} in texts
    assert texts[-1] == {"type": "leave"}  # nothing after leave
    # leave, then a close frame without a status code (1005), then the end
    assert events[-2]["event"] == "text" and json.loads(events[-2]["data"]) == {"type": "leave"}
    assert events[-1]["event"] == "closed" and events[-1]["code"] == 1005


def test_late_candidates(setup):
    """The console holds its candidates back until the connection is up (ICE
    finds it through its checks); the loop adds them when they come. One
    naming a media section that does not exist fails with the loop's line."""
    tek, guest = connected(setup, "sov 1", "sena-kandidater",
                           "kandidat 5 candidate:9 1 UDP 2015363583 10.200.0.1 40000 typ host", "vanta-rad 60",
                           "skicka Ping 3 4", "vanta Pong 20", "skicka EndSession Completed", "sov 1",
                           console_args=["--fel", "sena-kandidater"])
    held = tek.kind("sena-kandidater", 20)["antal"]
    assert held >= 1
    # The candidates travel by signalling and the end by the data channel: the
    # session ends only once the loop has had them all.
    taken = "DEBUG ravlon_transport::peer: motpartens ICE-kandidat candidate=candidate:"
    log = setup.tmp / "driver.err"
    wait_for("the late candidates at the loop", lambda: log.read_text(errors="replace").count(taken) >= held + 1, 60)
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()
    assert guest.kind("slut", 30)["orsak"] == "EndSession"
    log = guest.stderr()
    # none came during the set-up, so every one of these is the loop's
    received = log.count(taken)
    assert received == held + 1
    failed = [ln for ln in log.splitlines() if "sen ICE-kandidat kunde inte läggas till" in ln]
    assert failed == ["DEBUG ravlon_transport::peer: sen ICE-kandidat kunde inte läggas till "
                      "err=mediesektion 5 finns inte"]
    assert tek.wait(lambda i: i.get("typ") == "Pong", 5)


def test_the_path_is_logged(setup):
    tek, guest = connected(setup, "sov 6", "skicka EndSession Completed", "sov 1")
    assert guest.kind("slut", 30)["orsak"] == "EndSession"
    lines = [ln for ln in guest.stderr().splitlines() if "förbindelsens väg" in ln]
    assert len(lines) == 1, lines
    line = lines[0]
    assert line.startswith("INFO ravlon_transport::natvag: förbindelsens väg lokal=host motpart=")
    assert line.split("motpart=")[1].split()[0] in ("host", "prflx")
    assert " protokoll=udp rela=false" in line
    assert "rtt_ms" not in line  # no video is sent here, so no RTCP round trip


def test_the_console_dies(setup):
    """The console's process is killed after its network vanished, so the
    server never hears it go; only ICE's keep-alive checks notice, and the
    loop ends with 3 (lost). It takes about a minute."""
    far = setup.ns.linked("10.200.1.1", "10.200.1.2")
    # The server pings the program, as a real one keeps an idle connection
    # alive; without a frame for 45 s the loop would end on its own. Its own
    # keep-alive stays off: it would find the dead console and tell the
    # program before ICE does.
    setup.server("--after-join", "pings:10", "--ping-interval", "0")
    tek, guest = connected(setup, "sov 300", guest_args=["--vanta", "200"], ns=far, bind="10.200.1.2")
    assert tek.kind("ansluten", 20)
    time.sleep(2)
    far.cut()
    tek.proc.kill()
    started = time.monotonic()
    exit = guest.kind("utgang", 150)
    print(f"the program noticed the dead console after {time.monotonic() - started:.1f} s")
    assert exit["byte"] == 3 and "stangd" not in exit
    # The picture of the drop is taken by a task of its own after the exit:
    # waited for while the driver runs (it waits on, see --vanta).
    diagnosis = "INFO ravlon_transport::natvag: förbindelsen tappade, så såg den ut tillstand=Failed"
    while diagnosis not in guest.stderr() and guest.proc.poll() is None:
        time.sleep(0.2)
    log = guest.stderr()
    assert "DEBUG ravlon_transport::peer: förbindelsen gick ner state=Failed" in log
    assert diagnosis in log
    assert "INFO ravlon_transport::natvag: egen kandidat" in log
