#!/usr/bin/python3
"""Signalling test server: the service's side of the signalling protocol.

Speaks JSON text frames over a secure WebSocket (wss://<host>:<port>/<any path>)
to both roles: a technician ("console") creates a session, a guest joins it
with the five-digit server part of the code, and the server relays signals
between them. Written from the protocol alone; it shares no code with the
program.

Protocol (one JSON object per text frame):
  client -> server: hello{protocol_version, role, client_version},
    create_session{auth_token, case_reference}, join_session{code},
    reconnect{key[, auth_token]}, signal{signal, ...payload}, expect_return{expect},
    leave
  server -> client: welcome{protocol_version, server_version, min_client_version},
    session_created{session, code, expires_in_secs, operator_name, reconnect_key},
    join_accepted{session, ice_servers, reconnect_key}, peer_joined{ice_servers},
    signal{signal, ...payload}, peer_left{reason}, peer_restarting, peer_returned
    {ice_servers}, peer_away, reconnected{session, ice_servers, reconnect_key},
    error{code, message}
  A side that drops without leave is "away" to the other side (peer_restarting
  when it had said expect_return true, else peer_away) until it reconnects with
  its reconnect key (the answer is join_accepted for a guest and reconnected
  for a technician, or --reconnect-reply; it carries a fresh key; when the
  other side is there, both sides get peer_returned) or --away-timeout passes
  (peer_left "timeout"). leave gives the other side peer_left "left".

Command line:
  server.py --cert server.pem --key server.key [--host 127.0.0.1] [--port 0]
            [--control-port N] [--record events.jsonl] [--session 12345]
            [--ice-servers JSON] [--auth-token TOKEN] [--away-timeout SECONDS]
            [--reconnect-reply join_accepted|reconnected]
            [--on STAGE=ACTION ...] [--after-join ACTION ...]
            [--ping-interval SECONDS]
  On start it prints one line of JSON to stdout:
  {"port": <wss port>, "control_port": <port or null>} and then serves until
  killed (SIGTERM/SIGINT).

  --ping-interval SECONDS  WebSocket pings to every client that often (20),
                   as a real server keeps an idle connection alive; a client
                   that leaves a ping unanswered as long is dropped. 0: no
                   pings at all, for tests that need the line silent.
  --session CODE   creates a session with that server code at start, held by
                   a silent built-in technician (for guest-only tests).
  --record PATH    appends one JSON line per event: {"conn", "event": "connect",
                   "path", "headers"}, {"conn", "event": "text", "data"},
                   {"conn", "event": "binary", "size"}, {"conn", "event":
                   "closed", "code", "reason"} (code 1005: close frame without
                   status; 1006: no close frame), {"event": "key", "role",
                   "key"} for each reconnect key handed out, {"event":
                   "present", "role"} each time a side joins or comes back.

Test controls (misbehaviour), per stage: STAGE is hello, create, join or
reconnect; ACTION is one of
  normal            answer as the protocol says (the default)
  silent            send nothing
  pings[:SECS]      send only WebSocket pings, every SECS (0.2), forever
  pings-then[:N[:SECS]]  N pings (5) SECS apart (0.2), then answer normally
  binary-then[:N[:SECS]] the same with binary frames
  malformed         send a frame that is not JSON
  duplicate         answer normally, but with the "type" member twice
  unexpected        answer with peer_joined instead
  close             send a close frame instead of an answer
  drop              drop the TCP connection without a close frame
  error:CODE[:TEXT] refuse with error{CODE, TEXT}
  raw:TEXT          send TEXT as one text frame
--after-join ACTION (repeatable, in order) runs after a successful join:
  send:JSON  raw:TEXT  ping  binary  sleep:SECS  close  drop  pings[:SECS]
  big:N (a peer_left frame of exactly N bytes)

Control port (plain TCP on the same host, one JSON object per line, one JSON
answer per line):
  {"cmd": "on", "stage": S, "action": A}       set a stage's behaviour
  {"cmd": "create_session"}                    a session with a built-in
      technician; answers {"session", "code" (5 digits), "full_code" (8 digits:
      the server part and three pairing digits the server never uses)}
  {"cmd": "send", "code": C, "side": "guest"|"console", "message": {...}}
      or "raw": TEXT instead of "message": sends to that side of a session
  {"cmd": "drop", "code": C, "side": S[, "close": true]}  ends a side's connection
  {"cmd": "received"}                          every recorded event so far
  {"cmd": "sessions"}                          the sessions and who is present
"""
import argparse
import asyncio
import json
import secrets
import ssl
import sys

import websockets

PROTOCOL_VERSION = 3
ERROR_CODES = ("unsupported_version", "client_too_old", "unauthorized", "invalid_code",
               "rate_limited", "session_full", "protocol_error", "internal")


