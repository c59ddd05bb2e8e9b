"""The signalling test server's --record file, read by the end-to-end tests."""
import json
import time


class Record:
    """The signalling server's --record file: what each connection sent, the
    reconnect keys it handed out and each side's arrivals."""

    def __init__(self, path):
        self.path = path

    def events(self):
        if not self.path.exists():
            return []
        return [json.loads(line) for line in self.path.read_text().splitlines() if line.strip()]

    def sent(self, role, kind):
        """The messages of `kind` sent by connections that said hello as `role`."""
        roles, out = {}, []
        for e in self.events():
            if e.get("event") != "text":
                continue
            msg = json.loads(e["data"])
            if msg.get("type") == "hello":
                roles[e["conn"]] = msg.get("role")
            elif msg.get("type") == kind and roles.get(e["conn"]) == role:
                out.append(msg)
        return out

    def keys(self, role):
        return [e["key"] for e in self.events() if e.get("event") == "key" and e["role"] == role]

    def arrivals(self, role):
        return len([e for e in self.events() if e.get("event") == "present" and e["role"] == role])

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > end:
                raise AssertionError(f"the server never saw it; events: {self.events()}")
            time.sleep(0.1)
