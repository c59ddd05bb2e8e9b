"""The clipboard between the technician's console and the program's session,
inside a private network namespace: xclip is the customer's other program on
the test's X display, the console reads and writes clipboard messages with its
own encoding, the session driver answers the consent question."""
import shutil
import subprocess
import time

import pytest

from conftest import wait_for
from test_session import SessionSetup, go_ahead, press, setup, steps  # noqa: F401 (the fixture)

pytestmark = pytest.mark.skipif(shutil.which("xclip") is None, reason="xclip is missing")

INTRO = ("vanta LockKeys 30", "skicka Introduce Anna Firma", "skicka RequestConsent Clipboard",
         "vanta ConsentAnswer 60")
END = ("skicka Ping 1 2", "vanta Pong 20", "skicka EndSession Completed", "sov 2")
FROM_TECHNICIAN = "Hälsning från teknikern: lösenordet är inte detta"


def copy(display, text):
    """xclip takes the clipboard and keeps serving it from the background."""
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), env={"DISPLAY": display},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=20)


def paste(display):
    got = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env={"DISPLAY": display},
                         capture_output=True, timeout=20)
    return got.stdout.decode(errors="replace") if got.returncode == 0 else None


def pasted_soon(display, want, tries=60):
    """What xclip pastes, once it is `want` or after the tries run out (the
    session places the text when its message arrives)."""
    seen = None
    for _ in range(tries):
        seen = paste(display)
        if seen == want:
            break
        time.sleep(0.5)
    return seen


def clipboard_messages(tek):
    tek.count("meddelande")
    return [i for i in tek.seen if i.get("h") == "meddelande" and i.get("typ") == "Clipboard"]


def text_from_console(tek, want, timeout=30):
    """The text the console put together from the session's messages, once it
    equals `want`: one Text, or Del parts in order."""
    def whole(_):
        parts, texts = {}, []
        for m in clipboard_messages(tek):
            if m["urklipp"] == "Text":
                texts.append(m["text"])
            elif m["urklipp"] == "Del":
                parts.setdefault(m["id"], {})[m["nr"]] = m
                got = parts[m["id"]]
                if len(got) == m["antal"]:
                    texts.append("".join(got[n]["text"] for n in range(m["antal"])))
        return want in texts
    tek.wait(lambda i: whole(i), timeout)
    return want


def copied_until_seen(tek, display, texts):
    """Copies each text until the console has one: the watcher takes what is on
    the clipboard when it starts as already seen, so a copy made just as the
    consent was given may be taken for the old content."""
    for text in texts:
        copy(display, text)
        try:
            return text_from_console(tek, text, 10)
        except AssertionError:
            continue
    raise AssertionError(f"no copy reached the console; saw {clipboard_messages(tek)}")


def end_of(session):
    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 60)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert session.proc.wait(20) == 0


def test_with_the_consent_texts_go_both_ways(setup, xvfb_display):
    tek = setup.console(*steps(*INTRO, "vanta-rad 120", f"skicka Clipboard {FROM_TECHNICIAN}", "vanta-rad 120",
                               *END))
    copy(xvfb_display, "före samtycket")
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    assert session.kind("fraga", 60)["kind"] == "Clipboard"
    press(session, "ja Clipboard")
    session.wait(lambda i: i.get("h") == "samtycken" and "Clipboard" in i["givna"], 30)

    # The customer's copies: a short one as one Text, then one in parts.
    copied_until_seen(tek, xvfb_display, [f"kundens text {n}: åäö" for n in range(5)])
    long_text = "".join(f"{n:05d} rad med å och ä\n" for n in range(2000))
    assert len(long_text.encode()) > 2 * 14336
    copy(xvfb_display, long_text)
    text_from_console(tek, long_text)
    assert any(m["urklipp"] == "Del" for m in clipboard_messages(tek))
    assert not any(m.get("text") == "före samtycket" for m in clipboard_messages(tek))

    # The technician's text can be pasted, and is not sent back.
    go_ahead(tek)
    assert pasted_soon(xvfb_display, FROM_TECHNICIAN) == FROM_TECHNICIAN
    go_ahead(tek)
    end_of(session)
    assert not any(m.get("text") == FROM_TECHNICIAN for m in clipboard_messages(tek))
    assert FROM_TECHNICIAN not in session.stderr_path.read_text(errors="replace")


