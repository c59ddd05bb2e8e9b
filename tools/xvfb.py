"""A private virtual X display, for the tests and scripts/run-session.py."""
import os
import subprocess


def start(screen="1280x800x24", options=(), attempts=5):
    """Starts Xvfb on a free display; (process, ":N"), or None when it never came up.

    Two servers started at once can pick the same free number and one of them
    then dies before it reports; that one is simply started again."""
    for _ in range(attempts):
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp", *options],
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
