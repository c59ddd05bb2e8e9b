"""The signalling test server's own protocol, both roles: a technician creates
a session, a guest joins with the five-digit server code, signals are relayed
both ways, a side that drops is away until it reconnects with its key, leave
ends it for the other side, and the controls refuse as told. (The program's
client is tested against the same server by its unit tests.)"""
import asyncio
import json
import ssl
import subprocess
import sys

import pytest
import websockets


def start(tools_dir, tmp_path, *extra):
    sys.path.insert(0, str(tools_dir / "signalserver"))
    import testcerts
    certs = testcerts.make(tmp_path / "certs")
    proc = subprocess.Popen(["/usr/bin/python3", str(tools_dir / "signalserver" / "server.py"),
                             "--cert", certs["good"][0], "--key", certs["good"][1], "--control-port", "0",
                             "--away-timeout", "1", *extra],
                            stdout=subprocess.PIPE, text=True)
    ports = json.loads(proc.stdout.readline())
    tls = ssl.create_default_context(cafile=certs["ca"])
    return proc, ports, tls


@pytest.fixture
def server(tools_dir, tmp_path):
    procs = []

    def make(*extra):
        proc, ports, tls = start(tools_dir, tmp_path, *extra)
        procs.append(proc)
        return ports, tls

    yield make
    for p in procs:
        p.kill()
        p.wait(timeout=10)


