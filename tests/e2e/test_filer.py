"""Files both ways between the technician's console and the program's session,
inside a private network namespace: the console sends and receives with its own
encoding and checks with b3sum; the session driver stands in for the window
(the consent, the answer to an offer, a file dropped on it)."""
import filecmp
import os
import shutil
from pathlib import Path

import pytest

from conftest import wait_for
from test_session import SessionSetup, press, setup, steps  # noqa: F401 (the fixture)

pytestmark = pytest.mark.skipif(shutil.which("b3sum") is None, reason="b3sum is missing")

MB = 1024 * 1024
INTRO = ("vanta LockKeys 30", "skicka Introduce Anna Firma", "skicka RequestConsent FileTransfer",
         "vanta ConsentAnswer 60")


def some_file(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def homes(setup):
    home = setup.tmp / "hem"
    inbox = setup.tmp / "inkorg"
    home.mkdir()
    inbox.mkdir()
    return home, inbox


def session_with_consent(setup, tek, display, home, granted):
    session = setup.session(tek.kind("kod")["kod"], display, "--hem", str(home))
    assert session.kind("fraga", 60)["kind"] == "FileTransfer"
    press(session, ("ja" if granted else "nej") + " FileTransfer")
    return session


def end_of(setup, tek, session):
    ended = session.wait(lambda i: i.get("h") == "fonster" and i["tillstand"] == "Ended", 60)
    assert ended["text"] == "Teknikern avslutade sessionen."
    assert session.proc.wait(20) == 0


def full_log(session):
    return session.stderr_path.read_text(errors="replace")


def console_result(tek, kind, timeout):
    return tek.wait(lambda i: i.get("h") == kind, timeout)


def test_twenty_megabytes_each_way_arrive_whole(setup, xvfb_display):
    home, inbox = homes(setup)
    to_customer = some_file(setup.tmp / "till_kunden.bin", 20 * MB)
    from_customer = some_file(setup.tmp / "från_kunden.bin", 20 * MB + 12345)
    tek = setup.console(*steps(*INTRO, f"skicka-fil {to_customer} 120", f"ta-emot-fil {inbox} 120",
                               "sov 3", "skicka EndSession Completed", "sov 2"))
    session = session_with_consent(setup, tek, xvfb_display, home, granted=True)

    # The technician's file: the customer is asked with its name and size.
    assert session.kind("filfraga", 60) == {"h": "filfraga", "namn": "till_kunden.bin", "storlek": 20 * MB}
    press(session, "fil ja")
    assert session.kind("mottagna", 120)["filer"] == ["till_kunden.bin"]
    sent = console_result(tek, "fil-skickad", 60)
    assert sent["utfall"] == "Verified"
    landed = home / "ravlon" / "till_kunden.bin"
    assert filecmp.cmp(landed, to_customer, shallow=False)
    assert not list((home / "ravlon").glob("*.ravlon-part"))
    assert (os.stat(home / "ravlon").st_mode & 0o777) == 0o700

    # The customer's file: the console checks it with b3sum.
    press(session, f"skicka-fil {from_customer}")
    got = console_result(tek, "fil-mottagen", 120)
    assert (got["namn"], got["bytes"], got["hash_ok"]) == ("från_kunden.bin", 20 * MB + 12345, True)
    assert filecmp.cmp(inbox / "från_kunden.bin", from_customer, shallow=False)
    end_of(setup, tek, session)
    log = full_log(session)
    assert "filöverföring igång" in log and "tog emot fil" in log and "filen skickad" in log


def test_a_send_cut_by_the_console_resumes_where_it_stopped(setup, xvfb_display):
    home, inbox = homes(setup)
    payload = some_file(setup.tmp / "stor.bin", 6 * MB + 777)
    cut = 2 * MB
    tek = setup.console(*steps(*INTRO, f"ta-emot-fil {inbox} 120 {cut}", f"ta-emot-fil {inbox} 120",
                               "sov 3", "skicka EndSession Completed", "sov 2"))
    session = session_with_consent(setup, tek, xvfb_display, home, granted=True)
    session.wait(lambda i: i.get("h") == "samtycken" and "FileTransfer" in i["givna"], 30)

    press(session, f"skicka-fil {payload}")
    stopped = console_result(tek, "fil-avbruten", 120)
    assert stopped["bytes"] >= cut
    kept = os.path.getsize(inbox / "stor.bin.del")
    assert cut <= kept < os.path.getsize(payload)

    # Sent again: the console accepts from what it kept, and the rest completes.
    press(session, f"skicka-fil {payload}")
    got = console_result(tek, "fil-mottagen", 120)
    assert (got["bytes"], got["hash_ok"]) == (os.path.getsize(payload), True)
    assert filecmp.cmp(inbox / "stor.bin", payload, shallow=False)
    assert got["fran"] == kept
    end_of(setup, tek, session)
    log = full_log(session)
    assert "överföringen avbröts" in log and "filen skickad" in log


@pytest.mark.parametrize("consent", ["refused", "given, the customer says no"])
def test_an_offer_without_the_customers_yes_is_not_taken(setup, xvfb_display, consent):
    home, _ = homes(setup)
    offered = some_file(setup.tmp / "oönskad.bin", 100000)
    granted = consent != "refused"
    tek = setup.console(*steps(*INTRO, f"skicka-fil {offered} 15", "sov 3", "skicka EndSession Completed", "sov 2"))
    session = session_with_consent(setup, tek, xvfb_display, home, granted=granted)
    if granted:
        assert session.kind("filfraga", 60)["namn"] == "oönskad.bin"
        press(session, "fil nej")
    sent = console_result(tek, "fil-skickad", 60)
    # Without the consent nothing listens on the file channel: the offer goes unanswered.
    assert (sent["utfall"], sent.get("orsak")) == (("Reject", "DeclinedByUser") if granted else ("tyst", None))
    end_of(setup, tek, session)
    assert session.count("filfraga") == (1 if granted else 0)
    assert not (home / "ravlon").exists() or not list((home / "ravlon").iterdir())
    assert ("filöverföring igång" in full_log(session)) == granted


@pytest.fixture
def customer():
    """An unprivileged account for one test, its home in a folder it can reach."""
    import pwd
    import subprocess
    import tempfile
    base = tempfile.mkdtemp(prefix="ravlon-kund-")
    os.chmod(base, 0o755)
    home = os.path.join(base, "hem")
    name = f"rvkund{os.getpid() % 100000}"
    made = subprocess.run(["useradd", "-M", "-U", "-d", home, "-s", "/usr/sbin/nologin", name],
                          capture_output=True).returncode == 0
    if not made:
        shutil.rmtree(base)
        pytest.skip("useradd is not available")
    user = pwd.getpwnam(name)
    os.mkdir(home, 0o700)
    os.chown(home, user.pw_uid, user.pw_gid)
    yield user
    subprocess.run(["userdel", name], capture_output=True)
    shutil.rmtree(base, ignore_errors=True)


def test_acting_for_a_customer_his_file_is_his_in_his_home(setup, xvfb_display, customer):
    """A root process acting for the customer: the file task takes his ids on
    its own thread, and his home comes from the password database."""
    offered = some_file(setup.tmp / "till_kunden.bin", 3 * MB)
    tek = setup.console(*steps(*INTRO, f"skicka-fil {offered} 120", "sov 3", "skicka EndSession Completed", "sov 2"))
    session = setup.session(tek.kind("kod")["kod"], xvfb_display, "--som-kunden", str(customer.pw_uid))
    session.kind("fraga", 60)
    press(session, "ja FileTransfer")
    session.kind("filfraga", 60)
    press(session, "fil ja")
    assert console_result(tek, "fil-skickad", 120)["utfall"] == "Verified"
    end_of(setup, tek, session)

    folder = os.path.join(customer.pw_dir, "ravlon")
    landed = os.path.join(folder, "till_kunden.bin")
    assert filecmp.cmp(landed, offered, shallow=False)
    for path, mode in ((folder, 0o700), (landed, 0o600)):
        st = os.lstat(path)
        assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (customer.pw_uid, customer.pw_gid, mode)
    assert "filöverföringen körs som kunden" in full_log(session)


@pytest.fixture
def small_disk(setup, tmp_path):
    """A tmpfs of 80 MiB as the customer's receive folder: room for the free
    space the program keeps and a little more. It is mounted in the mount
    namespace of a child that only holds it; everything the test starts in its
    network namespace starts in there too, and the test reaches the folder
    through the child's root. This process keeps its own mounts. Gives the
    home as the program sees it and the folder as this process reaches it."""
    import subprocess
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    ours = os.readlink("/proc/self/ns/mnt")
    # After the network namespace was made, so that its name is in the copy.
    holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sleep", "infinity"])
    try:
        wait_for("the holder's mount namespace", lambda: os.readlink(f"/proc/{holder.pid}/ns/mnt") != ours, 10)
        inside = ["nsenter", f"--mount=/proc/{holder.pid}/ns/mnt", "--"]
        home = tmp_path / "hem"
        folder = home / "ravlon"
        folder.mkdir(parents=True)
        subprocess.run([*inside, "mount", "-t", "tmpfs", "-o", "size=80m,mode=0700", "tmpfs", str(folder)], check=True)
        plain = setup.ns.command
        setup.ns.command = lambda argv: [*inside, *plain(argv)]
        yield home, Path(f"/proc/{holder.pid}/root{folder}")
    finally:
        holder.kill()
        holder.wait()
    assert os.readlink("/proc/self/ns/mnt") == ours, "the test process's mounts are its own"


def test_a_file_the_disk_has_no_room_for_is_told_to_the_customer(setup, xvfb_display, small_disk):
    home, folder = small_disk
    too_big = some_file(setup.tmp / "för_stor.bin", 20 * MB)
    cut_off = some_file(setup.tmp / "avbruten.bin", 8 * MB)
    tek = setup.console(*steps(*INTRO, f"skicka-fil {too_big} 60", f"skicka-fil {cut_off} 120",
                               "sov 3", "skicka EndSession Completed", "sov 2"))
    session = session_with_consent(setup, tek, xvfb_display, home, granted=True)

    # Refused at the offer: the customer is not asked, but told.
    refused = console_result(tek, "fil-skickad", 60)
    assert (refused["utfall"], refused.get("orsak")) == ("Reject", "NotEnoughSpace")
    assert session.kind("ej-sparad", 30)["text"] == "Kunde inte ta emot för_stor.bin: disken är full"

    # Room at the offer, none by the time it is written.
    assert session.kind("filfraga", 60)["namn"] == "avbruten.bin"
    with open(folder / "fyllnad", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * MB)
        except OSError:
            pass
    press(session, "fil ja")
    stopped = tek.wait(lambda i: i.get("h") == "fil-skickad" and i["fil"] == str(cut_off), 120)
    assert (stopped["utfall"], stopped.get("orsak")) == ("Abort", "WriteFailed")
    told = session.wait(lambda i: i.get("h") == "ej-sparad" and "avbruten.bin" in i["text"], 30)
    assert told["text"] == "Kunde inte ta emot avbruten.bin: disken är full"
    end_of(setup, tek, session)
    # Nothing of either file stays in the folder.
    assert sorted(p.name for p in folder.iterdir()) == ["fyllnad"]
