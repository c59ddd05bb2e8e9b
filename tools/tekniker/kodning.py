"""The compact binary encoding of the data-channel messages, written for the
technician's console on its own, from the message tables, not from the
program's code, so that a fault shared by both sides cannot hide.

Rules: unsigned integers are LEB128 varints (shortest form), signed ones are
zigzagged first, bool is one byte 0/1, strings and byte sequences carry their
length as a varint, optionals a 0/1 tag, enums their variant index as a varint
followed by the variant's fields in order.
"""


class Avkodningsfel(Exception):
    pass


# ---------------------------------------------------------------- writing

def varint(n: int) -> bytes:
    if n < 0:
        raise ValueError("negativt värde")
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(n: int, bits: int) -> int:
    return ((n << 1) ^ (n >> (bits - 1))) & ((1 << bits) - 1)


def boolean(b: bool) -> bytes:
    return b"\x01" if b else b"\x00"


def text(s: str) -> bytes:
    raw = s.encode("utf-8")
    return varint(len(raw)) + raw


def optional(value, write) -> bytes:
    return b"\x00" if value is None else b"\x01" + write(value)


# ---------------------------------------------------------------- reading

class Lasare:
    def __init__(self, data: bytes):
        self.data = bytes(data)
        self.pos = 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            raise Avkodningsfel("oväntat slut")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self, bits: int = 64) -> int:
        limit, top = {16: (3, 3), 32: (5, 15), 64: (10, 1)}[bits]
        value = 0
        for i in range(limit):
            b = self.byte()
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                if i == limit - 1 and b > top:
                    raise Avkodningsfel("felaktig varint")
                return value
        raise Avkodningsfel("felaktig varint")

    def signed(self, bits: int) -> int:
        u = self.varint(bits)
        return (u >> 1) ^ -(u & 1)

    def boolean(self) -> bool:
        b = self.byte()
        if b > 1:
            raise Avkodningsfel("felaktig bool")
        return b == 1

    def raw(self, n: int) -> bytes:
        if n > len(self.data) - self.pos:
            raise Avkodningsfel("oväntat slut")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def text(self) -> str:
        n = self.varint(64)
        try:
            return self.raw(n).decode("utf-8")
        except UnicodeDecodeError:
            raise Avkodningsfel("felaktig UTF-8")

    def optional(self, read):
        tag = self.byte()
        if tag > 1:
            raise Avkodningsfel("felaktigt alternativ")
        return read() if tag else None

    def f32(self) -> float:
        import struct
        return struct.unpack("<f", self.raw(4))[0]


# ---------------------------------------------------------------- the technician's messages

KVALITET = ["Sharp", "Balanced", "Smooth"]
SAMTYCKE = ["View", "Control", "Clipboard", "FileTransfer", "SurviveReboot", "AllowRestart"]
SLUTORSAK = ["ClosedByUser", "Completed", "ConnectionLost", "Timeout", "ProtocolError", "BytteTekniker",
             "DatornStangsAv"]


def _index(table, name):
    return table.index(name) if isinstance(name, str) else int(name)


def control(kind: str, *args) -> bytes:
    """One ControlMessage. Args are texts, as a script gives them."""
    if kind == "Introduce":
        name, org = args[0], args[1]
        case = args[2] if len(args) > 2 else None
        return varint(0) + text(name) + text(org) + optional(case, text)
    if kind == "RequestConsent":
        return varint(1) + varint(_index(SAMTYCKE, args[0]))
    if kind == "SelectMonitor":
        return varint(2) + varint(int(args[0]))
    if kind == "SetQuality":
        return varint(3) + varint(_index(KVALITET, args[0]))
    if kind == "RequestKeyframe":
        return varint(4)
    if kind == "Clipboard":
        # The words of the step, joined again: one Text (a text of the test's
        # own making; parts are not needed for what the tests send).
        return varint(7) + varint(0) + text(" ".join(args))
    if kind == "ClipboardDel":
        # One part of a text sent in parts: id, nr, antal, the part's text.
        ident, nr, antal = (varint(int(a)) for a in args[:3])
        return varint(7) + varint(2) + ident + nr + antal + text(args[3])
    if kind == "EndSession":
        return varint(8) + varint(_index(SLUTORSAK, args[0]))
    if kind == "Ping":
        return varint(9) + varint(int(args[0])) + varint(int(args[1]))
    if kind == "SetViewPaused":
        return varint(10) + boolean(args[0] in ("1", "true", True))
    if kind == "RequestElevation":
        return varint(11)
    if kind == "VideoDelay":
        return varint(12) + varint(int(args[0]))
    if kind == "SendSas":
        return varint(13)
    if kind == "Presentation":
        return varint(14) + boolean(args[0] in ("1", "true", True))
    if kind == "PresentationControl":
        return varint(15) + boolean(args[0] in ("1", "true", True))
    if kind == "VideoLoss":
        return varint(17) + varint(int(args[0])) + varint(int(args[1]))
    if kind == "Raw":
        return bytes.fromhex(args[0])
    raise ValueError(f"okänt styrmeddelande {kind}")


# ---------------------------------------------------------------- the technician's input

KNAPP = ["Left", "Right", "Middle", "Back", "Forward"]


