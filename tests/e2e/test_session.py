"""One customer session end to end, inside a private network namespace: the
signalling test server, the technician's console (tools/tekniker) and the
program's session (the session driver: the session loop, the runner, the peer
connection and the control loop, with stdin standing in for the window's
buttons and stdout telling what the window would show)."""
import socket
import subprocess
import time

import pytest

from conftest import BUILD
from netns import Namespace
from serverlog import Record
from test_webrtc import Lines, Setup, SERVER, resident_kib

SESSION = BUILD / "tests" / "drivers" / "session" / "ravlon-session-driver"

pytestmark = [
    pytest.mark.skipif(not SESSION.exists(), reason=f"{SESSION} is not built"),
    pytest.mark.skipif(not SERVER.exists(), reason="tools/signalserver is missing"),
]


class SessionSetup(Setup):
    def session(self, code, display, *extra, elevation=False, name="session", env=None):
        """The session driver; its stdin takes the window's buttons. Without
        `elevation` the early hand-over is switched off; `env` adds variables."""
        if not self.url:
            self.server()
        err = self.tmp / f"{name}.err"
        p = self.ns.popen([str(SESSION), "--server", self.url, "--kod", code, "--logg", "debug", *extra],
                          stdout=subprocess.PIPE, stderr=open(err, "w"), stdin=subprocess.PIPE, text=True,
                          env={"SSL_CERT_FILE": str(self.ca.ca_cert), "DISPLAY": display,
                               **({} if elevation else {"RAVLON_INGEN_FORHOJNING": "1"}), **(env or {})})
        return Lines(p, name, err)


@pytest.fixture
def setup(tmp_path, test_ca):
    import os
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        yield SessionSetup(ns, tmp_path, test_ca)


def press(session, line):
    session.proc.stdin.write(line + "\n")
    session.proc.stdin.flush()


def screens(session):
    return [(i["tillstand"], i.get("text")) for i in session.seen if i.get("h") == "fonster"]


def test_a_session_from_code_to_the_technicians_end(setup, xvfb_display):
    tek = setup.console("--steg", "vanta LockKeys 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Ping 7 8", "--steg", "vanta Pong 20",
                        "--steg", "skicka RequestConsent View", "--steg", "vanta ConsentAnswer 30",
                        "--steg", "vanta Monitors 10",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 3")
    code = tek.kind("kod")["kod"]
    session = setup.session(code, xvfb_display)

    # The technician introduced himself, then asks to see the screen.
    assert session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "InSession", 60)["tekniker"] == "Anna"
    question = session.kind("fraga", 30)
    assert question == {"h": "fraga", "kind": "View", "fraga": "Vill du låta teknikern se din skärm?"}
    press(session, "ja View")

    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 30)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert session.kind("slut", 20) == {"h": "slut", "undantag": False}
    assert session.proc.wait(10) == 0
    assert screens(session) == [("Connecting", None), ("InSession", None),
                                ("Ended", "Teknikern avslutade sessionen.")]
    assert session.wait(lambda i: i.get("h") == "samtycken" and i["givna"] == ["View"], 1)

    # The program left the signalling session after the end.
    assert tek.wait(lambda i: i.get("h") == "server" and i.get("type") == "peer_left", 20)["reason"] == "left"

    # What the technician's console saw on the control channel, in order.
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 3", 20)
    seen = [i for i in tek.seen if i.get("h") == "meddelande" and i["kanal"] == "ravlon.control"]
    kinds = [i["typ"] for i in seen]
    assert kinds[:5] == ["Greeting", "ComputerName", "VideoPath", "PowerState", "LockKeys"]
    assert seen[1]["value"] == socket.gethostname().strip()
    assert seen[2]["value"] == "H264"  # the console offered H.264 and this computer encodes it
    assert seen[3]["value"] == {"Pa": None}
    assert (seen[4]["caps"], seen[4]["num"]) == (False, False)
    # The answers to the console's steps, in order. The stream starts after
    # the Monitors, and its cursor forwarder sends the customer's pointer
    # whenever the capture first sees it: before the end or not, as the
    # machine's speed has it.
    assert "Cursor" not in kinds[:kinds.index("Monitors")]
    answers = [i for i in seen[5:] if i["typ"] != "Cursor"]
    assert [i["typ"] for i in answers] == ["Pong", "ConsentAnswer", "Monitors"]
    assert (answers[0]["nonce"], answers[0]["sent_at_ms"]) == (7, 8)
    assert (answers[1]["kind"], answers[1]["granted"]) == ("View", True)
    monitors = answers[2]
    # Xvfb's one output, marked primary by nobody: the first is selected
    assert [(m["width"], m["height"], m["left"], m["top"]) for m in monitors["list"]] == [(1280, 800, 0, 0)]
    assert monitors["selected"] == monitors["list"][0]["index"]


