"""File transfer for the technician's console, on the channel "ravlon.files".

Written on its own from the message table and the protocol's rules, not from
the program's code: its own encoding of the eight file messages and its own
BLAKE3, taken from Debian's b3sum, so that a fault shared by both sides of a
transfer cannot hide.

Steps (see tekniker.py):
  skicka-fil <sökväg> [sek]              offer a file, stream it, wait for the verdict
  ta-emot-fil <mapp> [sek] [avbryt-vid]  take the next offer into the folder; with
                                         avbryt-vid N: abort after N bytes, keep the
                                         part, and resume from it on the next offer
Printed lines: {"h": "fil-skickad", "utfall": "Verified"|"Reject"|"Abort"|"tyst", …},
{"h": "fil-mottagen", "namn": …, "bytes": …, "fran": …, "hash_ok": true}, {"h": "fil-avbruten", …}.
"""
import os
import subprocess

import kodning

KANAL = "ravlon.files"
CHUNK = 14336
FONSTER = 40
TYPER = ["Offer", "Accept", "Reject", "Chunk", "Ack", "Complete", "Verified", "Abort"]
AVVISNING = ["DeclinedByUser", "TooLarge", "NotEnoughSpace"]
AVBROTT = ["HashMismatch", "WriteFailed", "Cancelled", "SessionEnded"]
STEG = ("skicka-fil", "ta-emot-fil")


# ---------------------------------------------------------------- encoding

def _huvud(typ: str, transfer: int) -> bytes:
    return kodning.varint(TYPER.index(typ)) + kodning.varint(transfer)


def offer(transfer: int, name: str, size: int, digest: bytes) -> bytes:
    assert len(digest) == 32
    return _huvud("Offer", transfer) + kodning.text(name) + kodning.varint(size) + digest


def accept(transfer: int, resume_from: int) -> bytes:
    return _huvud("Accept", transfer) + kodning.varint(resume_from)


def reject(transfer: int, reason: str) -> bytes:
    return _huvud("Reject", transfer) + kodning.varint(AVVISNING.index(reason))


def chunk(transfer: int, offset: int, data: bytes) -> bytes:
    return _huvud("Chunk", transfer) + kodning.varint(offset) + kodning.varint(len(data)) + data


def ack(transfer: int, received_through: int) -> bytes:
    return _huvud("Ack", transfer) + kodning.varint(received_through)


def complete(transfer: int) -> bytes:
    return _huvud("Complete", transfer)


def verified(transfer: int) -> bytes:
    return _huvud("Verified", transfer)


def abort(transfer: int, reason: str) -> bytes:
    return _huvud("Abort", transfer) + kodning.varint(AVBROTT.index(reason))


def avkoda(data: bytes) -> dict:
    r = kodning.Lasare(data)
    index = r.varint(32)
    if index >= len(TYPER):
        raise kodning.Avkodningsfel(f"okänd filvariant {index}")
    m = {"typ": TYPER[index], "kanal": KANAL, "transfer": r.varint()}
    if m["typ"] == "Offer":
        m["namn"] = r.text()
        m["storlek"] = r.varint()
        m["hash"] = r.raw(32).hex()
    elif m["typ"] == "Accept":
        m["resume_from"] = r.varint()
    elif m["typ"] == "Reject":
        m["orsak"] = AVVISNING[r.varint(32)]
    elif m["typ"] == "Chunk":
        m["offset"] = r.varint()
        n = r.varint()
        m["data"] = r.raw(n)
    elif m["typ"] == "Ack":
        m["received_through"] = r.varint()
    elif m["typ"] == "Abort":
        m["orsak"] = AVBROTT[r.varint(32)]
    return m


def b3sum(path: str) -> bytes:
    out = subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(out.split()[0])


# ---------------------------------------------------------------- the console's side

def ta_emot(messages: list, data: bytes, emit):
    """A message on the channel: queued for the steps; printed without its data."""
    try:
        m = avkoda(data)
    except kodning.Avkodningsfel as e:
        m = {"typ": "obegripligt", "kanal": KANAL, "fel": str(e), "hex": data.hex()}
    messages.append(m)
    if m["typ"] == "Chunk":
        return  # thousands of them; the step reports the sum
    emit(h="meddelande", **m)


async def _nasta(konsol, sekunder: float):
    """The next file message, or None when none came in time (the console's
    pump raises on its deadline)."""
    box = []

    def take():
        for i, m in enumerate(konsol.messages):
            if m.get("kanal") == KANAL:
                box.append(konsol.messages.pop(i))
                return True
        return False

    try:
        await konsol.pump(take, sekunder)
    except Exception as e:  # the console's Stopp
        if type(e).__name__ != "Stopp":
            raise
        return None
    return box[0]


def _skicka(konsol, data: bytes):
    konsol.peer.send(KANAL, data)


