"""The hand-over from the customer's program to the elevated service.

The customer's program runs for real on a virtual display (the code typed
into its window); see privilegierad.py for the simulated world around it.
"""
import filecmp
import os
import pathlib
import pwd
import shutil
import stat
import subprocess

import pytest

from conftest import wait_for
from privilegierad import NEEDS, INSTALLED, POLICY_KEY, PROTECTED, USER, read, sim
from test_kundfonster import Customer, CODE_FIELD, CONNECT, PROGRAM

pytest_plugins = ["privilegierad"]  # its fixtures
pytestmark = NEEDS


class ElevatingCustomer(Customer):
    """The customer's program with the early hand-over switched on."""

    def __init__(self, setup, display, uac_answer="ja"):
        super().__init__(setup, display, elevation=True, env_extra={"RAVLON_UAC_SVAR": uac_answer})


def connect(setup, display, tek, uac_answer="ja"):
    customer = ElevatingCustomer(setup, display, uac_answer)
    customer.click(CODE_FIELD)
    customer.type(tek.kind("kod")["kod"])
    customer.click(CONNECT)
    return customer


class CustomerAsUser(Customer):
    """The customer's program as the customer himself, not root, without the
    hand-over; his home and the trusted CA are the `window_log` and `chain`
    fixtures' (the test's own folders are root's alone)."""

    def __init__(self, setup, display):
        user = pwd.getpwnam(USER)
        self.log = pathlib.Path(user.pw_dir) / "ravlon" / "log" / "ravlon-kund-logg.txt"
        self.display = display
        self.err = open(setup.tmp / "kund.err", "w")
        env = {"DISPLAY": display, "HOME": user.pw_dir, "RAVLON_SIGNALSERVER": setup.url,
               "RAVLON_RENDERARE": "mjukvara", "RAVLON_LOGG_UPPLADDNING": "av", "RAVLON_LOG": "debug",
               "RAVLON_INGEN_FORHOJNING": "1", "PATH": "/usr/bin:/bin"}
        self.proc = setup.ns.popen(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                                    str(PROGRAM)], stdout=self.err, stderr=self.err, env=env)
        self.window = self._find_window()


def nothing_installed():
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert sim("scm", "status", "RAVLON", check=False).returncode != 0
    assert not os.path.exists(INSTALLED)


def test_the_customer_hands_over_and_the_installer_starts_the_service(setup, xvfb_display):
    tek = setup.console("--steg", "vanta ElevationHandover 60", "--steg", "vanta-rad 120")
    customer = connect(setup, xvfb_display, tek)
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ElevationHandover", 60)

    # The customer's program ends once the installer has said that the service runs.
    assert customer.proc.wait(120) == 0
    log = customer.log.read_text(errors="replace")
    for line in ("begär förhöjda rättigheter för installationen", "skickade återkomsten till installationen",
                 "installationen bekräftade att tjänsten kör", "lämnar över till agenten och avslutar"):
        assert line in log, line

    installer = read(f"{PROTECTED}/ravlon-installera-logg.txt")
    for line in ("installationen startar", "sparade kundens session", "kopierade programmet till Program Files",
                 "inga väntande filåtgärder vid omstart", "sparade SAS-ursprunget och satte policyn till 1",
                 "lade till brandväggsregeln", "registrerade och startade tjänsten RAVLON",
                 "installationen klar, tjänsten är registrerad och startad"):
        assert line in installer, line
    assert filecmp.cmp(INSTALLED, str(PROGRAM), shallow=False)
    assert os.stat(INSTALLED).st_mode & 0o777 == 0o755
    assert sim("scm", "status", "RAVLON").stdout.startswith("RUNNING ")
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration").stdout.strip() == "1"
    assert read(f"{PROTECTED}/sas-original") == "saknades"
    assert read("/var/lib/ravlon-sim/brandvagg-anrop") == (
        "advfirewall firewall delete rule name=RAVLON\n"
        f"advfirewall firewall add rule name=RAVLON dir=in action=allow program={INSTALLED} enable=yes profile=any\n")
    # The service read the record the installer wrote.
    wait_for("the service's record", lambda: "läste återkomsten vid tjänstestart" in read(
        f"{PROTECTED}/ravlon-tjanst-logg.txt"))

    # Stopping the service undoes the install.
    sim("scm", "stop", "RAVLON")
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 60)
    assert sim("reg", "get", POLICY_KEY, "SoftwareSASGeneration", check=False).returncode == 3
    assert not os.path.exists(f"{PROTECTED}/ravlon-aterkomst")
    assert not os.path.exists(f"{PROTECTED}/sas-original")