def test_a_second_code_in_the_same_process_asks_again_and_gets_a_picture(setup, xvfb_display):
    """A code typed on the ended screen is a new technician: nothing the first
    one was given carries over, the customer is asked again, and the yes
    brings the second technician a picture."""
    def technician(name, picture):
        return setup.console(*steps("vanta LockKeys 30", f"skicka Introduce {name} Firma",
                                    "skicka RequestConsent View", "vanta ConsentAnswer 60", "vanta Monitors 30",
                                    f"bild {picture} 60", "skicka EndSession Completed", "sov 2"))

    first_png, second_png = setup.tmp / "forsta.png", setup.tmp / "andra.png"
    first = technician("Anna", first_png)
    session = setup.session(first.kind("kod")["kod"], xvfb_display, "--sessioner", "2")
    first_question = session.kind("fraga", 60)
    press(session, "ja View")
    assert first.wait(lambda i: i.get("h") == "bild", 90)["fil"] == str(first_png)
    session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 60)

    second = technician("Berit", second_png)
    press(session, "kod " + second.kind("kod")["kod"])
    question = session.wait(lambda i: i.get("h") == "fraga" and i is not first_question, 60)
    assert question["kind"] == "View"
    press(session, "ja View")
    assert second.wait(lambda i: i.get("h") == "bild", 90)["fil"] == str(second_png)
    answers = [(i["kind"], i["granted"]) for i in second.seen
               if i.get("h") == "meddelande" and i.get("typ") == "ConsentAnswer"]
    assert answers == [("View", True)]

    assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
    assert session.proc.wait(10) == 0
    assert screens(session) == [("Connecting", None), ("InSession", None),
                                ("Ended", "Teknikern avslutade sessionen.")] * 2
    assert "redan godkänt sedan före omstarten" not in session.stderr_path.read_text(errors="replace")


def test_a_failed_hand_over_is_told_and_the_input_helper_still_starts(setup, xvfb_display):
    """The early hand-over starts an installer that never answers (this
    driver installs nothing): the technician hears so, and the session goes
    on. The elevated input helper starts without a word to him and connects."""
    tek = setup.console("--steg", "vanta Notice 30",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestElevation",
                        # Time for the helper to start and connect before the end.
                        "--steg", "sov 3",
                        "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    session = setup.session(tek.kind("kod")["kod"], xvfb_display, elevation=True)
    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 60)
    assert ended["text"] == "Teknikern avslutade sessionen."
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 20)
    seen = [i for i in tek.seen if i.get("h") == "meddelande" and i["kanal"] == "ravlon.control"]
    assert [i["typ"] for i in seen] == ["Greeting", "ComputerName", "VideoPath", "PowerState", "LockKeys",
                                       "ElevationHandover", "Notice", "Pong"]
    assert seen[6]["value"] == "Kunde inte höja rättigheterna: installationen anslöt aldrig till röret"
    assert session.proc.wait(20) == 0
    assert "indatahjälparen är ansluten, indata går nu förhöjt" in session.stderr()


