"""Start-up of ravlon-guest in its roles: log files, banner, errors, panics."""
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

from conftest import BUILD, wait_for

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+0[12]:00"
VERSION = "0.9.111"


@pytest.fixture(scope="session")
def start_driver(build_dir):
    """The program's start-up with a panic on purpose and a crash box that
    writes a file, injected by a test driver."""
    path = build_dir / "tests" / "drivers" / "start" / "ravlon-start-driver"
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return path


def panicking(driver, how, box=None):
    """The driver's arguments before the program's own."""
    args = [str(driver), "--panik", how]
    if box is not None:
        args += ["--felruta", str(box)]
    return [*args, "--"]


def base_env(home, **extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        # Never reach the real log collector from a test.
        "RAVLON_LOGG_UPPLADDNING": "av",
    }
    env.update(extra)
    return env


def run(program, args, env, timeout=30):
    return subprocess.run([str(program), *args], env=env, capture_output=True, timeout=timeout)


def lines(path):
    return path.read_text(encoding="utf-8").splitlines()


def only(found):
    assert len(found) == 1, found
    return found[0]


def in_protected_namespace(program, args, env, varlib, timeout=30):
    """Runs the program with a test folder mounted over /var/lib in a private mount namespace."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a mount namespace")
    script = 'mount --bind "$0" /var/lib && exec "$@"'
    cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(varlib), str(program), *args]
    return subprocess.run(cmd, env=env, capture_output=True, timeout=timeout)


def test_customer_logs_banner_and_fails_with_causes(program, tmp_path):
    r = run(program, [], base_env(tmp_path))
    assert r.returncode == 1
    # Without a display the customer's window cannot open; the role ends with that cause. The
    # customer's box, with no display to show it on, goes to standard error first.
    folder = tmp_path / "ravlon" / "log"
    cause = "kunde inte skapa fönsterloopen: X11: The DISPLAY environment variable is missing"
    assert r.stderr.decode() == (f"Quarvell fjärrhjälp: Quarvell fjärrhjälp {VERSION} kunde inte öppna sitt fönster."
                                 f"\n\n{cause}\n\nLoggen ligger i {folder}.\n"
                                 f"Error: kunde inte öppna fönstret\n\nCaused by:\n    {cause}\n")

    for d in (tmp_path / "ravlon", folder):
        assert stat.S_IMODE(d.stat().st_mode) == 0o700
    log = lines(folder / "ravlon-kund-logg.txt")
    expected = [
        "loggningen igång fil=true uppladdning=false",
        f"RAVLON kundklient startar version={VERSION}",
        None,  # the Windows line, checked below
        "tjänstens och agentens loggar ligger i /var/lib/ravlon",
    ]
    # The start-up comes first; the window's failure follows it. The encoder probe runs beside the
    # window, so its line may land before or after the failure.
    failure = (" ERROR kunde inte öppna fönstret: kunde inte skapa fönsterloopen: "
               "X11: The DISPLAY environment variable is missing")
    assert [line for line in log[len(expected):] if line.endswith(failure)], log
    for line, text in zip(log, expected):
        assert re.fullmatch(STAMP + "  INFO .*", line), line
        if text:
            assert line.endswith("  INFO " + text), line
    assert re.fullmatch(STAMP + r"  INFO Windows produkt=.+ utgava=.+ typ=\? version=.+ bygge=.+", log[2]), log[2]


def test_after_restart_uses_its_own_file(program, tmp_path):
    r = run(program, ["--okand", "--efter-omstart"], base_env(tmp_path))
    assert r.returncode == 1
    folder = tmp_path / "ravlon" / "log"
    assert sorted(p.name for p in folder.iterdir()) == ["ravlon-omstart-logg.txt"]


def test_window_role_logs_without_protected_dir_line(program, tmp_path):
    r = run(program, ["--fonster", r"\\.\pipe\ravlon-fonster-77"], base_env(tmp_path))
    assert r.returncode == 1
    # No agent serves its pipes.
    assert r.stderr.decode().startswith("Error: kunde inte öppna vy-röret \\\\.\\pipe\\ravlon-fonster-77-vy: ")
    log = (tmp_path / "ravlon" / "log" / "ravlon-fonster-logg.txt").read_text()
    assert "RAVLON kundklient startar" in log
    assert "tjänstens och agentens" not in log


def test_invalid_pipe_argument_makes_a_customer(program, tmp_path):
    r = run(program, ["--fonster", r"\\.\pipe\ravlon-../x"], base_env(tmp_path))
    assert r.returncode == 1
    assert "\nError: kunde inte öppna fönstret\n" in r.stderr.decode()
    assert (tmp_path / "ravlon" / "log" / "ravlon-kund-logg.txt").exists()


def test_input_helper_logs_to_stdout_only(program, tmp_path):
    args = ["--input-helper", r"\\.\pipe\ravlon-input-5"]
    quiet = run(program, args, base_env(tmp_path))
    assert quiet.returncode == 1
    assert quiet.stdout == b""  # base "warn": the info banner stays out
    assert not (tmp_path / "ravlon").exists()

    loud = run(program, args, base_env(tmp_path, RAVLON_LOG="info", NO_COLOR="1"))
    out = loud.stdout.decode().splitlines()
    assert re.fullmatch(STAMP + f"  INFO RAVLON kundklient startar version={VERSION}", out[0]), out
    assert not any("loggningen igång" in l for l in out)

    coloured = run(program, args, base_env(tmp_path, RAVLON_LOG="info"))
    assert b"\x1b[32m INFO\x1b[0m RAVLON kundklient startar" in coloured.stdout


def test_log_file_behind_a_link_is_refused(program, tmp_path):
    folder = tmp_path / "ravlon" / "log"
    folder.mkdir(parents=True, mode=0o700)
    os.chmod(tmp_path / "ravlon", 0o700)
    target = tmp_path / "annan.txt"
    target.write_text("orörd\n")
    (folder / "ravlon-kund-logg.txt").symlink_to(target)
    r = run(program, [], base_env(tmp_path, RAVLON_LOG="info", NO_COLOR="1"))
    assert r.returncode == 1
    assert target.read_text() == "orörd\n"
    # No file and no upload: the lines go to standard output.
    assert f"INFO RAVLON kundklient startar version={VERSION}" in r.stdout.decode()


@pytest.mark.parametrize(
    "args, file, started, result, failure",
    [
        # Nobody serves the install pipe.
        (["--installera", r"\\.\pipe\ravlon-installera-9"], "ravlon-installera-logg.txt",
         r"installationen startar ror=\\.\pipe\ravlon-installera-9 version=" + VERSION, "installationen",
         r"kunde inte ta emot återkomsten: kunde inte ansluta till installationsröret \\.\pipe\ravlon-installera-9: "),
        (["--tjanst", "x"], "ravlon-tjanst-logg.txt", f"tjänsten startar mot SCM version={VERSION}", "tjänsten",
         None),
        (["--agent"], "ravlon-agent-logg.txt", f"agenten startar version={VERSION}", "agenten",
         "ingen sparad återkomst att ansluta med"),
    ],
)
def test_protected_roles_log_their_failure(program, tmp_path, args, file, started, result, failure):
    varlib = tmp_path / "varlib"
    varlib.mkdir()
    r = in_protected_namespace(program, args, base_env(tmp_path), varlib)
    assert r.returncode == 1, r.stderr
    if result == "tjänsten":
        # Not started by the service manager: no service of that name is registered.
        failure = ("StartServiceCtrlDispatcherW misslyckades: processen startades inte som tjänst: "
                   "tjänsten finns inte")
        assert r.stderr.decode() == f"Error: {failure}\n"
        log = lines(varlib / "ravlon" / file)
        assert any(l.endswith("  INFO " + started) for l in log)
        only([l for l in log if l.endswith(f"ERROR {result} misslyckades: {failure}")])
        return
    assert r.stderr.decode().startswith("Error: " + failure.split(": ")[0]), r.stderr
    protected = varlib / "ravlon"
    st = protected.stat()
    assert stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0
    log = lines(protected / file)
    assert any(l.endswith(f"  INFO RAVLON kundklient startar version={VERSION}") for l in log), log
    assert not any("tjänstens och agentens" in l for l in log)
    if started:
        assert any(l.endswith("  INFO " + started) for l in log)
    only([l for l in log if f"ERROR {result} misslyckades: {failure}" in l])
    assert not (tmp_path / "ravlon").exists()


def test_protected_dir_not_ours_is_moved_aside(program, tmp_path):
    varlib = tmp_path / "varlib"
    (varlib / "ravlon").mkdir(parents=True)
    os.chmod(varlib / "ravlon", 0o777)
    (varlib / "ravlon" / "planterad").write_text("x")
    # Made by another account than root: not ours.
    os.chown(varlib / "ravlon", 65534, 65534)
    r = in_protected_namespace(program, ["--agent"], base_env(tmp_path), varlib)
    assert r.returncode == 1
    names = sorted(p.name for p in varlib.iterdir())
    assert names[0] == "ravlon" and names[1].startswith("ravlon.ej-betrodd-"), names
    assert stat.S_IMODE((varlib / "ravlon").stat().st_mode) == 0o700
    assert (varlib / "ravlon" / "ravlon-agent-logg.txt").exists()


def test_roots_open_protected_dir_is_sealed_and_swept(program, tmp_path):
    """Root's own directory is kept, but closed again and emptied of what others planted in it."""
    varlib = tmp_path / "varlib"
    (varlib / "ravlon").mkdir(parents=True)
    os.chmod(varlib / "ravlon", 0o777)
    target = tmp_path / "offer.txt"
    target.write_text("orörd\n")
    planted = varlib / "ravlon" / "ravlon-agent-logg.txt"
    planted.symlink_to(target)
    os.lchown(planted, 65534, 65534)
    (varlib / "ravlon" / "ravlon-tjanst-logg.txt").write_text("äldre rad\n")
    r = in_protected_namespace(program, ["--agent"], base_env(tmp_path), varlib)
    assert r.returncode == 1
    assert sorted(p.name for p in varlib.iterdir()) == ["ravlon"]
    st = (varlib / "ravlon").stat()
    assert stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0
    assert target.read_text() == "orörd\n"
    log = varlib / "ravlon" / "ravlon-agent-logg.txt"
    assert not log.is_symlink() and "RAVLON kundklient startar" in log.read_text()
    assert (varlib / "ravlon" / "ravlon-tjanst-logg.txt").read_text() == "äldre rad\n"


