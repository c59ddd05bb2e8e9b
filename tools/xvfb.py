"""A private virtual X display, for the tests and scripts/run-session.py."""
import os
import random
import subprocess


def start(screen="1280x800x24", options=(), attempts=5):
    """Starts Xvfb on a free display; (process, ":N"), or None when it never came up.

    Like a real desktop it does not reset when its last client goes: a reset
    refuses a client that connects in that moment, such as the program
    opening its window just after a probe of the display or an xdotool
    search has closed its connection.

    The number is drawn at random, not the lowest free one: the lowest puts a
    new server where another has just gone away, and a client in another
    network namespace, which reaches the server only through its socket file,
    was seen to find no display there. A number already taken makes the
    server die before it reports; it is simply started again on another."""
    for _ in range(attempts):
        read_fd, write_fd = os.pipe()
        chosen = random.randrange(100, 30000)
        proc = subprocess.Popen(["Xvfb", f":{chosen}", "-displayfd", str(write_fd), "-screen", "0", screen,
                                 "-nolisten", "tcp", "-noreset", *options],
                                pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as reader:
            while not number.endswith(b"\n"):
                chunk = reader.read(1)
                if not chunk:
                    break
                number += chunk
        if number.strip():
            return proc, ":" + number.decode().strip()
        proc.kill()
        proc.wait()
    return None