def test_a_failed_install_is_told_and_the_session_goes_on_unelevated(setup, xvfb_display):
    # Nothing can be installed under a read-only Program Files.
    subprocess.run(["mount", "-o", "remount,ro", "/opt/quarvell"], check=True)
    install_fails_and_the_session_goes_on(
        setup, xvfb_display, "kunde inte kopiera programmet till Program Files: kunde inte skapa /opt/quarvell/ravlon")


def install_fails_and_the_session_goes_on(setup, display, why):
    """The customer asks for the hand-over; the install fails with `why` (the
    start of its error) and the session goes on unelevated, with nothing left
    installed."""
    tek = setup.console("--steg", "vanta Notice 120",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    customer = connect(setup, display, tek)
    notice = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Notice", 120)
    assert notice["value"].startswith("Kunde inte höja rättigheterna: installationen misslyckades: " + why), notice
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 30)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    assert customer.proc.poll() is None, "the customer's program goes on"
    assert "övergången misslyckades" in customer.log.read_text(errors="replace")
    # Nothing changed before the failing step stays changed: no policy, no service, no program.
    nothing_installed()
    assert customer.close() == 0



@pytest.mark.parametrize("answer, notice", [
    ("nej", "Kunden svarade nej i UAC-rutan."),
    # The installer dies before it ever connects: the wait sees it go.
    ("dor", "Kunde inte höja rättigheterna: installationen anslöt aldrig till röret"),
], ids=["declined", "installer-dies"])
def test_an_elevation_that_never_comes_is_told_and_the_session_goes_on(setup, xvfb_display, answer, notice):
    tek = setup.console("--steg", "vanta Notice 60",
                        "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    customer = connect(setup, xvfb_display, tek, answer)
    said = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Notice", 60)
    assert said["value"] == notice
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 30)
    tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
    assert customer.proc.poll() is None, "the customer's program goes on"
    nothing_installed()
    assert customer.close() == 0


class DeletedDownload(Customer):
    """The customer's program run from a download named `name`, with the file
    gone: the program holds it open, the name is removed, and it runs through
    its descriptor, as the system keeps running a program whose file was
    deleted; its command line still names the download, as one started from
    it does. It asks for raised rights as a download does."""

    def __init__(self, setup, display, name):
        folder = setup.tmp / "Hämtade filer"
        folder.mkdir()
        download = folder / name
        shutil.copy2(PROGRAM, download)
        held = os.open(download, os.O_RDONLY)
        os.unlink(download)
        home = setup.tmp / "hem"
        home.mkdir(exist_ok=True)
        self.log = home / "ravlon" / "log" / "ravlon-kund-logg.txt"
        self.display = display
        self.err_path = setup.tmp / "kund.err"
        self.err = open(self.err_path, "w")
        env = {"SSL_CERT_FILE": str(setup.ca.ca_cert), "DISPLAY": display, "HOME": str(home),
               "RAVLON_SIGNALSERVER": setup.url, "RAVLON_RENDERARE": "mjukvara", "RAVLON_LOGG_UPPLADDNING": "av",
               "RAVLON_LOG": "debug", "RAVLON_UAC_SVAR": "ja", "PATH": "/usr/bin:/bin"}
        try:
            self.proc = setup.ns.popen(["/bin/bash", "-c", 'exec -a "$0" "$1"', str(download), f"/proc/self/fd/{held}"],
                                       pass_fds=(held,), stdout=self.err, stderr=self.err, env=env)
        finally:
            os.close(held)
        self.window = self._find_window()

    def seen_by_others(self):
        """Its command line and the names of its threads."""
        proc = f"/proc/{self.proc.pid}"
        seen = [pathlib.Path(f"{proc}/cmdline").read_bytes().decode(errors="replace")]
        for task in os.listdir(f"{proc}/task"):
            try:
                seen.append(pathlib.Path(f"{proc}/task/{task}/comm").read_text(errors="replace"))
            except OSError:
                pass  # a thread that has ended
        return "\n".join(seen)