def test_without_the_consent_nothing_goes_either_way(setup, xvfb_display):
    tek = setup.console(*steps(*INTRO, "vanta-rad 120", f"skicka Clipboard {FROM_TECHNICIAN}", "sov 3", *END))
    copy(xvfb_display, "före frågan")
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    assert session.kind("fraga", 60)["kind"] == "Clipboard"
    press(session, "nej Clipboard")
    tek.wait(lambda i: i.get("typ") == "ConsentAnswer" and i.get("kind") == "Clipboard", 30)

    copy(xvfb_display, "hemligt efter nej")
    time.sleep(3)  # a few of the watcher's looks, had it run
    go_ahead(tek)
    end_of(session)
    assert clipboard_messages(tek) == []
    assert paste(xvfb_display) == "hemligt efter nej"
    assert "urklipp utan samtycke, kastas" in session.stderr_path.read_text(errors="replace")


def test_after_the_consent_is_withdrawn_a_new_copy_sends_nothing(setup, xvfb_display):
    tek = setup.console(*steps(*INTRO, "vanta-rad 120", *END))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    assert session.kind("fraga", 60)["kind"] == "Clipboard"
    press(session, "ja Clipboard")
    session.wait(lambda i: i.get("h") == "samtycken" and "Clipboard" in i["givna"], 30)
    copied_until_seen(tek, xvfb_display, [f"medan samtycket gäller {n}" for n in range(5)])
    before = len(clipboard_messages(tek))

    press(session, "dra-tillbaka Clipboard")
    tek.wait(lambda i: i.get("typ") == "ConsentAnswer" and i.get("kind") == "Clipboard" and not i["granted"], 30)
    copy(xvfb_display, "hemligt efter att samtycket drogs tillbaka")
    time.sleep(3)  # a few of the watcher's looks, had it still run
    go_ahead(tek)
    end_of(session)
    assert len(clipboard_messages(tek)) == before


TEN_MB = 10 * 1024 * 1024
MIB = 1024 * 1024
# Parts a data-channel message can hold: the guest's answer names no larger
# message than the 64 KiB every peer must take.
TEN_MB_PARTS = 161


def test_a_mebibyte_copied_just_after_a_refused_ten_megabyte_text_goes_whole(setup, xvfb_display):
    """The technician's text of 10 MB comes in 161 parts, more than the 74 a
    text may have: it is refused at its first part, the rest are dropped
    without a word, and the clipboard keeps what it had. The customer's copy
    of 1 MiB right after it reaches the technician whole, and the session
    goes on to its end."""
    tek = setup.console(*steps(*INTRO, "vanta-rad 120", f"skicka-urklipp {TEN_MB} {TEN_MB_PARTS}", "vanta-rad 120",
                               *END))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display)
    assert session.kind("fraga", 60)["kind"] == "Clipboard"
    press(session, "ja Clipboard")
    session.wait(lambda i: i.get("h") == "samtycken" and "Clipboard" in i["givna"], 30)
    before = copied_until_seen(tek, xvfb_display, [f"före den stora texten {n}" for n in range(5)])

    go_ahead(tek)
    refusal = wait_for("the refusal of the large text",
                       lambda: [line for line in session.stderr_path.read_text(errors="replace").splitlines()
                                if "kastade en urklippstext med orimligt antal delar" in line], 120)
    assert f"antal={TEN_MB_PARTS}" in refusal[0], refusal
    assert paste(xvfb_display) == before

    mebibyte = "".join(f"{n:07d} kundens rad\n" for n in range(MIB // 20 + 1))[:MIB]
    copy(xvfb_display, mebibyte)
    text_from_console(tek, mebibyte, 60)
    parts = [m for m in clipboard_messages(tek) if m["urklipp"] == "Del"]
    assert len(parts) == 74 and {m["antal"] for m in parts} == {74}
    assert paste(xvfb_display) == mebibyte
    go_ahead(tek)
    end_of(session)
    log = session.stderr_path.read_text(errors="replace")
    assert log.count("kastade en urklippstext med orimligt antal delar") == 1
    assert "kastade en ofullständig urklippstext" not in log
    assert "urklipp från teknikern" not in log
