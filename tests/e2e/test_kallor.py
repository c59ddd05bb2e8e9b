"""RTCP from a new source in every packet, end to end: the technician's
console sends small receiver reports through its own SRTP, each from a sender
SSRC never seen before, for a row's seconds at its rate, to the program's
connection code (the test driver), once while the pairing is still unproven
(the console never confirms it; the guest's set-up, given a deadline past
the flood, waits for the confirmation all the while),
once paired; and, as the control, the same reports from one source. Then
the same report from one source in compound packets with a description
that counts a chunk it has no room for, followed by a packet that varies,
as fast as a stack that read that chunk's SSRC from the next bytes would
have to keep a source for each. And, while the console presents, sender
reports from its presented stream, each followed by a description of it
with a CNAME never used before, as fast. The guest's memory (its
proportional set size) may not grow by more than the row's bound over a
plain connection's, taken just before the flood, and it must still answer:
before the pairing a late candidate of the console's is taken, paired a
Ping is answered.
The figures of each row are printed."""
import re
import time

import pytest

from test_webrtc import DRIVER, SERVER, setup  # noqa: F401  (the fixture)

pytestmark = [
    pytest.mark.skipif(not DRIVER.exists(), reason=f"{DRIVER} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]

FLOOD_S = 30
RATE = 250
BOUND_MIB = 96
# The compound flood: shorter and faster, its bound that of one source's.
COMPOUND = (10, 6000, 16)
# How long the guest is watched after the flood: the stack was seen to go on
# growing after one.
AFTER_S = 10
REFUSED = re.compile(r"paket från en okänd källa kastas .*antal=(\d+)")
UNPAIRED = ("--fel", "erbjudanden:1")
PRESENTING = ("--presentera",)
LATE = "candidate:9 1 UDP 2015363583 10.200.0.1 40000 typ host"

# misbehaviour, the step's variant, seconds, rate, bound in MiB
ROWS = {
    "oparad, nya källor": (UNPAIRED, "", FLOOD_S, RATE, BOUND_MIB),
    "parad, nya källor": ((), "", FLOOD_S, RATE, BOUND_MIB),
    "parad, en källa": ((), " en", FLOOD_S, RATE, BOUND_MIB),
    "oparad, beskrivning utan plats": (UNPAIRED, " beskrivning", *COMPOUND),
    "parad, beskrivning utan plats": ((), " beskrivning", *COMPOUND),
    "parad och presenterar, ny CNAME": (PRESENTING, " cname", *COMPOUND),
}


def memory_kib(pid):
    """The process's proportional set size, else its resident size, in KiB."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no memory figure for {pid}")


@pytest.mark.parametrize("row", ROWS)
def test_rtcp_from_ever_new_sources_costs_the_guest_no_memory(setup, row):  # noqa: F811
    misbehaviour, variant, seconds, rate, bound_mib = ROWS[row]
    paired = misbehaviour != UNPAIRED
    answer = ("skicka Ping 3 4", "vanta Pong 60") if paired else (f"kandidat 0 {LATE}",)
    steps = ["sov 3", f"rtcp-flod {seconds} {rate}{variant}", *answer, "vanta-rad 300"]
    tek = setup.console(*misbehaviour, *[arg for step in steps for arg in ("--steg", step)])
    lasting = str(seconds + AFTER_S + 120)
    guest = setup.guest(tek.kind("kod")["kod"], "--frist", lasting, "--vanta", lasting)
    pid = guest.proc.pid
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 3", 90)
    before = memory_kib(pid)
    highest = before
    started = time.monotonic()

    def watch():
        nonlocal highest
        highest = max(highest, memory_kib(pid))

    deadline = time.monotonic() + seconds + 90
    while tek.count("rtcp-flod") == 0:
        assert time.monotonic() < deadline, f"the flood never ended: {tek.stderr()}"
        assert guest.proc.poll() is None, f"the guest ended during the flood:\n{guest.stderr()}"
        watch()
        time.sleep(0.5)
    flood = tek.kind("rtcp-flod")
    for _ in range(AFTER_S * 2):
        watch()
        time.sleep(0.5)
    log = guest.stderr_path.read_text(errors="replace")
    refused = sum(int(n) for n in REFUSED.findall(log))
    figures = {"rad": row, "fore_kib": before, "hogsta_kib": highest,
               "okning_mib": round((highest - before) / 1024, 1), **flood, "kastade": refused}
    print(figures)
    assert flood["paket"] == seconds * rate, figures
    assert highest - before < bound_mib * 1024, figures
    assert guest.proc.poll() is None, f"the guest ended:\n{guest.stderr()}"
    if variant != " en":
        # All but the few unnamed sources a connection takes were refused,
        # and told as a tally, not a line each (the count of the flood's last
        # seconds, "sista" packets sent, waits for the next refusal or the
        # connection's end).
        assert refused >= flood["paket"] - flood["sista"] - 8, figures
        assert len(REFUSED.findall(log)) <= (time.monotonic() - started) / 5 + 2, figures
    # Still listening after it all.
    if paired:
        assert tek.wait(lambda i: i.get("typ") == "Pong", 60)["nonce"] == 3, figures
    else:
        taken = f"DEBUG ravlon_transport::peer: motpartens ICE-kandidat candidate={LATE}"
        end = time.monotonic() + 60
        while taken not in guest.stderr_path.read_text(errors="replace"):
            assert time.monotonic() < end, f"the late candidate was never taken: {figures}"
            time.sleep(0.5)
        assert "kunde inte lägga till ICE-kandidat" not in guest.stderr_path.read_text(errors="replace")
