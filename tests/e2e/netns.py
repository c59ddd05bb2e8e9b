"""A private network namespace for one test.

    with Namespace(["10.200.0.1", "10.200.0.2"]) as ns:
        proc = ns.popen(["/usr/bin/python3", ...], stdout=subprocess.PIPE)

The namespace has only its own loopback, up, with the given addresses on it,
so no traffic of the test can leave it. Processes started through it are
ended (terminate, then kill) when the namespace goes.

    far = ns.linked("10.200.1.1", "10.200.1.2")

gives a second namespace joined to the first by a veth pair (the first end
has the first address, the second the second, both /24); the second reaches
the first's addresses in 10.200.0.0/24 through it. far.cut() takes the link
down, so that whatever runs there vanishes from the network without a word
(a FIN or a reset of a process killed afterwards goes nowhere), and
far.restore() brings it back. far.lossy(3) drops 3 % of the UDP packets
that cross the link, each way, at random (nftables: this kernel has no
netem); far.lossless() ends that. A linked namespace goes with the one it
was made from.
"""
import os
import subprocess
import uuid


class Namespace:
    def __init__(self, addresses=("10.200.0.1",)):
        self.name = "ravlon-" + uuid.uuid4().hex[:10]
        self.addresses = list(addresses)
        self.processes = []
        self.children = []
        self.link = None  # our end of the veth pair, in a linked namespace
        self.near = None  # the address of the far end of that pair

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
        for child in self.children:
            child.__exit__(None, None, None)
        self.children = []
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

    def linked(self, near, far):
        child = Namespace([]).__enter__()
        self.children.append(child)
        tag = uuid.uuid4().hex[:8]
        here, there = f"rv{tag}a", f"rv{tag}b"
        subprocess.run(["ip", "link", "add", here, "netns", self.name, "type", "veth",
                        "peer", "name", there, "netns", child.name], check=True)
        self.run(["ip", "addr", "add", f"{near}/24", "dev", here])
        self.run(["ip", "link", "set", here, "up"])
        child.run(["ip", "addr", "add", f"{far}/24", "dev", there])
        child.run(["ip", "link", "set", there, "up"])
        child.run(["ip", "route", "add", "10.200.0.0/24", "via", near, "dev", there])
        child.link = there
        child.near = near
        return child

    def cut(self):
        self.run(["ip", "link", "set", self.link, "down"])

    def restore(self):
        self.run(["ip", "link", "set", self.link, "up"])
        # The route went with the link.
        self.run(["ip", "route", "replace", "10.200.0.0/24", "via", self.near, "dev", self.link])

    def lossy(self, percent):
        rules = (f"table inet forlust {{\n"
                 f" chain in {{ type filter hook input priority 0; iifname \"{self.link}\" meta l4proto udp"
                 f" numgen random mod 100 < {percent} drop; }}\n"
                 f" chain out {{ type filter hook output priority 0; oifname \"{self.link}\" meta l4proto udp"
                 f" numgen random mod 100 < {percent} drop; }}\n}}\n")
        self.run(["nft", "-f", "-"], input=rules, text=True)

    def lossless(self):
        self.run(["nft", "delete", "table", "inet", "forlust"])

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