def test_a_flood_on_the_unread_video_channel_leaves_the_technicians_ping_answered(setup, xvfb_display):
    """1,000,000 one-byte messages on "ravlon.video", which the session reads
    only while the technician presents, fill what that channel may hold
    unread, and more than the whole connection may hold; the Ping on the
    control channel after them is still answered and the session stays with
    the technician."""
    tek = setup.console(*steps("vanta LockKeys 30", "skicka Introduce Anna Firma", "skicka Ping 1 2", "vanta Pong 20",
                               "flod-kanal ravlon.video 1000000 1", "skicka Ping 3 4", "vanta Pong 60",
                               "skicka EndSession Completed", "sov 2"))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    tek.wait(lambda i: i.get("typ") == "Pong", 60)
    idle = resident_kib(session.proc.pid)

    assert tek.kind("flod-kanal", 300)["antal"] == 1_000_000
    flooded = time.monotonic()
    tek.wait(lambda i: i.get("typ") == "Pong" and i["nonce"] == 3, 60)
    answered = time.monotonic()
    grown = resident_kib(session.proc.pid) - idle
    log = session.stderr_path.read_text(errors="replace")
    warnings = [line for line in log.splitlines() if "för mycket oläst på kanalen, kastar inkommande" in line]
    print(f"Pong {answered - flooded:.2f} s after the flood; grown {grown} KiB; warnings {warnings}")
    assert any("kanal=ravlon.video" in line for line in warnings), warnings

    assert session.kind("slut", 60) == {"h": "slut", "undantag": False}
    assert screens(session) == [("Connecting", None), ("InSession", None),
                                ("Ended", "Teknikern avslutade sessionen.")]


def test_a_wrong_code_ends_with_the_servers_refusal(setup, xvfb_display):
    setup.server()
    session = setup.session("11111111", xvfb_display)
    failed = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Failed", 30)
    # The customer reads the outermost message; the server's reason goes to the log.
    assert failed["text"] == "Kunde inte ansluta. Kontrollera koden och försök igen.\n(kunde inte ansluta)"
    assert session.kind("slut", 20) == {"h": "slut", "undantag": False}
    assert session.proc.wait(10) == 0
    warning = [line for line in session.stderr().splitlines() if "sessionen misslyckades" in line]
    assert warning and "Ingen session har den koden" in warning[0]


# ---------------------------------------------------------------- away and back

def steps(*texts):
    return [a for t in texts for a in ("--steg", t)]


def go_ahead(tek):
    tek.proc.stdin.write("\n")
    tek.proc.stdin.flush()


# The console drops its signalling and its peer connection, waits for the
# test's go-ahead, comes back, offers a new connection and introduces itself
# again; the program answers with the View consent it kept.
AWAY_AND_BACK = ("borta", "stang", "vanta-rad 90", "atervand", "vanta-server peer_returned 30", "erbjud 40",
                 "vanta LockKeys 30", "skicka Introduce Anna Firma", "vanta ConsentAnswer 30")


def test_the_console_drops_and_returns_and_the_session_rejoins_with_the_new_key(setup, xvfb_display):
    record = Record(setup.tmp / "server.jsonl")
    setup.server("--record", str(record.path))
    tek = setup.console(*steps("vanta LockKeys 30", "skicka Introduce Anna Firma",
                               "skicka RequestConsent View", "vanta ConsentAnswer 30",
                               *AWAY_AND_BACK, *AWAY_AND_BACK,
                               "skicka Ping 5 6", "vanta Pong 20",
                               "skicka EndSession Completed", "sov 2"))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    session.kind("fraga", 60)
    press(session, "ja View")

    # Each time: the program rejoins on its own while the console is away;
    # only then does the console come back.
    for n in (1, 2):
        record.wait(lambda: record.arrivals("guest") == n + 1, 120)
        go_ahead(tek)

    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 120)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert session.kind("slut", 20) == {"h": "slut", "undantag": False}
    assert session.proc.wait(10) == 0
    assert screens(session) == [("Connecting", None), ("InSession", None)] * 3 + [
        ("Ended", "Teknikern avslutade sessionen.")]

    # Every rejoin used the key handed out last: the join's, then the first
    # rejoin's (the server forgets a key once it hands out the next).
    given = record.keys("guest")
    assert len(given) == 3
    assert [m["key"] for m in record.sent("guest", "reconnect")] == given[:2]

    # The View consent given before the drops stayed given: the customer was
    # asked once, and each new connection told the technician so.
    assert session.count("fraga") == 1
    assert session.wait(lambda i: i.get("h") == "samtycken" and i["givna"] == ["View"], 1)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    answers = [(i["kind"], i["granted"]) for i in tek.seen
               if i.get("h") == "meddelande" and i.get("typ") == "ConsentAnswer"]
    assert answers == [("View", True)] * 3
    pongs = [i for i in tek.seen if i.get("h") == "meddelande" and i.get("typ") == "Pong"]
    assert [(p["nonce"], p["sent_at_ms"]) for p in pongs] == [(5, 6)]


