"""The other side of one pairing, played by Debian's python3-spake2.

Arguments (all hex): side (A or B), password, identity A, identity B, the
C++ side's message, HKDF salt, HKDF info. Prints three hex lines: this side's
message, the transcript key, and HKDF-SHA256(salt, transcript key, info, 32).
"""
import hashlib
import sys

from hkdf import Hkdf
from spake2 import SPAKE2_A, SPAKE2_B


def main():
    side, pw, id_a, id_b, theirs, salt, info = sys.argv[1:8]
    cls = SPAKE2_A if side == "A" else SPAKE2_B
    peer = cls(bytes.fromhex(pw), idA=bytes.fromhex(id_a), idB=bytes.fromhex(id_b))
    mine = peer.start()
    key = peer.finish(bytes.fromhex(theirs))
    binding = Hkdf(bytes.fromhex(salt), key, hash=hashlib.sha256).expand(bytes.fromhex(info), 32)
    print(mine.hex())
    print(key.hex())
    print(binding.hex())


if __name__ == "__main__":
    main()
