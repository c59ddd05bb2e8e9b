"""The WebRTC connection end to end, inside a private network namespace: the
signalling test server, the technician's console (tools/tekniker) and the
program's connection code (the test driver: join and peer::connect).

Every test makes its own namespace with 10.200.0.1 and 10.200.0.2 on its
loopback; the server listens on .1, the console binds ICE to .1, the program
binds to what its adapter choice gives (both addresses)."""
import json
import os
import queue
import subprocess
import threading
import time

import pytest

from conftest import BUILD, TOOLS, wait_for
from netns import Namespace

DRIVER = BUILD / "tests" / "drivers" / "webrtc" / "ravlon-webrtc-driver"
SERVER = TOOLS / "signalserver" / "server.py"
CONSOLE = TOOLS / "tekniker" / "tekniker.py"
PY = "/usr/bin/python3"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root"),
    pytest.mark.skipif(not DRIVER.exists(), reason=f"{DRIVER} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]


class Lines:
    """A process whose stdout is JSON lines, read on a thread."""

    def __init__(self, proc, name, stderr_path=None):
        self.proc = proc
        self.name = name
        self.stderr_path = stderr_path
        self.items = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            raw = raw.strip()
            if not raw:
                continue
            try:
                self.items.put(json.loads(raw))
            except ValueError:
                self.items.put({"h": "text", "text": raw})
        self.items.put(None)

    def wait(self, pred, timeout):
        """The first line (seen before or arriving now) that `pred` accepts."""
        for item in self.seen:
            if pred(item):
                return item
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: waited in vain; saw {self.seen}\n{self.stderr()}")
            try:
                item = self.items.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise AssertionError(f"{self.name} ended; saw {self.seen}\n{self.stderr()}")
            self.seen.append(item)
            if pred(item):
                return item

    def count(self, h):
        """How many lines of kind `h` arrived so far."""
        while True:
            try:
                item = self.items.get_nowait()
            except queue.Empty:
                break
            if item is None:
                self.items.put(None)
                break
            self.seen.append(item)
        return len([i for i in self.seen if i.get("h") == h])

    def kind(self, h, timeout=30):
        return self.wait(lambda i: i.get("h") == h, timeout)

    def stderr(self):
        if self.stderr_path and self.stderr_path.exists():
            return self.stderr_path.read_text(errors="replace")[-6000:]
        return ""


class Setup:
    def __init__(self, ns, tmp_path, ca):
        self.ns = ns
        self.tmp = tmp_path
        self.ca = ca
        self.url = None

    def server(self, *extra):
        err = open(self.tmp / "server.err", "w")
        ca = self.ca
        server = self.ns.popen([PY, str(SERVER), "--cert", str(ca.server_cert), "--key", str(ca.server_key),
                                "--host", "10.200.0.1", "--port", "0", *extra],
                               stdout=subprocess.PIPE, stderr=err, text=True)
        first = json.loads(server.stdout.readline())
        self.url = f"wss://10.200.0.1:{first['port']}/"

    def console(self, *args, ns=None, bind="10.200.0.1"):
        """The technician's console, in `ns` (default: the test's namespace)
        with ICE bound to `bind`; its stdin gives the go-ahead of "vanta-rad"."""
        if not self.url:
            self.server()
        err = self.tmp / "tekniker.err"
        p = (ns or self.ns).popen([PY, str(CONSOLE), "--server", self.url, "--ca", str(self.ca.ca_cert),
                                   "--bind", bind, *args],
                                  stdout=subprocess.PIPE, stderr=open(err, "w"), text=True, stdin=subprocess.PIPE)
        return Lines(p, "tekniker", err)

    def guest(self, code, *args, env=None, commands=False):
        """The driver; with `commands` its stdin is a pipe it reads commands from."""
        err = self.tmp / "driver.err"
        extra = ["--kommandon", "ja"] if commands else []
        p = self.ns.popen([str(DRIVER), "--server", self.url, "--kod", code, "--logg", "debug", *extra, *args],
                          stdout=subprocess.PIPE, stderr=open(err, "w"), text=True,
                          stdin=subprocess.PIPE if commands else None,
                          env={"SSL_CERT_FILE": str(self.ca.ca_cert), **(env or {})})
        return Lines(p, "driver", err)


@pytest.fixture
def setup(tmp_path, test_ca):
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        yield Setup(ns, tmp_path, test_ca)


def video_section(sdp):
    start = sdp.index("m=video ")
    end = sdp.find("\nm=", start)
    return sdp[start:] if end < 0 else sdp[start:end]


def test_connects_and_carries_control_messages(setup):
    tek = setup.console("--utokningar", "--steg", "skicka Ping 7 8", "--steg", "vanta Pong 20",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 1")
    code = tek.kind("kod")["kod"]
    guest = setup.guest(code, "--vanta", "30")
    assert guest.kind("ansluten", 40)["skarm"] is True
    assert tek.kind("ansluten", 40)
    ping = guest.wait(lambda i: i.get("h") == "styr" and i["index"] == 9, 30)
    assert ping["debug"] == "Ping { nonce: 7, sent_at_ms: 8 }"
    assert tek.wait(lambda i: i.get("typ") == "Greeting", 10)["kanal"] == "ravlon.control"
    pong = tek.wait(lambda i: i.get("typ") == "Pong", 10)
    assert (pong["nonce"], pong["sent_at_ms"]) == (7, 8)
    assert guest.kind("slut", 20)["orsak"] == "EndSession"
    assert tek.kind("slut", 20)

    answer = tek.kind("svar")
    assert answer["tagg_ok"] is True
    video = video_section(answer["sdp"])
    assert video.startswith("m=video 9 UDP/TLS/RTP/SAVPF 96")  # the offer's payload type
    for line in ("a=rtcp-fb:96 nack\r\n", "a=rtcp-fb:96 nack pli\r\n", "a=rtcp-fb:96 ccm fir\r\n",
                 "a=sendrecv\r\n",
                 "a=msid:ravlon-skarm ravlon-skarm-video\r\n",
                 # the header extensions the console offers as a browser does, with its ids
                 "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
                 "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
                 "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n",
                 "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"):
        assert line in video
    # Not transport-wide congestion control, though offered: the stack's own
    # reading of it crashes on a sender's numbers.
    assert video.count("a=extmap:") == 4 and "transport-cc" not in video
    assert "INFO ravlon_transport::peer: skickar skärmen som video kodek=H264" in guest.stderr()


def test_no_screen_track_without_a_codec(setup):
    tek = setup.console("--steg", "skicka EndSession Completed", "--steg", "sov 1")
    guest = setup.guest(tek.kind("kod")["kod"], "--kodek", "ingen", "--vanta", "20")
    assert guest.kind("ansluten", 40)["skarm"] is False
    video = video_section(tek.kind("svar")["sdp"])
    assert "a=sendrecv" not in video and "a=sendonly" not in video
    assert "skickar skärmen som video" not in guest.stderr()


MISMATCH = ("handskakningen kunde inte verifieras: "
            "handskakningen kunde inte verifieras mot sessionskoden")


@pytest.mark.parametrize("fel, variant, text", [
    ("fel-kod", "Verification", MISMATCH),
    ("trasig-pake", "Verification", "handskakningen kunde inte verifieras: motpartens PAKE-meddelande var trasigt"),
    ("tagg-filtrerad", "Verification", MISMATCH),
    # The pairing held; the certificate did not: its own failure, not the code's.
    ("andrat-fingeravtryck", "CertificateMismatch",
     "motpartens DTLS-certifikat stämmer inte med erbjudandets fingeravtryck"),
    ("erbjudanden:4", "Verification", MISMATCH),
])
def test_refusals(setup, fel, variant, text):
    # The console stays as long as the guest may take: its going away would
    # end the guest's set-up for another reason.
    tek = setup.console("--fel", fel, "--utan-anslutning", "--steg", "sov 45")
    guest = setup.guest(tek.kind("kod")["kod"])
    failure = guest.kind("fel", 40)
    assert (failure["variant"], failure["text"]) == (variant, text)
    if fel == "erbjudanden:4":
        # three answered, the fourth refused before any answer
        wait_for("three answers", lambda: tek.count("svar") >= 3, 20)
        time.sleep(1)  # room for a fourth, were there one
        assert tek.count("svar") == 3
        assert "för många handskakningar utan bekräftelse, avbryter" in guest.stderr()
    if fel == "fel-kod":
        assert tek.kind("svar")["tagg_ok"] is False
    if fel == "andrat-fingeravtryck":
        # the pairing held; the certificate did not
        assert tek.kind("svar")["tagg_ok"] is True
        assert "DTLS-certifikat stämmer inte" in guest.stderr()


def test_an_answer_without_the_extensions_lists_no_transport_cc(setup):
    tek = setup.console("--steg", "skicka EndSession Completed", "--steg", "sov 1")
    guest = setup.guest(tek.kind("kod")["kod"])
    assert guest.kind("ansluten", 40)["skarm"] is True
    video = video_section(tek.kind("svar")["sdp"])
    assert "a=extmap:" not in video and "transport-cc" not in video
    assert "a=msid:ravlon-skarm ravlon-skarm-video\r\n" in video


def test_second_offer_rebuilds_and_succeeds(setup):
    tek = setup.console("--fel", "andra-erbjudande", "--steg", "skicka EndSession Completed", "--steg", "sov 1")
    guest = setup.guest(tek.kind("kod")["kod"])
    assert guest.kind("ansluten", 40)
    assert tek.kind("ansluten", 40)
    assert guest.stderr().count("nytt erbjudande, börjar om med en ny förbindelse") == 1
    assert tek.count("svar") == 2


def test_overlay_candidates_are_dropped(setup):
    tek = setup.console("--fel", "overlay-kandidater", "--steg", "skicka EndSession Completed", "--steg", "sov 1")
    guest = setup.guest(tek.kind("kod")["kod"])
    assert guest.kind("ansluten", 40)
    log = guest.stderr()
    assert "DEBUG ravlon_transport::peer: motpartens Tailscale-kandidat kastas candidate=candidate:" in log


def test_silence_until_the_deadline_is_udp_blocked(setup):
    tek = setup.console("--fel", "tyst", "--steg", "sov 20")
    guest = setup.guest(tek.kind("kod")["kod"], "--frist", "3")
    failure = guest.kind("fel", 20)
    assert failure["variant"] == "UdpBlocked"
    assert failure["text"] == ("Nätet släpper inte igenom UDP-trafik. "
                               "Kundens it-avdelning måste tillåta UDP utgående")


@pytest.mark.parametrize("step, variant, text", [
    ("lamna", "PeerLeft", "motparten lämnade innan förbindelsen kom upp"),
    ("borta", "MotpartenBorta", "motparten försvann under uppkopplingen"),
])
def test_technician_goes_during_set_up(setup, step, variant, text):
    tek = setup.console("--fel", "tyst", "--steg", "sov 2", "--steg", step, "--steg", "sov 5")
    guest = setup.guest(tek.kind("kod")["kod"], "--frist", "20")
    failure = guest.kind("fel", 30)
    assert (failure["variant"], failure["text"]) == (variant, text)


# A STUN server that answers every binding request with a mapped address the
# host does not have, so that ICE gathers a server-reflexive candidate.
STUN = r"""
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.200.0.1", 3478))
mapped = bytes([198, 51, 100, 7])
while True:
    data, peer = s.recvfrom(2048)
    if len(data) < 20 or data[0:2] != b"\x00\x01":
        continue
    if data[4:8] == b"\x21\x12\xa4\x42":  # a magic cookie: XOR-MAPPED-ADDRESS
        attr = struct.pack(">HHBBH", 0x0020, 8, 0, 1, peer[1] ^ 0x2112) + bytes(
            a ^ b for a, b in zip(mapped, data[4:8]))
    else:  # the classic form, which the ICE agent's discovery uses
        attr = struct.pack(">HHBBH", 0x0001, 8, 0, 1, peer[1]) + mapped
    s.sendto(struct.pack(">HH", 0x0101, len(attr)) + data[4:20] + attr, peer)
"""


def test_silence_after_a_reflexive_candidate_is_a_timeout(setup):
    """With a STUN server the guest gathers a server-reflexive candidate; a
    technician that then stays silent ends the set-up as Timeout, not as
    blocked UDP."""
    setup.ns.popen([PY, "-c", STUN], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    setup.server("--ice-servers", json.dumps([{"urls": ["stun:10.200.0.1:3478"]}]))
    tek = setup.console("--fel", "dov", "--utan-anslutning", "--steg", "sov 20")
    guest = setup.guest(tek.kind("kod")["kod"], "--frist", "6")
    failure = guest.kind("fel", 30)
    assert (failure["variant"], failure["text"]) == ("Timeout", "motparten svarade aldrig")
    assert " typ srflx " in guest.stderr()


def test_forced_relay_without_a_relay_server(setup):
    """RAVLON_TVINGA_RELA=1 leaves only relay candidates; with no TURN server
    there are none, and the set-up ends as blocked UDP."""
    tek = setup.console("--utan-anslutning", "--steg", "sov 20")
    guest = setup.guest(tek.kind("kod")["kod"], "--frist", "5", env={"RAVLON_TVINGA_RELA": "1"})
    failure = guest.kind("fel", 30)
    assert failure["variant"] == "UdpBlocked"
    log = guest.stderr()
    assert "INFO ravlon_transport::peer: tvingat relä: bara reläkandidater används" in log
    assert "egen ICE-kandidat" not in log


def test_a_refused_technician_learns_at_once_that_the_connection_is_closed(setup):
    """A technician whose channels are open when the guest refuses the pairing
    (as a browser page's may be) is told by a DTLS close_notify, not left to
    find out when its consent checks run out."""
    tek = setup.console("--fel", "fel-kod", "--fel", "sen-bekraftelse", "--utan-anslutning", "--steg", "sov 45")
    guest = setup.guest(tek.kind("kod")["kod"])
    assert guest.kind("fel", 40)["variant"] == "Verification"
    assert tek.kind("tillstand")["varde"] in ("connecting", "connected")
    tek.wait(lambda i: i.get("h") == "dtls" and i["varde"] == "closed", 30)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def unpaired_set_up(setup, mib):
    """A technician that never confirms the pairing and opens 32 channels
    beyond the four sends `mib` MiB over every channel the guest keeps open,
    while the guest waits for the confirmation; the guest's resident memory
    once all of it is handed on, and both sides.

    On a loaded machine the console's own channels were seen closing in the
    middle of the flood while the guest closed none of them: the flood then
    ends early, and such a set-up measures nothing. It is made again, at most
    three times in all."""
    for _ in range(3):
        tek = setup.console("--fel", "erbjudanden:1", "--fel", "extra-kanaler:32", "--steg", f"flod {mib}",
                            "--steg", "vanta-rad 120")
        guest = setup.guest(tek.kind("kod")["kod"], "--frist", "120")
        handed_on = tek.kind("flod", 90)["byte"]
        if handed_on == mib * 1024 * 1024:
            return resident_kib(guest.proc.pid), tek, guest
        why = f"the flood stopped at {handed_on} bytes:\n{tek.stderr()}\nthe guest:\n{guest.stderr()}"
        for side in (tek, guest):
            side.proc.kill()
            side.proc.wait()
    raise AssertionError(f"three set-ups broke off; the last: {why}")


def test_an_unpaired_technician_cannot_grow_the_guest(setup):
    idle, *pair = unpaired_set_up(setup, 0)
    for side in pair:  # the next pair writes the same log files
        side.proc.kill()
        side.proc.wait()
    flooded, tek, guest = unpaired_set_up(setup, 64)
    print(f"resident: idle {idle} KiB, flooded with 64 MiB {flooded} KiB")
    assert flooded - idle < 16_000_000 // 1024, (idle, flooded)
    # What passed the channel's bound was thrown away, and the channels
    # beyond the four were closed.
    wait_for("the overflow warning", lambda: "för mycket oläst på kanalen, kastar inkommande" in guest.stderr(), 30)
    tek.wait(lambda i: i.get("h") == "kanal-stangd" and i["kanal"].startswith("extra."), 30)
    assert guest.proc.poll() is None, "the set-up goes on until its deadline"


def test_unread_channels_of_a_paired_technician_share_one_bound(setup):
    """The driver reads only "ravlon.control": a paired technician who floods
    every channel leaves three of them unread. Together they hold the one
    bound of the channels beside the control channel (24 MiB), not 24 MiB each."""
    tek = setup.console("--steg", "vanta-rad 120", "--steg", "flod 192", "--steg", "vanta-rad 120")
    guest = setup.guest(tek.kind("kod")["kod"], "--vanta", "240")
    guest.kind("ansluten", 60)
    tek.kind("ansluten", 60)
    idle = resident_kib(guest.proc.pid)
    tek.proc.stdin.write("flod\n")
    tek.proc.stdin.flush()
    assert tek.kind("flod", 180)["byte"] == 192 * 1024 * 1024
    unread = ("ravlon.input", "ravlon.video", "ravlon.files")
    log = setup.tmp / "driver.err"
    wait_for("a warning for each unread channel",
             lambda: all(f"kastar inkommande kanal={label} mb=24" in log.read_text(errors="replace")
                         for label in unread), 60)
    flooded = resident_kib(guest.proc.pid)
    print(f"resident: idle {idle} KiB, after 192 MiB over four channels {flooded} KiB")
    assert flooded - idle < 48 * 1024, (idle, flooded)
    assert guest.proc.poll() is None