def _punkt(x, y) -> bytes:
    import struct
    return struct.pack("<ff", float(x), float(y))


def _ner(word) -> bool:
    if word not in ("ner", "upp"):
        raise ValueError(f"ner eller upp, inte {word}")
    return word == "ner"


def indata(kind: str, *args) -> bytes:
    """One InputEvent for "ravlon.input". Args are texts, as a script gives them:
    MouseMove x y | MouseButton <knapp> ner|upp x y | MouseScroll dx dy x y |
    Key <scancode, hex> [e] ner|upp | ReleaseAll (x and y are fractions 0..1)."""
    if kind == "MouseMove":
        return varint(0) + _punkt(args[0], args[1])
    if kind == "MouseButton":
        return varint(1) + varint(_index(KNAPP, args[0])) + boolean(_ner(args[1])) + _punkt(args[2], args[3])
    if kind == "MouseScroll":
        return varint(2) + varint(zigzag(int(args[0]), 16)) + varint(zigzag(int(args[1]), 16)) + _punkt(args[2], args[3])
    if kind == "Key":
        extended = len(args) == 3 and args[1] == "e"
        return varint(3) + varint(int(args[0], 16)) + boolean(extended) + boolean(_ner(args[-1]))
    if kind == "ReleaseAll":
        return varint(4)
    raise ValueError(f"okänd indatahändelse {kind}")


def _monitor(r: Lasare) -> dict:
    return {"index": r.varint(32), "name": r.text(), "width": r.varint(32), "height": r.varint(32),
            "left": r.signed(32), "top": r.signed(32), "scale": r.varint(32), "primary": r.boolean()}


def _stromlage(r: Lasare) -> dict:
    i = r.varint(32)
    if i == 0:
        return {"Pa": None}
    if i == 1:
        return {"SkarmSlackt": {"locket_stangt": r.boolean()}}
    if i == 2:
        return {"Vila": None}
    raise Avkodningsfel("okänt strömläge")


URKLIPP = ["Text", "Unsupported", "Del"]


def _clipboard(r: Lasare) -> dict:
    hexed = r.data[r.pos:].hex()
    v = r.varint(32)
    if v >= len(URKLIPP):
        raise Avkodningsfel("okänt urklipp")
    out = {"typ": "Clipboard", "urklipp": URKLIPP[v], "hex": hexed}
    if v == 0:
        out["text"] = r.text()
    elif v == 2:
        out.update(id=r.varint(32), nr=r.varint(32), antal=r.varint(32), text=r.text())
    return out


def guest(data: bytes) -> dict:
    """One GuestMessage as {"typ": name, ...fields}. Variants whose payload the
    console does not look into (cursor, file, clipboard) keep their bytes."""
    r = Lasare(data)
    i = r.varint(32)
    if i == 0:
        kind = r.varint(32)
        if kind >= len(SAMTYCKE):
            raise Avkodningsfel("okänt samtycke")
        return {"typ": "ConsentAnswer", "kind": SAMTYCKE[kind], "granted": r.boolean()}
    if i == 1:
        return {"typ": "ConsentReserved", "kind": SAMTYCKE[r.varint(32)]}
    if i == 2:
        n = r.varint(64)
        monitors = [_monitor(r) for _ in range(n)]
        return {"typ": "Monitors", "list": monitors, "selected": r.varint(32)}
    if i == 5:
        return _clipboard(r)
    if i in (3, 4):
        return {"typ": {3: "Cursor", 4: "File"}[i], "hex": r.data[r.pos:].hex()}
    if i == 6:
        reason = r.varint(32)
        if reason >= len(SLUTORSAK):
            raise Avkodningsfel("okänd slutorsak")
        return {"typ": "EndSession", "reason": SLUTORSAK[reason]}
    if i == 7:
        return {"typ": "Pong", "nonce": r.varint(64), "sent_at_ms": r.varint(64)}
    if i == 8:
        return {"typ": "ActionFailed", "action": r.text(), "error": r.text()}
    if i == 9:
        return {"typ": "Greeting"}
    if i == 10:
        return {"typ": "ElevationHandover"}
    if i == 11:
        return {"typ": "Elevated", "value": r.boolean()}
    if i == 12:
        return {"typ": "Notice", "value": r.text()}
    if i == 13:
        return {"typ": "ViewOpen", "value": r.boolean()}
    if i == 14:
        return {"typ": "RequestKeyframe"}
    if i == 15:
        return {"typ": "ViewDelay", "value": r.varint(32)}
    if i == 16:
        return {"typ": "ComputerName", "value": r.text()}
    if i == 17:
        return {"typ": "ScreenMissing", "value": r.boolean()}
    if i == 18:
        def codec():
            c = r.varint(32)
            if c != 0:
                raise Avkodningsfel("okänd kodek")
            return "H264"
        return {"typ": "VideoPath", "value": r.optional(codec)}
    if i == 19:
        return {"typ": "LockKeys", "caps": r.boolean(), "num": r.boolean()}
    if i == 20:
        return {"typ": "PowerState", "value": _stromlage(r)}
    raise Avkodningsfel(f"okänt gästmeddelande {i}")
