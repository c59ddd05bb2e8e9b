"""A private network namespace for one test.

    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        proc = ns.popen(["/usr/bin/python3", ...], stdout=subprocess.PIPE)

The namespace has only its own loopback, up, with the given addresses on it,
so no traffic of the test can leave it. Processes started through it are
ended (terminate, then kill) when the namespace goes.
"""
import os
import subprocess
import uuid


class Namespace:
    def __init__(self, addresses=("10.200.0.1",)):
        self.name = "ravlon-" + uuid.uuid4().hex[:10]
        self.addresses = list(addresses)
        self.processes = []

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            self.run(["ip", "link", "set", "lo", "up"])
            for address in self.addresses:
                self.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
        except Exception:
            subprocess.run(["ip", "netns", "del", self.name])
            raise
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            if p.poll() is None:
                p.terminate()
        for p in self.processes:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        subprocess.run(["ip", "netns", "del", self.name])
        return False

    def command(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv, **kw):
        kw.setdefault("check", True)
        return subprocess.run(self.command(argv), **kw)

    def popen(self, argv, **kw):
        env = dict(os.environ)
        env.update(kw.pop("env", {}) or {})
        p = subprocess.Popen(self.command(argv), env=env, **kw)
        self.processes.append(p)
        return p
