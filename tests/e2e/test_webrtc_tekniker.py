"""The technician console's own message encoding and pairing, against the
fixed bytes of the protocol tables (the console must be right on its own
before it can judge the program)."""
import sys

import pytest

from conftest import TOOLS

sys.path.insert(0, str(TOOLS / "tekniker"))
import kodning  # noqa: E402
import parning  # noqa: E402


@pytest.mark.parametrize("value, wire", [
    (0, "00"), (127, "7f"), (128, "8001"), (300, "ac02"), (15360, "8078"), (4294967295, "ffffffff0f"),
])
def test_varint(value, wire):
    assert kodning.varint(value).hex() == wire
    assert kodning.Lasare(bytes.fromhex(wire)).varint(32) == value


@pytest.mark.parametrize("value, wire", [(-1, "01"), (1, "02"), (-2, "03"), (2, "04"),
                                         (-32768, "ffff03"), (32767, "feff03")])
def test_zigzag(value, wire):
    assert kodning.varint(kodning.zigzag(value, 16)).hex() == wire
    assert kodning.Lasare(bytes.fromhex(wire)).signed(16) == value


@pytest.mark.parametrize("wire", ["808080808000", "8080808010"])
def test_long_varint_refused(wire):
    with pytest.raises(kodning.Avkodningsfel):
        kodning.Lasare(bytes.fromhex(wire)).varint(32)


@pytest.mark.parametrize("msg, wire", [
    (("Ping", "1", "2"), "090102"),
    (("RequestConsent", "FileTransfer"), "0103"),
    (("Introduce", "Ana", "Org"), "0003416e61034f726700"),
    (("VideoLoss", "300", "1"), "11ac0201"),
])
def test_control_messages(msg, wire):
    assert kodning.control(*msg).hex() == wire


@pytest.mark.parametrize("wire, want", [
    ("070102", {"typ": "Pong", "nonce": 1, "sent_at_ms": 2}),
    ("000201", {"typ": "ConsentAnswer", "kind": "Clipboard", "granted": True}),
    ("120100", {"typ": "VideoPath", "value": "H264"}),
    ("1200", {"typ": "VideoPath", "value": None}),
    ("140101", {"typ": "PowerState", "value": {"SkarmSlackt": {"locket_stangt": True}}}),
    ("130100", {"typ": "LockKeys", "caps": True, "num": False}),
    ("09", {"typ": "Greeting"}),
])
def test_guest_messages(wire, want):
    assert kodning.guest(bytes.fromhex(wire)) == want


@pytest.mark.parametrize("wire", ["15", "1202", "0002"])
def test_guest_messages_refused(wire):
    with pytest.raises(kodning.Avkodningsfel):
        kodning.guest(bytes.fromhex(wire))


def test_password_tail_and_session_bytes():
    pw = parning.password(1, 12345007)
    assert len(pw) == 33
    assert pw[14:30] == bytes(15) + b"\x01"
    assert pw[-3:] == b"007"
    assert parning.password(1, 12345000)[-3:] == b"000"


def test_two_consoles_agree_only_with_the_same_code():
    """Side A against python3-spake2's own side B: same code, same key."""
    from spake2 import SPAKE2_B
    a = parning.SidaA(77, 12345678)
    b = SPAKE2_B(parning.password(77, 12345678), idA=parning.ID_A, idB=parning.ID_B)
    msg_b = b.start()
    key_a = a.finish(msg_b)
    key_b = parning.HKDF(algorithm=parning.hashes.SHA256(), length=32, salt=parning.session_bytes(77),
                         info=parning.LABEL).derive(b.finish(a.message))
    assert key_a == key_b
    auth = parning.make_auth(key_a, True, "v=0\r\n")
    assert parning.check_auth(key_b, True, "v=0\r\n", auth)
    assert not parning.check_auth(key_b, False, "v=0\r\n", auth)
    assert not parning.check_auth(key_b, True, "v=0\n", auth)


def test_strip_overlay_keeps_crlf():
    sdp = "v=0\r\na=candidate:1 1 UDP 1 100.64.0.1 5 typ host\r\na=candidate:1 1 UDP 1 100.128.0.1 5 typ host\r\n"
    assert parning.strip_overlay(sdp) == "v=0\r\na=candidate:1 1 UDP 1 100.128.0.1 5 typ host\r\n"