# A browser that already holds a download of that name saves the next one
# renamed; such a name is not read as a code, and the customer types it.
@pytest.mark.parametrize("name, read_from_name", [("ravlon-{}.exe", True), ("ravlon-{} (1).exe", False)],
                         ids=["plain", "renamed"])
def test_a_deleted_download_names_no_code_when_rights_are_asked_for(setup, xvfb_display, name, read_from_name):
    """Neither the installer nor the input helper can be started from a file
    that is gone: the technician and the log are told why, nobody is told the
    customer said no, and the code of the file's name is in no log, no text
    shown and no command line."""
    tek = setup.console("--steg", "vanta Notice 60", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka RequestElevation", "--steg", "vanta Notice 60",
                        "--steg", "skicka Ping 1 2", "--steg", "vanta Pong 20",
                        "--steg", "skicka EndSession Completed", "--steg", "sov 2")
    code = tek.kind("kod")["kod"]
    customer = DeletedDownload(setup, xvfb_display, name.format(code))
    try:
        if not read_from_name:
            customer.click(CODE_FIELD)
            customer.type(code)
            customer.click(CONNECT)
        tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 120)
        tek.wait(lambda i: i.get("h") == "steg" and i["steg"] == "sov 2", 30)
        customer.wait_log("ingen förhöjd indata den här sessionen", 30)
        assert customer.proc.poll() is None, "the customer's program goes on"
        seen = customer.seen_by_others()
    finally:
        customer.proc.terminate()
        customer.proc.wait(30)
    log = customer.log.read_text(errors="replace")
    notices = [i["value"] for i in tek.seen if i.get("h") == "meddelande" and i.get("typ") == "Notice"]
    shown = name.format("<dold, 8 byte>")
    gone = f"{setup.tmp}/Hämtade filer/{shown} (deleted): No such file or directory"
    assert notices == ["Kunde inte höja rättigheterna: kunde inte starta installationen: kunde inte starta " + gone,
                       "Kunden svarade nej i UAC-rutan, eller saknar administratörsrättigheter."], notices
    assert ("kod hämtad ur filnamnet" in log) == read_from_name
    for line in ("övergången misslyckades", "kunde inte starta indatahjälparen"):
        assert [x for x in log.splitlines() if line in x and gone in x], line
    assert "kunden godkände inte förhöjda rättigheter" not in log
    said = {"the customer's log": log, "his standard output and error": customer.err_path.read_text(errors="replace"),
            "the technician's notices": "\n".join(notices), "his command line and process names": seen}
    for entry in os.listdir(PROTECTED):
        said[entry] = read(f"{PROTECTED}/{entry}")
    for where, text in said.items():
        assert code not in text, where
    nothing_installed()


# A client of the install pipe, run in the customer's network namespace (the
# pipe is an abstract socket there): it waits for the pipe to listen, connects,
# and prints what it was sent before the pipe closed. Only the listening
# socket counts; a connection the pipe accepted carries the same name.
FOREIGN_CLIENT = """
import socket, sys, time
end = time.monotonic() + 120
name = None
while name is None and time.monotonic() < end:
    for line in open("/proc/net/unix"):
        f = line.split()
        if len(f) >= 8 and f[3] == "00010000" and f[7].startswith("@ravlon/ravlon-installera-"):
            name = f[7]
    time.sleep(0.02)
if name is None:
    sys.exit("the install pipe never listened")
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("\\0" + name[1:])
s.settimeout(120)
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
print(len(got))
"""


def test_a_foreign_process_on_the_install_pipe_gets_nothing_and_the_installer_goes_on(setup, xvfb_display):
    tek = setup.console("--steg", "vanta ElevationHandover 60", "--steg", "vanta-rad 120")
    # Watching before the customer connects: the pipe listens only while the
    # customer takes his three seconds over the prompt, so a client started
    # after the click can come too late on a busy machine.
    foreign = setup.ns.popen(["/usr/bin/python3", "-c", FOREIGN_CLIENT], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    customer = connect(setup, xvfb_display, tek, "ja:3000")
    out, err = foreign.communicate(timeout=180)
    assert foreign.returncode == 0, err
    assert out.strip() == "0", "the foreign client was sent nothing"
    assert customer.proc.wait(120) == 0
    log = customer.log.read_text(errors="replace")
    for line in ("en främmande process anslöt till installationsröret, kopplas ner",
                 "installationen bekräftade att tjänsten kör"):
        assert line in log, line
    sim("scm", "stop", "RAVLON")
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 60)


