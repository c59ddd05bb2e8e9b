"""Certificates for the signalling tests: one CA and server certificates that
are good, for another host, expired, or for client authentication only, plus
a certificate from a second CA that nobody trusts.

make(dir) writes them and returns a dict of name -> (cert path, key path),
with "ca" -> the trusted CA's PEM path.
"""
import datetime
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import testca  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID  # noqa: E402


def make(directory, names=("localhost", "127.0.0.1")):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    now = testca.now()
    ca_cert, ca_key = testca.new_ca("RAVLON signal test-CA", now)
    other_cert, other_key = testca.new_ca("RAVLON untrusted CA", now)
    day = datetime.timedelta(days=1)
    names = list(names)

    def leaf(stem, ca=(ca_cert, ca_key), hosts=names, start=now - day, end=now + day,
             usage=ExtendedKeyUsageOID.SERVER_AUTH):
        cert, key = testca.new_leaf(*ca, hosts, start, end, usage)
        paths = testca.write_pair(directory / f"{stem}.pem", directory / f"{stem}.key", cert, key)
        return tuple(str(p) for p in paths)

    return {
        "ca": str(testca.write_cert(directory / "ca.pem", ca_cert)),
        "good": leaf("good"),
        "wronghost": leaf("wronghost", hosts=["other.invalid"]),
        "expired": leaf("expired", start=now - 3 * day, end=now - day),
        "clientauth": leaf("clientauth", usage=ExtendedKeyUsageOID.CLIENT_AUTH),
        "unknownca": leaf("unknownca", ca=(other_cert, other_key)),
    }


if __name__ == "__main__":
    import json
    print(json.dumps(make(sys.argv[1] if len(sys.argv) > 1 else "signalcerts")))