@pytest.mark.parametrize("owner, resumed", [(None, True), (65534, False)])
def test_start_after_restart_resumes_from_the_record_beside_the_program(program, tmp_path, owner, resumed):
    """The run-once entry starts the program once; the customer's own record beside it is used up and resumed."""
    if owner is not None and os.geteuid() != 0:
        pytest.skip("chown needs root")
    copy = tmp_path / "prog" / "ravlon-guest"
    copy.parent.mkdir()
    shutil.copy2(program, copy)
    server = "wss://127.0.0.1:9/ws"
    record = copy.parent / "ravlon-aterkomst"
    record.write_text(f"{server}\nnyckel\n00012345\nskärm\n{int(time.time())}\n", encoding="utf-8")
    os.chmod(record, 0o600)
    if owner is not None:
        os.chown(record, owner, owner)
    entry = tmp_path / "cfg" / "autostart" / "ravlon.desktop"
    entry.parent.mkdir(parents=True)
    entry.write_text("[Desktop Entry]\n")
    env = base_env(tmp_path, XDG_CONFIG_HOME=str(tmp_path / "cfg"), RAVLON_SIGNALSERVER=server)
    r = run(copy, ["--efter-omstart"], env)
    assert r.returncode == 1, r.stderr  # no display for the window
    assert not entry.exists()
    assert not record.exists()
    log = (tmp_path / "ravlon" / "log" / "ravlon-omstart-logg.txt").read_text()
    assert ("återansluter efter omstart" in log) == resumed
    assert ("återkomstfilen ägs inte av kunden, kastas agare=65534" in log) == (not resumed)
    assert "nyckel" not in log and "00012345" not in log