async def recv(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def hello(ws, role):
    await ws.send(json.dumps({"type": "hello", "protocol_version": 3, "role": role, "client_version": "t"}))
    reply = await recv(ws)
    assert reply["type"] == "welcome"


async def control(port, cmd):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write((json.dumps(cmd) + "\n").encode())
    await writer.drain()
    answer = json.loads(await asyncio.wait_for(reader.readline(), 5))
    writer.close()
    return answer


def run(coro):
    asyncio.run(asyncio.wait_for(coro, 30))


def test_console_and_guest_session(server):
    ports, tls = server()
    url = f"wss://localhost:{ports['port']}/ws"

    async def scenario():
        async with websockets.connect(url, ssl=tls) as console:
            await hello(console, "console")
            await console.send(json.dumps({"type": "create_session", "auth_token": "x", "case_reference": None}))
            created = await recv(console)
            assert created["type"] == "session_created"
            code = created["code"]
            assert len(code) == 5 and code.isdigit()
            assert int(created["session"]) < 2 ** 128

            guest = await websockets.connect(url, ssl=tls)
            await hello(guest, "guest")
            await guest.send(json.dumps({"type": "join_session", "code": code}))
            accepted = await recv(guest)
            assert accepted["type"] == "join_accepted"
            assert accepted["session"] == created["session"]
            assert (await recv(console))["type"] == "peer_joined"

            offer = {"type": "signal", "signal": "offer", "sdp": "v=0", "pake": [1, 2]}
            await console.send(json.dumps(offer))
            assert await recv(guest) == offer
            answer = {"type": "signal", "signal": "ice_candidate", "candidate": "c", "sdp_mid": None,
                      "sdp_mline_index": None}
            await guest.send(json.dumps(answer))
            assert await recv(console) == answer

            # A second guest is refused while the first is there.
            other = await websockets.connect(url, ssl=tls)
            await hello(other, "guest")
            await other.send(json.dumps({"type": "join_session", "code": code}))
            assert (await recv(other))["code"] == "session_full"
            await other.close()

            # The guest says it will come back, drops, and rejoins with its key.
            await guest.send(json.dumps({"type": "expect_return", "expect": True}))
            await asyncio.sleep(0.1)
            guest.transport.abort()
            assert (await recv(console))["type"] == "peer_restarting"
            back = await websockets.connect(url, ssl=tls)
            await hello(back, "guest")
            await back.send(json.dumps({"type": "reconnect", "key": accepted["reconnect_key"]}))
            again = await recv(back)
            assert again["type"] == "join_accepted"
            assert again["session"] == created["session"]
            assert again["reconnect_key"] != accepted["reconnect_key"]
            assert (await recv(console))["type"] == "peer_returned"
            # The guest that came back learns it too: it waits for this before
            # it builds a new peer connection.
            assert (await recv(back))["type"] == "peer_returned"

            # The old key is spent.
            stale = await websockets.connect(url, ssl=tls)
            await hello(stale, "guest")
            await stale.send(json.dumps({"type": "reconnect", "key": accepted["reconnect_key"]}))
            assert (await recv(stale))["code"] == "unauthorized"
            await stale.close()

            # A drop without expect_return is peer_away, and after the away
            # timeout peer_left.
            await back.send(json.dumps({"type": "expect_return", "expect": False}))
            await asyncio.sleep(0.1)
            back.transport.abort()
            assert (await recv(console))["type"] == "peer_away"
            left = await recv(console)
            assert left == {"type": "peer_left", "reason": "timeout"}

            # A new guest joins and leaves properly.
            last = await websockets.connect(url, ssl=tls)
            await hello(last, "guest")
            await last.send(json.dumps({"type": "join_session", "code": code}))
            assert (await recv(last))["type"] == "join_accepted"
            assert (await recv(console))["type"] == "peer_joined"
            await last.send(json.dumps({"type": "leave"}))
            assert await recv(console) == {"type": "peer_left", "reason": "left"}
            await last.close()

    run(scenario())


@pytest.mark.parametrize("stage,action,want", [
    ("hello", "error:client_too_old:Uppdatera", {"type": "error", "code": "client_too_old", "message": "Uppdatera"}),
    ("join", "error:rate_limited:Vänta", {"type": "error", "code": "rate_limited", "message": "Vänta"}),
    ("join", "unexpected", {"type": "peer_joined", "ice_servers": []}),
])
def test_refusals_by_control(server, stage, action, want):
    ports, tls = server()
    url = f"wss://localhost:{ports['port']}/ws"

    async def scenario():
        created = await control(ports["control_port"], {"cmd": "create_session"})
        assert len(created["full_code"]) == 8 and created["full_code"].startswith(created["code"])
        assert (await control(ports["control_port"], {"cmd": "on", "stage": stage, "action": action}))["ok"]
        async with websockets.connect(url, ssl=tls) as guest:
            await guest.send(json.dumps({"type": "hello", "protocol_version": 3, "role": "guest",
                                         "client_version": "t"}))
            reply = await recv(guest)
            if stage == "join":
                assert reply["type"] == "welcome"
                await guest.send(json.dumps({"type": "join_session", "code": created["code"]}))
                reply = await recv(guest)
            assert reply == want

    run(scenario())


def test_protocol_errors(server):
    ports, tls = server("--session", "00042")
    url = f"wss://localhost:{ports['port']}/ws"

    async def scenario():
        async with websockets.connect(url, ssl=tls) as ws:
            await ws.send(json.dumps({"type": "join_session", "code": "00042"}))
            assert (await recv(ws))["code"] == "protocol_error"  # hello first
            await ws.send(json.dumps({"type": "hello", "protocol_version": 2, "role": "guest", "client_version": "t"}))
            assert (await recv(ws))["code"] == "unsupported_version"
            await hello(ws, "guest")
            await ws.send(json.dumps({"type": "join_session", "code": "0042"}))
            assert (await recv(ws))["code"] == "protocol_error"
            await ws.send(json.dumps({"type": "join_session", "code": "00043"}))
            assert (await recv(ws))["code"] == "invalid_code"
            await ws.send(json.dumps({"type": "join_session", "code": "00042"}))
            assert (await recv(ws))["type"] == "join_accepted"
            # Relayed to the built-in technician, which only records it.
            await ws.send(json.dumps({"type": "signal", "signal": "answer"}))
        events = (await control(ports["control_port"], {"cmd": "received"}))["events"]
        texts = [e["data"] for e in events if e["event"] == "text"]
        assert json.loads(texts[-1]) == {"type": "signal", "signal": "answer"}
        sessions = (await control(ports["control_port"], {"cmd": "sessions"}))["sessions"]
        assert sessions[0]["code"] == "00042"

    run(scenario())