class Side:
    def __init__(self):
        self.ws = None
        self.key = None
        self.expect_return = False
        self.present = False
        self.away_task = None


class Session:
    def __init__(self, code, builtin_console=False):
        self.id = str(secrets.randbits(128))
        self.code = code
        self.sides = {"console": Side(), "guest": Side()}
        self.builtin_console = builtin_console
        if builtin_console:
            self.sides["console"].present = True


class Server:
    def __init__(self, args):
        self.args = args
        self.sessions = {}  # code -> Session
        self.keys = {}  # reconnect key -> (Session, role)
        self.behaviour = {"hello": "normal", "create": "normal", "join": "normal", "reconnect": "normal"}
        for item in args.on or []:
            stage, _, action = item.partition("=")
            self.behaviour[stage] = action
        self.after_join = list(args.after_join or [])
        self.ice_servers = json.loads(args.ice_servers) if args.ice_servers else []
        self.events = []
        self.next_conn = 1
        self.record = open(args.record, "a", encoding="utf-8") if args.record else None

    # -- bookkeeping ---------------------------------------------------------

    def log(self, event):
        self.events.append(event)
        if self.record:
            self.record.write(json.dumps(event, ensure_ascii=False) + "\n")
            self.record.flush()

    def new_code(self):
        for _ in range(1000):
            code = f"{secrets.randbelow(100000):05d}"
            if code not in self.sessions:
                return code
        raise RuntimeError("no free code")

    def new_key(self, session, role):
        key = secrets.token_urlsafe(24)
        side = session.sides[role]
        if side.key:
            self.keys.pop(side.key, None)
        side.key = key
        self.keys[key] = (session, role)
        self.log({"event": "key", "role": role, "key": key})
        return key

    def create_session(self, code=None, builtin_console=False):
        code = code or self.new_code()
        session = Session(code, builtin_console)
        self.sessions[code] = session
        return session

    # -- sending -------------------------------------------------------------

    @staticmethod
    async def send(ws, message):
        if ws is None:
            return
        try:
            await ws.send(json.dumps(message, ensure_ascii=False, separators=(",", ":")))
        except websockets.ConnectionClosed:
            pass

    async def tell_other(self, session, role, message):
        other = session.sides["guest" if role == "console" else "console"]
        if other.ws is not None:
            await self.send(other.ws, message)

    async def misbehave(self, ws, action, normal_reply):
        """Carries out a stage's action; returns True when the normal reply was sent."""
        name, _, rest = action.partition(":")
        if name == "normal":
            await self.send(ws, normal_reply)
            return True
        if name == "silent":
            await asyncio.Future()
        if name == "pings":
            interval = float(rest or 0.2)
            while True:
                await ws.ping()
                await asyncio.sleep(interval)
        if name in ("pings-then", "binary-then"):
            parts = rest.split(":") if rest else []
            count = int(parts[0]) if parts else 5
            interval = float(parts[1]) if len(parts) > 1 else 0.2
            for _ in range(count):
                if name == "pings-then":
                    await ws.ping()
                else:
                    await ws.send(b"\x00\x01")
                await asyncio.sleep(interval)
            await self.send(ws, normal_reply)
            return True
        if name == "malformed":
            await ws.send('{"type": "welcome", oops')
            return False
        if name == "duplicate":
            text = json.dumps(normal_reply, separators=(",", ":"))
            await ws.send('{"type":' + json.dumps(normal_reply["type"]) + "," + text[1:])
            return False
        if name == "unexpected":
            await self.send(ws, {"type": "peer_joined", "ice_servers": []})
            return False
        if name == "close":
            await ws.close()
            return False
        if name == "drop":
            ws.transport.abort()
            return False
        if name == "error":
            code, _, text = rest.partition(":")
            await self.send(ws, {"type": "error", "code": code, "message": text or f"avvisad: {code}"})
            return False
        if name == "raw":
            await ws.send(rest)
            return False
        raise ValueError(f"unknown action {action!r}")

    async def run_after_join(self, ws):
        for action in self.after_join:
            name, _, rest = action.partition(":")
            if name == "send":
                await ws.send(rest)  # the JSON text as given
            elif name == "raw":
                await ws.send(rest)
            elif name == "ping":
                await ws.ping()
            elif name == "binary":
                await ws.send(b"\x00")
            elif name == "big":
                # A peer_left whose whole frame is exactly N bytes.
                head = '{"type":"peer_left","reason":"'
                await ws.send(head + "x" * (int(rest) - len(head) - 2) + '"}')
            elif name == "sleep":
                await asyncio.sleep(float(rest))
            elif name == "close":
                await ws.close()
            elif name == "drop":
                ws.transport.abort()
            elif name == "pings":
                interval = float(rest or 0.2)
                while True:
                    await ws.ping()
                    await asyncio.sleep(interval)
            else:
                raise ValueError(f"unknown after-join action {action!r}")

    # -- one connection ------------------------------------------------------

    async def handle(self, ws, path=None):
        conn = self.next_conn
        self.next_conn += 1
        self.log({"conn": conn, "event": "connect", "path": ws.path,
                  "headers": [[k, v] for k, v in ws.request_headers.raw_items()]})
        state = {"role": None, "session": None}
        try:
            async for frame in ws:
                if isinstance(frame, bytes):
                    self.log({"conn": conn, "event": "binary", "size": len(frame)})
                    continue
                self.log({"conn": conn, "event": "text", "data": frame})
                try:
                    msg = json.loads(frame)
                    if not isinstance(msg, dict) or not isinstance(msg.get("type"), str):
                        raise ValueError("no type")
                except ValueError:
                    await self.send(ws, {"type": "error", "code": "protocol_error", "message": "obegripligt meddelande"})
                    continue
                await self.dispatch(ws, conn, state, msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.log({"conn": conn, "event": "closed", "code": ws.close_code, "reason": ws.close_reason})
            await self.gone(ws, state)

    async def dispatch(self, ws, conn, state, msg):
        kind = msg["type"]
        if state["role"] is None:
            if kind != "hello":
                await self.send(ws, {"type": "error", "code": "protocol_error", "message": "hello först"})
                return
            if msg.get("protocol_version") != PROTOCOL_VERSION:
                await self.send(ws, {"type": "error", "code": "unsupported_version",
                                     "message": "protokollversionen stöds inte"})
                return
            role = msg.get("role")
            if role not in ("guest", "console"):
                await self.send(ws, {"type": "error", "code": "protocol_error", "message": "okänd roll"})
                return
            welcome = {"type": "welcome", "protocol_version": PROTOCOL_VERSION,
                       "server_version": "signalserver-test", "min_client_version": "0.0.0"}
            if await self.misbehave(ws, self.behaviour["hello"], welcome):
                state["role"] = role
            return

        role = state["role"]
        session = state["session"]
        if kind == "create_session" and role == "console" and session is None:
            token = msg.get("auth_token")
            if not isinstance(token, str) or (self.args.auth_token and token != self.args.auth_token):
                await self.send(ws, {"type": "error", "code": "unauthorized", "message": "ogiltig token"})
                return
            session = self.create_session()
            key = self.new_key(session, "console")
            reply = {"type": "session_created", "session": session.id, "code": session.code,
                     "expires_in_secs": 600, "operator_name": "Testtekniker", "reconnect_key": key}
            if await self.misbehave(ws, self.behaviour["create"], reply):
                self.attach(ws, state, session, "console")
            return
        if kind == "join_session" and role == "guest" and session is None:
            code = msg.get("code")
            if not isinstance(code, str) or len(code) != 5 or not code.isascii() or not code.isdigit():
                await self.send(ws, {"type": "error", "code": "protocol_error", "message": "koden ska vara fem siffror"})
                return
            session = self.sessions.get(code)
            if session is None:
                await self.send(ws, {"type": "error", "code": "invalid_code", "message": "Ingen session har den koden"})
                return
            if session.sides["guest"].present:
                await self.send(ws, {"type": "error", "code": "session_full", "message": "Sessionen har redan en kund"})
                return
            key = self.new_key(session, "guest")
            reply = {"type": "join_accepted", "session": session.id, "ice_servers": self.ice_servers,
                     "reconnect_key": key}
            if await self.misbehave(ws, self.behaviour["join"], reply):
                self.attach(ws, state, session, "guest")
                await self.tell_other(session, "guest", {"type": "peer_joined", "ice_servers": self.ice_servers})
                if self.after_join:
                    asyncio.ensure_future(self.run_after_join(ws))
            return
        if kind == "reconnect" and session is None:
            found = self.keys.get(msg.get("key"))
            if found is None or found[1] != role:
                await self.send(ws, {"type": "error", "code": "unauthorized", "message": "okänd återanslutningsnyckel"})
                return
            session, side_role = found
            key = self.new_key(session, side_role)
            # A guest takes only join_accepted as the answer to its reconnect;
            # the technician's side gets reconnected.
            kind = self.args.reconnect_reply or ("join_accepted" if side_role == "guest" else "reconnected")
            reply = {"type": kind, "session": session.id, "ice_servers": self.ice_servers, "reconnect_key": key}
            if await self.misbehave(ws, self.behaviour["reconnect"], reply):
                old = session.sides[side_role].ws
                self.attach(ws, state, session, side_role)
                if old is not None and old is not ws:
                    await old.close()
                # Both parties are in place again: the one that came back waits
                # for this too before it builds a new peer connection.
                returned = {"type": "peer_returned", "ice_servers": self.ice_servers}
                if session.sides["guest" if side_role == "console" else "console"].ws is not None:
                    await self.send(ws, returned)
                await self.tell_other(session, side_role, returned)
            return
        if session is None:
            await self.send(ws, {"type": "error", "code": "protocol_error", "message": "ingen session"})
            return
        if kind == "signal":
            relayed = dict(msg)
            await self.tell_other(session, role, relayed)
        elif kind == "expect_return":
            session.sides[role].expect_return = bool(msg.get("expect"))
        elif kind == "leave":
            self.leave(session, role)
            state["session"] = None
            await self.tell_other(session, role, {"type": "peer_left", "reason": "left"})
        else:
            await self.send(ws, {"type": "error", "code": "protocol_error", "message": f"oväntat: {kind}"})

    def attach(self, ws, state, session, role):
        side = session.sides[role]
        if side.away_task:
            side.away_task.cancel()
            side.away_task = None
        side.ws = ws
        side.present = True
        state["session"] = session
        state["role"] = role
        self.log({"event": "present", "role": role})

    def leave(self, session, role):
        side = session.sides[role]
        side.ws = None
        side.present = False
        if side.key:
            self.keys.pop(side.key, None)
            side.key = None

    async def gone(self, ws, state):
        session, role = state["session"], state["role"]
        if session is None or session.sides[role].ws is not ws:
            return
        side = session.sides[role]
        side.ws = None
        await self.tell_other(session, role, {"type": "peer_restarting"} if side.expect_return else {"type": "peer_away"})

        async def expire():
            await asyncio.sleep(self.args.away_timeout)
            self.leave(session, role)
            await self.tell_other(session, role, {"type": "peer_left", "reason": "timeout"})

        side.away_task = asyncio.ensure_future(expire())

    # -- control port --------------------------------------------------------

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                answer = await self.command(json.loads(line))
            except Exception as exc:  # a test's mistake should be visible, not fatal
                answer = {"error": str(exc)}
            writer.write((json.dumps(answer, ensure_ascii=False) + "\n").encode())
            await writer.drain()
        writer.close()

    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "on":
            self.behaviour[cmd["stage"]] = cmd["action"]
            return {"ok": True}
        if name == "create_session":
            session = self.create_session(cmd.get("code"), builtin_console=True)
            return {"session": session.id, "code": session.code,
                    "full_code": session.code + f"{secrets.randbelow(1000):03d}"}
        if name == "send":
            side = self.sessions[cmd["code"]].sides[cmd["side"]]
            if side.ws is None:
                return {"error": "side not connected"}
            if "raw" in cmd:
                await side.ws.send(cmd["raw"])
            else:
                await self.send(side.ws, cmd["message"])
            return {"ok": True}
        if name == "drop":
            side = self.sessions[cmd["code"]].sides[cmd["side"]]
            if side.ws is not None:
                if cmd.get("close"):
                    await side.ws.close()
                else:
                    side.ws.transport.abort()
            return {"ok": True}
        if name == "received":
            return {"events": self.events}
        if name == "sessions":
            return {"sessions": [{"code": s.code, "session": s.id,
                                  "present": {r: sd.present for r, sd in s.sides.items()},
                                  "expect_return": {r: sd.expect_return for r, sd in s.sides.items()}}
                                 for s in self.sessions.values()]}
        return {"error": f"unknown command {name!r}"}


async def main(argv=None):
    p = argparse.ArgumentParser(description="Signalling test server")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--control-port", type=int, default=None)
    p.add_argument("--record")
    p.add_argument("--session", action="append", help="a five-digit code held by a built-in technician")
    p.add_argument("--ice-servers")
    p.add_argument("--auth-token")
    p.add_argument("--away-timeout", type=float, default=300.0)
    p.add_argument("--reconnect-reply", choices=("join_accepted", "reconnected"))
    p.add_argument("--on", action="append", metavar="STAGE=ACTION")
    p.add_argument("--after-join", action="append", metavar="ACTION")
    p.add_argument("--ping-interval", type=float, default=20.0, metavar="SECONDS")
    args = p.parse_args(argv)

    server = Server(args)
    for code in args.session or []:
        server.create_session(code, builtin_console=True)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    interval = args.ping_interval if args.ping_interval > 0 else None
    ws_server = await websockets.serve(server.handle, args.host, args.port, ssl=tls, ping_interval=interval,
                                       ping_timeout=interval, max_size=1 << 20)
    port = ws_server.sockets[0].getsockname()[1]
    control_port = None
    if args.control_port is not None:
        ctl = await asyncio.start_server(server.control, args.host, args.control_port)
        control_port = ctl.sockets[0].getsockname()[1]
    print(json.dumps({"port": port, "control_port": control_port}), flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
