"""Fixtures shared by the end-to-end tests."""
import os
import pathlib
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("RAVLON_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("RAVLON_BUILD_DIR", SOURCE / "build"))
TOOLS = SOURCE / "tools"

sys.path.insert(0, str(TOOLS))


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
