"""The console's NACK flood against RFC 4585's generic NACK, read back by hand."""
import os
import struct
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nackflod  # noqa: E402

US, GUEST = 0x11111111, 0x22222222


def read_back(packet):
    """(sender, media, numbers) of the NACK after the report, each number as named."""
    length = 4 * (struct.unpack("!H", packet[2:4])[0] + 1)
    assert packet[1] == 201 and packet[0] & 0x1F == 1 and struct.unpack("!I", packet[8:12])[0] == GUEST
    nack = packet[length:]
    assert nack[0] == 0x81 and nack[1] == 205 and len(nack) == 4 * (struct.unpack("!H", nack[2:4])[0] + 1)
    sender, media = struct.unpack("!II", nack[4:12])
    numbers = []
    for at in range(12, len(nack), 4):
        pid, blp = struct.unpack("!HH", nack[at:at + 4])
        numbers += [pid] + [(pid + bit + 1) & 0xFFFF for bit in range(16) if blp >> bit & 1]
    return sender, media, numbers


@pytest.mark.parametrize("numbers", [
    [7], list(range(100, 117)), list(range(100, 118)), [65534, 65535, 0, 1], [5, 9, 21, 22], list(range(0, 1000)),
])
def test_a_nack_names_exactly_its_numbers(numbers):
    sender, media, named = read_back(nackflod.nack_packet(US, GUEST, numbers))
    assert (sender, media, named) == (US, GUEST, numbers)


def test_the_numbers_of_a_flood_were_sent_and_small_ones_move():
    assert nackflod.named(500, 1000, 0) == [(500 - 1000 + i) & 0xFFFF for i in range(1000)]
    small = [nackflod.named(500, 4, k) for k in range(60)]
    assert all(max(n) < 500 and min(n) >= 500 - nackflod.SMA_INOM for n in small)
    assert len({tuple(n) for n in small}) > 20


@pytest.mark.parametrize("times, window, most", [
    ([], 1.0, 0), ([0.0, 0.5, 0.99, 1.0, 1.2], 1.0, 4), ([0.0, 0.5, 0.99, 1.0, 1.2], 0.4, 3), ([3.0] * 5, 1.0, 5),
])
def test_the_most_within_a_window(times, window, most):
    assert nackflod.storsta(times, window) == most