def crash_line(log_path):
    crash = only([l for l in lines(log_path) if " ERROR programmet kraschade info=" in l])
    assert re.fullmatch(STAMP + " ERROR programmet kraschade info=.+", crash), crash
    return crash.split(" info=", 1)[1]


@pytest.mark.parametrize(
    "trigger, expected",
    [
        ("huvudtrad", r"tråden '.+' vid main\.cpp:\d+: testpanik på begäran"),
        ("annan-trad", r"tråden '.+': ohanterat undantag: testundantag på begäran"),
    ],
)
def test_customer_panic_logs_shows_box_and_aborts(start_driver, tmp_path, trigger, expected):
    box = tmp_path / "ruta.txt"
    driver, *args = panicking(start_driver, trigger, box)
    r = run(driver, args, base_env(tmp_path))
    assert r.returncode == -signal.SIGABRT
    info = crash_line(tmp_path / "ravlon" / "log" / "ravlon-kund-logg.txt")
    assert re.fullmatch(expected, info), info
    folder = tmp_path / "ravlon" / "log"
    text = f"Quarvell fjärrhjälp {VERSION} kraschade.\n\n{info}\n\nLoggen ligger i {folder}."
    assert box.read_bytes() == text.encode() + b"\0"


def test_window_panic_shows_no_box(start_driver, tmp_path):
    box = tmp_path / "ruta.txt"
    driver, *args = panicking(start_driver, "huvudtrad", box)
    r = run(driver, [*args, "--fonster", r"\\.\pipe\ravlon-fonster-3"], base_env(tmp_path))
    assert r.returncode == -signal.SIGABRT
    crash_line(tmp_path / "ravlon" / "log" / "ravlon-fonster-logg.txt")
    assert not box.exists()