async def skicka_fil(konsol, path: str, sekunder: float):
    size = os.path.getsize(path)
    digest = b3sum(path)
    konsol.filer_id = getattr(konsol, "filer_id", 1000) + 1
    t = konsol.filer_id
    _skicka(konsol, offer(t, os.path.basename(path), size, digest))
    resume = None
    while resume is None:
        m = await _nasta(konsol, sekunder)
        if m is None:
            return {"utfall": "tyst"}
        if m["transfer"] != t:
            continue
        if m["typ"] == "Reject":
            return {"utfall": "Reject", "orsak": m["orsak"]}
        if m["typ"] == "Accept":
            resume = m["resume_from"]
    if resume > size:
        _skicka(konsol, abort(t, "Cancelled"))
        return {"utfall": "Abort", "orsak": "resume past the size"}
    acked, pos, tyst = resume, resume, 0.0
    with open(path, "rb") as f:
        while acked < size or pos < size:
            if pos < size and (pos - acked + CHUNK - 1) // CHUNK < FONSTER:
                f.seek(pos)
                piece = f.read(CHUNK)
                _skicka(konsol, chunk(t, pos, piece))
                pos += len(piece)
                continue
            m = await _nasta(konsol, 5)
            if m is None:
                tyst += 5
                if tyst >= 30:
                    _skicka(konsol, abort(t, "Cancelled"))
                    return {"utfall": "Abort", "orsak": "inga kvitton"}
                _skicka(konsol, ack(t, acked))
                pos = acked  # resend what was not acknowledged
                continue
            if m["transfer"] != t:
                continue
            if m["typ"] == "Abort":
                return {"utfall": "Abort", "orsak": m["orsak"]}
            if m["typ"] == "Ack":
                if m["received_through"] > acked:
                    tyst = 0.0
                acked = max(acked, m["received_through"])
    _skicka(konsol, complete(t))
    while True:
        m = await _nasta(konsol, sekunder)
        if m is None:
            return {"utfall": "tyst"}
        if m["transfer"] != t:
            continue
        if m["typ"] == "Verified":
            return {"utfall": "Verified", "bytes": size, "fran": resume}
        if m["typ"] == "Abort":
            return {"utfall": "Abort", "orsak": m["orsak"]}


async def ta_emot_fil(konsol, mapp: str, sekunder: float, avbryt_vid):
    m = await _nasta(konsol, sekunder)
    while m is not None and m["typ"] != "Offer":
        m = await _nasta(konsol, sekunder)
    if m is None:
        return {"h": "fil-mottagen", "utfall": "inget erbjudande"}
    t, size, want = m["transfer"], m["storlek"], m["hash"]
    namn = os.path.basename(m["namn"]) or "fil"
    final = os.path.join(mapp, namn)
    part = final + ".del"
    have = os.path.getsize(part) if os.path.exists(part) else 0
    have = min(have, size)
    fran = have
    _skicka(konsol, accept(t, have))
    with open(part, "r+b" if os.path.exists(part) else "wb") as f:
        f.truncate(have)
        f.seek(have)
        while True:
            m = await _nasta(konsol, sekunder)
            if m is None:
                return {"h": "fil-mottagen", "utfall": "tyst", "bytes": have}
            if m["transfer"] != t:
                continue
            if m["typ"] == "Abort":
                return {"h": "fil-mottagen", "utfall": "Abort", "orsak": m["orsak"], "bytes": have}
            if m["typ"] == "Ack":
                _skicka(konsol, ack(t, have))
            elif m["typ"] == "Chunk":
                if m["offset"] != have:
                    _skicka(konsol, ack(t, have))
                    continue
                f.write(m["data"])
                have += len(m["data"])
                if avbryt_vid is not None and have >= avbryt_vid:
                    f.flush()
                    _skicka(konsol, abort(t, "Cancelled"))
                    return {"h": "fil-avbruten", "namn": namn, "bytes": have}
                if ((have + CHUNK - 1) // CHUNK) % 10 == 0 or have >= size:
                    _skicka(konsol, ack(t, have))
            elif m["typ"] == "Complete":
                break
    ok = have == size and b3sum(part).hex() == want
    if ok:
        os.replace(part, final)
        _skicka(konsol, verified(t))
    else:
        _skicka(konsol, abort(t, "HashMismatch"))
    return {"h": "fil-mottagen", "namn": namn, "bytes": have, "fran": fran, "hash_ok": ok}


async def steg(konsol, cmd: str, args, emit):
    """Runs one step and prints its result; a refused or failed transfer is a
    result, not an error, so that a test can expect one."""
    sekunder = float(args[1]) if len(args) > 1 else 60
    if cmd == "skicka-fil":
        svar = await skicka_fil(konsol, args[0], sekunder)
        emit(h="fil-skickad", fil=args[0], **svar)
    elif cmd == "ta-emot-fil":
        avbryt_vid = int(args[2]) if len(args) > 2 else None
        svar = await ta_emot_fil(konsol, args[0], sekunder, avbryt_vid)
        emit(**svar)
