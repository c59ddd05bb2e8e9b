"""RTCP from a new source in every packet, end to end: the technician's
console sends small receiver reports through its own SRTP, each from a sender
SSRC never seen before, FLOOD_S seconds at RATE a second, to the program's
connection code (the test driver), once while the pairing is still unproven
(the console never confirms it; the guest's set-up, given a deadline past
the flood, waits for the confirmation all the while),
once paired; and, as the control, the same reports from one source. The
guest's memory (its proportional set size) may not grow by more than BOUND_MIB
over a plain connection's, taken just before the flood, and must still run.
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
# How long the guest is watched after the flood: the stack was seen to go on
# growing after one.
AFTER_S = 10
REFUSED = re.compile(r"paket från en okänd källa kastas .*antal=(\d+)")

ROWS = {
    "oparad, nya källor": (("--fel", "erbjudanden:1"), ""),
    "parad, nya källor": ((), ""),
    "parad, en källa": ((), " en"),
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
    misbehaviour, one = ROWS[row]
    tek = setup.console(*misbehaviour, "--steg", "sov 3", "--steg", f"rtcp-flod {FLOOD_S} {RATE}{one}",
                        "--steg", "vanta-rad 300")
    lasting = str(FLOOD_S + AFTER_S + 120)
    guest = setup.guest(tek.kind("kod")["kod"], "--frist", lasting, "--vanta", lasting)
    pid = guest.proc.pid
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 3", 90)
    before = memory_kib(pid)
    highest = before
    started = time.monotonic()

    def watch():
        nonlocal highest
        highest = max(highest, memory_kib(pid))

    deadline = time.monotonic() + FLOOD_S + 90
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
    assert flood["paket"] == FLOOD_S * RATE, figures
    assert highest - before < BOUND_MIB * 1024, figures
    assert guest.proc.poll() is None, f"the guest ended:\n{guest.stderr()}"
    if not one:
        # All but the few unnamed sources a connection takes were refused,
        # and told as a tally, not a line each (the last few seconds' count
        # waits for the next refusal or the connection's end).
        assert refused >= flood["paket"] - 5 * RATE - 8, figures
        assert len(REFUSED.findall(log)) <= (time.monotonic() - started) / 5 + 2, figures