# The other local user's try at the installed program: his own file put in
# its place, as the service would then start it as root.
REPLACE = r"""
import os
import stat
folder = "/opt/quarvell/ravlon"
try:
    with open(folder + "/egen", "w") as f:
        f.write("#!/bin/sh\nid > /tmp/vem\n")
    os.chmod(folder + "/egen", 0o755)
    os.rename(folder + "/egen", folder + "/ravlon-guest")
    print("replaced")
except PermissionError:
    print("refused")
"""


def test_a_permissive_umask_leaves_nothing_another_user_can_change(setup, xvfb_display):
    tek = setup.console("--steg", "vanta ElevationHandover 60", "--steg", "vanta-rad 120")
    # The customer's session hands its umask down to the elevated installer.
    old = os.umask(0)
    try:
        customer = connect(setup, xvfb_display, tek)
    finally:
        os.umask(old)
    tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "ElevationHandover", 60)
    assert customer.proc.wait(120) == 0
    wait_for("the service's pipe", lambda: os.path.exists("/run/ravlon/ravlon-tjanst"))

    for folder in ("/opt/quarvell/ravlon", PROTECTED, "/run/ravlon"):
        st = os.stat(folder)
        assert st.st_uid == 0 and st.st_mode & 0o022 == 0, (folder, oct(st.st_mode))
    for name in os.listdir(PROTECTED):
        st = os.lstat(f"{PROTECTED}/{name}")
        assert st.st_uid == 0 and st.st_mode & 0o022 == 0, (name, oct(st.st_mode))
    st = os.stat(INSTALLED)
    assert st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o755

    attempt = subprocess.run(["/usr/bin/python3", "-c", REPLACE], user=65534, group=65534, capture_output=True,
                             text=True, timeout=30)
    assert attempt.stdout.strip() == "refused", attempt.stdout + attempt.stderr
    assert filecmp.cmp(INSTALLED, str(PROGRAM), shallow=False)
    sim("scm", "stop", "RAVLON")
    wait_for("the service to go", lambda: sim("scm", "status", "RAVLON", check=False).returncode != 0, 60)


def test_an_install_folder_others_can_write_is_refused(setup, xvfb_display):
    # Left so by an earlier install under a permissive umask.
    os.makedirs("/opt/quarvell/ravlon")
    os.chmod("/opt/quarvell/ravlon", 0o777)
    install_fails_and_the_session_goes_on(
        setup, xvfb_display, "kunde inte kopiera programmet till Program Files: kunde inte skapa /opt/quarvell/ravlon: "
        "/opt/quarvell/ravlon är inte rotens egen katalog")


def test_a_customer_never_handed_over_hears_the_machine_shut_down(setup, window_log, chain, xvfb_display):
    tek = setup.console("--steg", "vanta LockKeys 30", "--steg", "skicka Introduce Anna Firma",
                        "--steg", "skicka Ping 7 8", "--steg", "vanta Pong 20", "--steg", "vanta EndSession 60")
    customer = CustomerAsUser(setup, xvfb_display)
    try:
        customer.click(CODE_FIELD)
        customer.type(tek.kind("kod")["kod"])
        customer.click(CONNECT)
        # Introduced before the Ping, so the session's watch runs.
        tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "Pong", 60)
        sim("shutdown", "100")
        ended = tek.wait(lambda i: i.get("h") == "meddelande" and i.get("typ") == "EndSession", 60)
        assert ended["reason"] == "DatornStangsAv"
        customer.wait_log("datorn stängs av utan omstartssamtycke -- avslutar sessionen", 30)
        # The rest of the simulation's state stays closed to him.
        assert os.stat("/var/lib/ravlon-sim").st_mode & 0o777 == 0o711
    finally:
        customer.proc.kill()
        customer.proc.wait()