def test_a_console_that_drops_before_introducing_itself_is_waited_for(setup, xvfb_display):
    """The connection's end report alone ends the wait for the introduction
    (the closed peer connection need not close the program's channels)."""
    record = Record(setup.tmp / "server.jsonl")
    setup.server("--record", str(record.path))
    tek = setup.console(*steps("vanta LockKeys 30", *AWAY_AND_BACK[:-2], "skicka Introduce Anna Firma",
                               "skicka EndSession Completed", "sov 2"))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    record.wait(lambda: record.arrivals("guest") == 2, 120)
    go_ahead(tek)
    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 120)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert screens(session) == [("Connecting", None), ("InSession", None), ("Ended", "Teknikern avslutade sessionen.")]


def test_a_console_that_stays_away_past_the_window_ends_the_session(setup, xvfb_display):
    # The Pong shows the introduction arrived before the console drops.
    tek = setup.console(*steps("vanta LockKeys 30", "skicka Introduce Anna Firma", "skicka Ping 1 2", "vanta Pong 20",
                               "borta", "stang", "sov 60"))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display, "--fonster", "5")
    failed = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Failed", 90)
    assert failed["text"] == "Teknikern kom inte tillbaka."
    assert session.kind("slut", 20) == {"h": "slut", "undantag": False}
    assert session.proc.wait(10) == 0
    assert screens(session) == [("Connecting", None), ("InSession", None), ("Connecting", None),
                                ("Failed", "Teknikern kom inte tillbaka.")]
    assert "förbindelsen bröts, återansluter" in session.stderr()


BUSY = ("En fjärrhjälpssession pågår redan på den här datorn. Avsluta den först, eller byt tekniker i det fönster "
        "som redan är öppet.")


def test_a_second_instance_waits_on_the_lock_and_gives_up(setup, xvfb_display):
    tek = setup.console(*steps("vanta LockKeys 30", "skicka Introduce Anna Firma", "vanta-rad 90",
                               "skicka EndSession Completed", "sov 2"))
    first = setup.session(tek.kind("kod")["kod"], xvfb_display)
    first.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "InSession", 60)

    # A code that would be refused, had the second instance got past the lock.
    second = setup.session("11111111", xvfb_display, "--sparrgrans", "3", name="andra")
    failed = second.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Failed", 30)
    assert failed["text"] == BUSY
    assert screens(second) == [("Connecting", None), ("Failed", BUSY)]
    assert second.proc.wait(10) == 0
    assert "en annan kundsession pågår på datorn" in second.stderr()

    # The first session never noticed.
    go_ahead(tek)
    ended = first.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 30)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert screens(first) == [("Connecting", None), ("InSession", None), ("Ended", "Teknikern avslutade sessionen.")]


# Another local user takes the single-customer lock's name first and holds it.
SQUATTER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0ravlon/ravlon-kundsession")
print("held", flush=True)
sys.stdin.read()
"""


def test_a_lock_name_taken_by_another_user_does_not_keep_the_customer_out(setup, xvfb_display):
    # Entering the namespace takes root; the squatter itself runs as nobody.
    squatter = setup.ns.popen(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                               "/usr/bin/python3", "-c", SQUATTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    assert squatter.stdout.readline().strip() == "held"
    tek = setup.console(*steps("vanta LockKeys 30", "skicka Introduce Anna Firma", "skicka Ping 1 2",
                               "vanta Pong 20", "skicka EndSession Completed", "sov 2"))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display, "--sparrgrans", "3")
    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 90)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert ("InSession", None) in screens(session)
    said = session.stderr_path.read_text(errors="replace")
    assert "en annan kundsession pågår på datorn" not in said
    assert "sessionsspärren hålls av ett annat konto, går vidare utan den uid=65534" in said
    assert session.proc.wait(10) == 0
    squatter.stdin.close()
    squatter.wait(10)