def test_agent_panic_shows_no_box(start_driver, tmp_path):
    varlib = tmp_path / "varlib"
    varlib.mkdir()
    box = tmp_path / "ruta.txt"
    driver, *args = panicking(start_driver, "annan-trad", box)
    r = in_protected_namespace(driver, [*args, "--agent"], base_env(tmp_path), varlib)
    assert r.returncode == -signal.SIGABRT
    crash_line(varlib / "ravlon" / "ravlon-agent-logg.txt")
    assert not box.exists()


def test_program_has_no_runpath(program):
    out = subprocess.run(["readelf", "-d", str(program)], capture_output=True, check=True).stdout.decode()
    assert "RUNPATH" not in out and "RPATH" not in out


def test_real_error_box_appears_and_closes(start_driver, tmp_path, xvfb_display):
    """The program's own crash box is a real X11 window; a key closes it and the process aborts."""
    if not shutil.which("xdotool"):
        pytest.skip("needs xdotool")
    display = xvfb_display
    env = base_env(tmp_path, DISPLAY=display)
    proc = subprocess.Popen(panicking(start_driver, "huvudtrad"), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        xenv = {"PATH": env["PATH"], "DISPLAY": display}
        deadline = time.monotonic() + 20
        while True:
            found = subprocess.run(["xdotool", "search", "--name", "Quarvell"], env=xenv,
                                   capture_output=True, timeout=10)
            if found.stdout.split() or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(0.1)
        assert found.stdout.split(), (found, proc.poll())
        window = found.stdout.decode().split()[0]
        name = subprocess.run(["xprop", "-id", window, "_NET_WM_NAME"], env=xenv, capture_output=True, timeout=10)
        if name.returncode == 0:  # xprop prints the UTF-8 bytes in octal
            assert r'"Quarvell fj\303\244rrhj\303\244lp"' in name.stdout.decode(), name.stdout
        assert proc.poll() is None  # the box holds the crashing process
        subprocess.run(["xdotool", "key", "--window", window, "Return"], env=xenv, capture_output=True, timeout=10)
        proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGABRT
    crash_line(tmp_path / "ravlon" / "log" / "ravlon-kund-logg.txt")


# What any other local user can read of a process: its command line and the
# names of its threads.
PEEK = r"""
import os, sys
pid = sys.argv[1]
print(repr(open(f"/proc/{pid}/cmdline", "rb").read()))
for task in os.listdir(f"/proc/{pid}/task"):
    try:
        print(open(f"/proc/{pid}/task/{task}/comm").read().strip())
    except FileNotFoundError:
        pass  # a thread that ended after the listing
"""


def peek_as_another_user(pid):
    """The command line and the thread names of `pid`, as user 65534 sees them."""
    peek = subprocess.run(["/usr/bin/python3", "-c", PEEK, str(pid)], user=65534, group=65534,
                          capture_output=True, text=True, timeout=30)
    assert peek.returncode == 0, peek.stderr
    cmdline, *threads = peek.stdout.splitlines()
    return cmdline, threads


def copy_with_code(program, tmp_path, code="12345678"):
    """The program under a file name that carries `code`."""
    copy = tmp_path / "prog" / f"ravlon-guest-{code}"
    copy.parent.mkdir()
    shutil.copy2(program, copy)
    return copy


def full_pipe():
    """A pipe whose buffer is full: the first write to it blocks."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def test_the_code_is_wiped_before_the_first_step_of_the_start(program, tmp_path):
    """The program is held at its very first log line (standard output is a
    full pipe): by then the code must already be gone from what other users
    can list."""
    if os.geteuid() != 0:
        pytest.skip("needs root to look as another user")
    copy = copy_with_code(program, tmp_path)
    # A file where the home folder should be: no log file, so lines go to standard output.
    home = tmp_path / "inget-hem"
    home.write_text("")
    env = base_env(home, RAVLON_LOG="info", RAVLON_NO_UPDATE="1", DISPLAY=":99")
    read_end, write_end = full_pipe()
    proc = subprocess.Popen([str(copy)], env=env, stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        # Its main thread is blocked writing to standard output (write, fd 1).
        syscall = f"/proc/{proc.pid}/syscall"
        deadline = time.monotonic() + 60
        while not open(syscall).read().startswith("1 0x1 "):
            assert proc.poll() is None and time.monotonic() < deadline, "the program never wrote a line"
            time.sleep(0.05)
        cmdline, threads = peek_as_another_user(proc.pid)
        assert "12345" not in cmdline, cmdline
        assert threads and all("12345" not in name for name in threads), threads
    finally:
        proc.kill()
        proc.wait()
        os.close(read_end)


def test_no_shared_library_sees_the_code_in_the_file_name(program, tmp_path):
    """The code leaves the command line and the process name before any
    shared library runs its constructor: a preloaded library's constructor
    writes down what every local user could list at that moment."""
    driver = BUILD / "tests" / "drivers" / "konstruktor" / "libravlon-konstruktor-driver.so"
    if not driver.exists():
        pytest.skip(f"{driver} is not built")
    copy = copy_with_code(program, tmp_path)
    seen = tmp_path / "sett"
    env = base_env(tmp_path, RAVLON_NO_UPDATE="1", DISPLAY=":99", LD_PRELOAD=str(driver),
                   RAVLON_KONSTRUKTOR_UT=str(seen))
    proc = subprocess.Popen([str(copy)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the library's constructor", lambda: seen.exists() and seen.read_text().count("\n") >= 2)
    finally:
        proc.kill()
        proc.wait()
    cmdline, name = seen.read_text().splitlines()[:2]
    # The area of the arguments stays as long, its rest empty.
    assert cmdline.rstrip(" ") == "ravlon-guest" and name == "ravlon-guest", (cmdline, name)


def test_the_code_in_the_file_name_is_not_left_in_the_process_list(program, tmp_path, xvfb_display):
    if os.geteuid() != 0:
        pytest.skip("needs root to look as another user")
    copy = copy_with_code(program, tmp_path)
    env = base_env(tmp_path, DISPLAY=xvfb_display, RAVLON_SIGNALSERVER="wss://127.0.0.1:9/ws",
                   RAVLON_NO_UPDATE="1", RAVLON_INGEN_FORHOJNING="1", RAVLON_RENDERARE="mjukvara")
    proc = subprocess.Popen([str(copy)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = tmp_path / "ravlon" / "log" / "ravlon-kund-logg.txt"
    try:
        deadline = time.monotonic() + 60
        while not (log.exists() and "kod hämtad ur filnamnet" in log.read_text(errors="replace")):
            assert proc.poll() is None and time.monotonic() < deadline, "the code was never read"
            time.sleep(0.1)
        cmdline, threads = peek_as_another_user(proc.pid)
        assert cmdline.startswith("b'ravlon-guest\\x00") and "12345" not in cmdline, cmdline
        assert threads and all("guest-1" not in name and "12345" not in name for name in threads), threads
        assert "ravlon-guest" in threads
    finally:
        proc.kill()
        proc.wait()
