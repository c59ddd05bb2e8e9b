"""The console's file side against itself: encoding by hand from the message
table, and whole transfers between two in-memory consoles."""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filer  # noqa: E402


class Stopp(Exception):
    pass


class Konsol:
    """What filer.py uses of the console: messages, pump and the peer."""

    def __init__(self):
        self.messages = []
        self.inbox = asyncio.Queue()
        self.other = None
        self.peer = self
        self.lines = []

    def send(self, label, data):
        assert label == filer.KANAL
        assert len(data) <= 15360
        self.other.inbox.put_nowait(data)

    def emit(self, **fields):
        self.lines.append(fields)

    async def pump(self, until, seconds):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while not until():
            left = deadline - loop.time()
            if left <= 0:
                raise Stopp("tiden tog slut")
            try:
                data = await asyncio.wait_for(self.inbox.get(), left)
            except asyncio.TimeoutError:
                raise Stopp("tiden tog slut")
            filer.ta_emot(self.messages, data, self.emit)


def par():
    a, b = Konsol(), Konsol()
    a.other, b.other = b, a
    return a, b


def test_encoding_follows_the_table():
    assert filer.ack(5, 300) == bytes([4, 5, 0xAC, 0x02])
    assert filer.reject(1, "NotEnoughSpace") == bytes([2, 1, 2])
    assert filer.chunk(1, 0, b"ab") == bytes([3, 1, 0, 2]) + b"ab"
    assert filer.offer(1, "å", 1, bytes(32)) == bytes([0, 1, 2, 0xC3, 0xA5, 1]) + bytes(32)
    assert filer.avkoda(filer.abort(7, "Cancelled")) == {"typ": "Abort", "kanal": filer.KANAL, "transfer": 7,
                                                       "orsak": "Cancelled"}


def test_whole_file_and_a_cut_one_resumed(tmp_path):
    src = tmp_path / "ut.bin"
    src.write_bytes(os.urandom(14336 * 23 + 5))
    inbox = tmp_path / "in"
    inbox.mkdir()

    async def run(avbryt_vid):
        a, b = par()
        sent, got = await asyncio.gather(filer.skicka_fil(a, str(src), 5),
                                         filer.ta_emot_fil(b, str(inbox), 5, avbryt_vid))
        return sent, got

    sent, got = asyncio.run(run(14336 * 12))
    assert got["h"] == "fil-avbruten" and sent["utfall"] == "Abort"
    assert (inbox / "ut.bin.del").stat().st_size == 14336 * 12
    sent, got = asyncio.run(run(None))
    assert sent == {"utfall": "Verified", "bytes": src.stat().st_size, "fran": 14336 * 12}
    assert got["hash_ok"]
    assert (inbox / "ut.bin").read_bytes() == src.read_bytes()
