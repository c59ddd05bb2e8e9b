#!/usr/bin/python3
"""An HTTPS update server for tests, with its own signing keys.

It publishes, under /uppdatering/:
  <program>.json       the manifest (JSON object; its sha256 in upper case)
  <program>.json.sig   its Ed25519 signature (64 raw bytes)
  <file>               the executable given with --fil
  <file>.p7s           a detached CMS signature (DER) of the executable, by a
                       code-signing certificate whose common name is --signerare,
                       issued by the same test CA as the server's certificate
  <file>.crl           the CA's current CRL (DER), for tests that put it into
                       the signature themselves; it revokes the code signer
                       only with --fel aterkallad

At start it writes ca.pem (the CA to trust, for TLS and for the code signer)
into --dir and prints, one per line:
  nyckel <64 hex digits>   the manifest key's public half
  ca <path>                the CA file
  url <base address>       https://<host>:<port>/uppdatering
then serves until killed. --host and --port choose where it listens (127.0.0.1,
any free port), --nyckel the manifest key's 32-byte seed in hex (a fresh key
when absent, for a program built with a fixed key), --filnamn the executable's
published name (<program>-<version>.exe). GET /kontroll/agenter answers the User-Agent of each
request so far, one per line.

--fel makes it misbehave in one way:
  fel-signatur    the manifest's signature has one bit flipped
  fel-hash        the executable served differs in one byte from the signed hash
  stort-manifest  the manifest is followed by endless padding
  stor-signatur   the signature is followed by endless bytes
  stor-fil        the executable is followed by endless bytes
  kort-fil        the executable lacks its last byte
  langsam         the manifest's body comes one byte every half second
  manifest-404 | manifest-500 | signatur-404 | fil-500   those statuses
  osignerad       no .p7s is published
  fel-signerare   the executable is signed by "Någon Annan AB"
  fel-utfardare   the executable is signed under a CA nobody trusts
  utgangen        the manifest's valid_until is in the past
  for-stor        the manifest names a size of 128 MiB + 1 byte
  aterkallad      the CRL revokes the code-signing certificate
  fel-anvandning  the signer's certificate is for servers (TLS), not for code
  utan-anvandning the signer's certificate names no extended key usage at all
"""
import argparse
import datetime
import hashlib
import http.server
import json
import pathlib
import ssl
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import testca  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs7  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

MISBEHAVIOURS = ("fel-signatur", "fel-hash", "stort-manifest", "stor-signatur", "stor-fil", "kort-fil", "langsam",
                 "manifest-404", "manifest-500", "signatur-404", "fil-500", "osignerad", "fel-signerare",
                 "fel-utfardare", "utgangen", "for-stor", "aterkallad", "fel-anvandning", "utan-anvandning")
ENDLESS_LIMIT = 256 * 1024 * 1024  # an "endless" body still ends, should a client read on


def code_signer(ca, ca_key, name, usages=(ExtendedKeyUsageOID.CODE_SIGNING,)):
    key = ec.generate_private_key(ec.SECP256R1())
    start = testca.now()
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
               .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start - datetime.timedelta(hours=1))
               .not_valid_after(start + datetime.timedelta(days=1)))
    if usages:
        builder = builder.add_extension(x509.ExtendedKeyUsage(list(usages)), critical=False)
    return builder.sign(ca_key, hashes.SHA256()), key


def crl(ca, ca_key, revoked_serials):
    start = testca.now()
    builder = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject)
               .last_update(start - datetime.timedelta(minutes=10)).next_update(start + datetime.timedelta(days=1)))
    for serial in revoked_serials:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(serial)
            .revocation_date(start - datetime.timedelta(minutes=5)).build())
    return builder.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def cms_detached(data, cert, key):
    return (pkcs7.PKCS7SignatureBuilder().set_data(data).add_signer(cert, key, hashes.SHA256())
            .sign(serialization.Encoding.DER, [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.Binary]))


