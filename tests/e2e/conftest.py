"""Fixtures shared by the end-to-end tests."""
import os
import pathlib
import shutil
import sys
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("RAVLON_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("RAVLON_BUILD_DIR", SOURCE / "build"))
TOOLS = SOURCE / "tools"

sys.path.insert(0, str(TOOLS))

# Shared test modules whose asserts should read as well as the tests' own.
pytest.register_assert_rewrite("privilegierad")


# Where a failed test's process logs are kept (its temporary folder goes with
# later runs), one folder per test.
KEPT_LOGS = BUILD / "e2e-loggar"
LOG_ENDINGS = (".err", ".txt", ".log")
TAIL_LINES = 60


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.failed:
        item.ravlon_failed = True


def keep_logs(folder, into):
    """Copies the process logs in `folder` (a tmpfs the test unmounts, say)
    into `into`, a folder of the test's own; what cannot be read is left."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        return
    for log in folder.rglob("*"):
        if log.is_file() and log.name.endswith(LOG_ENDINGS):
            target = pathlib.Path(into) / log.relative_to(folder)
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                shutil.copyfile(log, target)
            except OSError:
                pass


@pytest.fixture(autouse=True)
def logs_of_a_failed_test(request, tmp_path):
    """After a failed test: the logs of the processes it ran, which the
    fixtures keep in its temporary folder, are copied to KEPT_LOGS and their
    tails printed, so that a CI log shows them."""
    yield
    if not getattr(request.node, "ravlon_failed", False):
        return
    name = "".join(c if c.isalnum() or c in "-_." else "_" for c in request.node.nodeid.split("/")[-1])
    kept = KEPT_LOGS / name
    shutil.rmtree(kept, ignore_errors=True)  # an earlier run's
    keep_logs(tmp_path, kept)
    tails = []
    for log in sorted(kept.rglob("*")):
        if log.is_file():
            lines = log.read_text(errors="replace").splitlines()
            tails.append(f"----- {log} (the last {min(len(lines), TAIL_LINES)} of {len(lines)} lines)")
            tails.extend(lines[-TAIL_LINES:])
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print(f"\n===== the logs of {request.node.nodeid}, kept in {kept}")
        print("\n".join(tails) if tails else "(none)", flush=True)


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return BUILD


@pytest.fixture(scope="session")
def program() -> pathlib.Path:
    path = BUILD / "apps" / "ravlon-guest" / "ravlon-guest"
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return path


@pytest.fixture(scope="session")
def tools_dir() -> pathlib.Path:
    return TOOLS


@pytest.fixture
def test_ca(tmp_path):
    """A fresh CA and a server certificate for the given names (see tools/testca.py)."""
    import testca
    return testca.make(tmp_path / "ca")


@pytest.fixture
def xvfb_display():
    """A private virtual X display for one test, as its DISPLAY value. Unlike a
    real desktop it repeats no key held down: on a busy machine a key's
    release, typed by the test or injected by the program, may come later
    than the repeat delay, and a repeated digit makes another session code."""
    if not shutil.which("Xvfb"):
        pytest.fail("Xvfb is missing: run scripts/install-deps")
    import xvfb
    started = xvfb.start(options=("-r",))
    if not started:
        pytest.fail("Xvfb did not start")
    proc, display = started
    yield display
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except Exception:
        proc.kill()
        proc.wait()


def wait_for(what, predicate, timeout=30):
    """The first true value of `predicate`, asked every 0.1 s; fails the test after `timeout` s,
    naming `what` (a text, or a function giving one then, for what the last look saw)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    pytest.fail(f"waited in vain for {what() if callable(what) else what}")
