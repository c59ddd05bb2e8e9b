"""Many sessions, one after the other, in one running program, as a customer
who is helped again and again without closing the window: each technician
asks to see the screen, the customer allows it by a click, a picture reaches
the technician, the technician ends the session, and the next code is typed
into the ended screen. Every session must ask the customer anew, and what the
program holds (descriptors, threads, memory) must come back to where the
first session left it.

RAVLON_SESSIONSSERIE sets the number of sessions: the suite runs 20; a long
run of 100 is this file with RAVLON_SESSIONSSERIE=100 and
pytest's -s, which prints the figures after each session."""
import os
import time

from test_kundfonster import ALLOW, CODE_FIELD, CONNECT, Customer, is_answer, setup  # noqa: F401 (setup is a fixture)

SESSIONS = int(os.environ.get("RAVLON_SESSIONSSERIE", "20"))
# The ended screen's field for a new code.
NEW_CODE_FIELD = (60, 343)
# What the window logs once the ended screen's field takes a new code.
READY = "slutskärmen visas och tar emot en ny kod"
# The first sessions fill the allocator's heaps and the media stack's caches
# (resident memory climbs by some 6 to 9 MB, mostly over the first ten
# sessions, then stays within a megabyte or two); a leak goes on climbing. So
# the memory is held to the second half of the series: at most 5 MB more,
# where a leak of two thirds of a megabyte a session adds over 6 MB in ten.
MEMORY_KB = 5 * 1024
# The resident figure is to show what lives, not what the allocator keeps:
# a picture's buffers are megabytes each, and glibc keeps such freed blocks in
# its heaps once its moving threshold has risen past them (the figure swings
# by tens of megabytes from session to session); and each of a session's
# twenty-odd threads may open a heap of its own, each keeping its own free
# pages (a slow climb over the first dozens of sessions). A fixed threshold
# hands every large block back when freed, and two heaps are all there are.
ALLOCATOR = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072"
                               ":glibc.malloc.arena_max=2"}


def steps(*texts):
    return [a for t in texts for a in ("--steg", t)]


def console_steps(picture):
    return ("vanta LockKeys 30", "skicka Introduce Anna Firma", "skicka RequestConsent View",
            "vanta ConsentAnswer 60", "vanta Monitors 30", f"bild {picture} 60",
            "skicka EndSession Completed", "vanta-server peer_left 60")


def figures(pid):
    """(open descriptors, threads, resident kB) of the process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return fds, int(status["Threads"][0]), int(status["VmRSS"][0])


def settled(pid, within=None):
    """The figures once a connection's background close is over: the same
    descriptors and threads three times running, half a second apart (and,
    with `within`, no more descriptors and threads than it allows)."""
    seen = []
    end = time.monotonic() + 60
    while time.monotonic() < end:
        seen.append(figures(pid))
        steady = len(seen) >= 3 and len({s[:2] for s in seen[-3:]}) == 1
        if steady and (within is None or (seen[-1][0] <= within[0] and seen[-1][1] <= within[1])):
            break
        time.sleep(0.5)
    return seen[-1]


def count_in_log(customer, text):
    if not customer.log.exists():
        return 0
    return customer.log.read_text(errors="replace").count(text)


def wait_count(customer, text, n, timeout):
    end = time.monotonic() + timeout
    while count_in_log(customer, text) < n:
        assert customer.proc.poll() is None, f"the program ended while waiting for {text!r} #{n}"
        assert time.monotonic() < end, f"waited in vain for {text!r} #{n}"
        time.sleep(0.2)


def one_session(setup, customer, n):
    script = console_steps(setup.tmp / f"bild-{n}.png")
    tek = setup.console(*steps(*script))
    code = tek.kind("kod", 60)["kod"]
    if n == 1:
        customer.click(CODE_FIELD)
        customer.type(code)
        customer.click(CONNECT)
    else:
        # The previous session's end shows the ended screen: until it does,
        # a click and the typing land on the session's screen and are lost.
        wait_count(customer, READY, n - 1, 60)
        customer.click(NEW_CODE_FIELD)
        customer.type(code)
        customer.xdotool("key", "Return")
    # Asked anew every time: no answer comes before the customer's click.
    wait_count(customer, "frågar kunden scope=View", n, 60)
    answer = None
    end = time.monotonic() + 60
    while answer is None and time.monotonic() < end:
        customer.click(ALLOW)
        try:
            answer = tek.wait(is_answer("View", True), 1)
        except AssertionError:
            pass
    assert answer is not None, f"session {n}: the view was never allowed"
    tek.wait(lambda i: i.get("h") == "bild", 60)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == script[-1], 90)
    assert tek.proc.wait(30) == 0


def test_sessions_one_after_the_other_ask_each_time_and_leave_nothing_behind(setup, xvfb_display):  # noqa: F811
    setup.server()
    customer = Customer(setup, xvfb_display, env_extra=ALLOCATOR)
    pid = customer.proc.pid
    one_session(setup, customer, 1)
    base = settled(pid)
    middle = SESSIONS // 2
    half = base
    for n in range(2, SESSIONS + 1):
        one_session(setup, customer, n)
        assert customer.proc.poll() is None, f"the program ended during session {n}"
        if n == middle:
            half = settled(pid)
        print(f"after session {n}: {figures(pid)}")
    # A connection closes in the background: the last one gets its time.
    last = settled(pid, within=(base[0] + 2, base[1] + 2))
    print(f"after session 1: {base}; after session {middle}: {half}; after session {SESSIONS}: {last} "
          "(descriptors, threads, resident kB)")
    assert last[0] <= base[0] + 2, f"descriptors {base[0]} -> {last[0]}"
    assert last[1] <= base[1] + 2, f"threads {base[1]} -> {last[1]}"
    assert last[2] <= half[2] + MEMORY_KB, f"resident memory after session {middle} {half[2]} kB -> {last[2]} kB"
    log = customer.log.read_text(errors="replace")
    assert "redan godkänt sedan före omstarten" not in log
    assert log.count("frågar kunden scope=View") == SESSIONS
    assert customer.close() == 0