class Site:
    def __init__(self, directory, exe_path, program, version, signer, fault, host="127.0.0.1", seed=None,
                 file_name=None):
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        self.fault = fault
        self.program = program
        self.agents = []
        self.lock = threading.Lock()

        ca, ca_key = testca.new_ca("RAVLON uppdatering test-CA")
        start = testca.now()
        leaf, leaf_key = testca.new_leaf(ca, ca_key, list(dict.fromkeys([host, "127.0.0.1", "localhost"])), start - datetime.timedelta(hours=1),
                                         start + datetime.timedelta(days=1))
        self.server_cert, self.server_key = testca.write_pair(directory / "server.pem", directory / "server.key",
                                                              leaf, leaf_key)
        self.ca_file = testca.write_cert(directory / "ca.pem", ca)

        exe = pathlib.Path(exe_path).read_bytes()
        self.file = file_name or f"{program}-{version}.exe"
        self.exe = exe
        if fault == "fel-hash":
            self.exe = bytes([exe[0] ^ 1]) + exe[1:]
        if fault == "kort-fil":
            self.exe = exe[:-1]

        signing_ca, signing_ca_key = (testca.new_ca("Obetrodd CA") if fault == "fel-utfardare" else (ca, ca_key))
        name = "Någon Annan AB" if fault == "fel-signerare" else signer
        usages = {"fel-anvandning": (ExtendedKeyUsageOID.SERVER_AUTH,), "utan-anvandning": ()}.get(
            fault, (ExtendedKeyUsageOID.CODE_SIGNING,))
        cert, key = code_signer(signing_ca, signing_ca_key, name, usages)
        self.p7s = None if fault == "osignerad" else cms_detached(exe, cert, key)
        self.crl = crl(signing_ca, signing_ca_key, [cert.serial_number] if fault == "aterkallad" else [])

        until = int(time.time()) + (-60 if fault == "utgangen" else 3600)
        self.manifest = json.dumps({"program": program, "version": version, "file": self.file,
                                    "sha256": hashlib.sha256(exe).hexdigest().upper(),
                                    "size": 128 * 1024 * 1024 + 1 if fault == "for-stor" else len(exe),
                                    "valid_until": until}).encode()
        self.manifest_key = (ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed)) if seed
                             else ed25519.Ed25519PrivateKey.generate())
        sig = self.manifest_key.sign(self.manifest)
        if fault == "fel-signatur":
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        self.sig = sig

    def public_key_hex(self):
        return self.manifest_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                           serialization.PublicFormat.Raw).hex()

    def answer(self, path):
        """(status, body, how): how is "whole", "endless" or "slow"."""
        base = "/uppdatering/"
        if not path.startswith(base):
            return 404, b"", "whole"
        name = path[len(base):]
        if name == f"{self.program}.json":
            if self.fault in ("manifest-404", "manifest-500"):
                return int(self.fault[-3:]), b"", "whole"
            how = {"stort-manifest": "endless", "langsam": "slow"}.get(self.fault, "whole")
            return 200, self.manifest, how
        if name == f"{self.program}.json.sig":
            if self.fault == "signatur-404":
                return 404, b"", "whole"
            return 200, self.sig, "endless" if self.fault == "stor-signatur" else "whole"
        if name == self.file:
            if self.fault == "fil-500":
                return 500, b"", "whole"
            return 200, self.exe, "endless" if self.fault == "stor-fil" else "whole"
        if name == self.file + ".p7s" and self.p7s is not None:
            return 200, self.p7s, "whole"
        if name == self.file + ".crl":
            return 200, self.crl, "whole"
        return 404, b"", "whole"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "uppdateringsserver"

    def log_message(self, *args):
        pass

    def do_GET(self):
        site = self.server.site
        if self.path == "/kontroll/agenter":
            with site.lock:
                body = "".join(a + "\n" for a in site.agents).encode()
            return self._whole(200, body)
        with site.lock:
            site.agents.append(self.headers.get("User-Agent", ""))
        status, body, how = site.answer(self.path)
        try:
            if how == "whole":
                self._whole(status, body)
            elif how == "slow":
                self._slow(body)
            else:
                self._endless(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def _whole(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _slow(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for i in range(len(body)):
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()
            time.sleep(0.5)

    def _endless(self, body):
        # No length is announced: the client learns the size only by reading.
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(body)
        chunk = b"x" * 65536
        sent = len(body)
        while sent < ENDLESS_LIMIT:
            self.wfile.write(chunk)
            sent += len(chunk)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context, site):
        super().__init__(address, _Handler)
        self.context = context
        self.site = site

    def get_request(self):
        sock, addr = super().get_request()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", required=True)
    p.add_argument("--fil", required=True, help="the executable to publish")
    p.add_argument("--version", required=True)
    p.add_argument("--program", default="guest")
    p.add_argument("--signerare", default="Quarvell Data AB")
    p.add_argument("--fel", choices=MISBEHAVIOURS)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--nyckel", help="the manifest key's seed, 64 hex digits")
    p.add_argument("--filnamn", help="the executable's published name")
    a = p.parse_args()
    site = Site(a.dir, a.fil, a.program, a.version, a.signerare, a.fel, a.host, a.nyckel, a.filnamn)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(site.server_cert), str(site.server_key))
    server = _Server((a.host, a.port), context, site)
    print(f"nyckel {site.public_key_hex()}")
    print(f"ca {site.ca_file}")
    print(f"url https://{a.host}:{server.server_address[1]}/uppdatering", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
