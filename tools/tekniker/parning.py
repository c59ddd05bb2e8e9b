"""Side A of the pairing proof, for the technician's console: SPAKE2 over
Ed25519 (python3-spake2), the binding key, and the tags over the session
descriptions. The constants are the ones both sides of the system share."""
import hashlib
import hmac
import os
import re
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from spake2 import SPAKE2_A

PREFIX = b"ravlon-parning"
ID_A = b"ravlon-tekniker"
ID_B = b"ravlon-kund"
LABEL = b"ravlon-bindning-fingeravtryck"


def session_bytes(session: int) -> bytes:
    return session.to_bytes(16, "big")


def password(session: int, code: int) -> bytes:
    return PREFIX + session_bytes(session) + b"%03d" % (code % 1000)


class SidaA:
    """One handshake of the console."""

    def __init__(self, session: int, code: int):
        self.session = session
        self._spake = SPAKE2_A(password(session, code), idA=ID_A, idB=ID_B)
        self.message = self._spake.start()  # b"A" + 32 bytes

    def finish(self, their_message: bytes) -> bytes:
        """The binding key; raises on a broken message."""
        transcript = self._spake.finish(bytes(their_message))
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=session_bytes(self.session),
                    info=LABEL).derive(transcript)


def tag(key: bytes, answer: bool, sdp: str, nonce: bytes) -> bytes:
    label = b"answer" if answer else b"offer"
    body = sdp.encode("utf-8")
    msg = b"".join(struct.pack(">Q", len(x)) + x for x in (label, body, bytes(nonce)))
    return hmac.new(key, msg, hashlib.sha256).digest()


def make_auth(key: bytes, answer: bool, sdp: str) -> dict:
    nonce = os.urandom(16)
    return {"nonce": list(nonce), "mac": list(tag(key, answer, sdp, nonce))}


def check_auth(key: bytes, answer: bool, sdp: str, auth: dict) -> bool:
    want = tag(key, answer, sdp, bytes(auth["nonce"]))
    return hmac.compare_digest(want, bytes(auth["mac"]))


_OVERLAY = re.compile(r"^a=candidate:.* 100\.(6[4-9]|[7-9]\d|1[01]\d|12[0-7])\.\d+\.\d+ ")


def strip_overlay(sdp: str) -> str:
    """The offer without candidate lines in 100.64.0.0/10, CRLF kept."""
    lines = sdp.split("\n")
    kept = [l for l in lines if not _OVERLAY.match(l.rstrip("\r"))]
    return "\n".join(kept)
