"""Fixtures shared by the end-to-end tests."""
import os
import pathlib
import sys
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("RAVLON_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("RAVLON_BUILD_DIR", SOURCE / "build"))
TOOLS = SOURCE / "tools"

sys.path.insert(0, str(TOOLS))

# Shared test modules whose asserts should read as well as the tests' own.
pytest.register_assert_rewrite("privilegierad")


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
    """A private virtual X display for one test, as its DISPLAY value. Like a
    real desktop it does not reset when its last client goes: a reset would
    refuse a program that connects in that moment."""
    import shutil
    if not shutil.which("Xvfb"):
        pytest.fail("Xvfb is missing: run scripts/install-deps")
    import xvfb
    started = xvfb.start(options=("-noreset",))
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
