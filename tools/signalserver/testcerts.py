"""Certificates for the signalling tests: one CA and server certificates that
are good, for another host, expired, or for client authentication only, plus
a certificate from a second CA that nobody trusts.

make(dir) writes them and returns a dict of name -> (cert path, key path),
with "ca" -> the trusted CA's PEM path.
"""
import datetime
import ipaddress
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _ca(cn, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
            .sign(key, hashes.SHA256()))
    return cert, key


def _leaf(ca_cert, ca_key, names, not_before, not_after, usage):
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(_name(names[0])).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return cert, key


def _write(directory, stem, cert, key):
    cert_path = directory / f"{stem}.pem"
    key_path = directory / f"{stem}.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    key_path.chmod(0o600)
    return str(cert_path), str(key_path)


def make(directory, names=("localhost", "127.0.0.1")):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_cert, ca_key = _ca("RAVLON signal test-CA", now)
    other_cert, other_key = _ca("RAVLON untrusted CA", now)
    day = datetime.timedelta(days=1)
    server = ExtendedKeyUsageOID.SERVER_AUTH
    out = {}
    ca_path = directory / "ca.pem"
    ca_path.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    out["ca"] = str(ca_path)
    out["good"] = _write(directory, "good", *_leaf(ca_cert, ca_key, list(names), now - day, now + day, server))
    out["wronghost"] = _write(directory, "wronghost",
                              *_leaf(ca_cert, ca_key, ["other.invalid"], now - day, now + day, server))
    out["expired"] = _write(directory, "expired",
                            *_leaf(ca_cert, ca_key, list(names), now - 3 * day, now - day, server))
    out["clientauth"] = _write(directory, "clientauth", *_leaf(ca_cert, ca_key, list(names), now - day, now + day,
                                                               ExtendedKeyUsageOID.CLIENT_AUTH))
    out["unknownca"] = _write(directory, "unknownca",
                              *_leaf(other_cert, other_key, list(names), now - day, now + day, server))
    return out


if __name__ == "__main__":
    import json
    import sys
    print(json.dumps(make(sys.argv[1] if len(sys.argv) > 1 else "signalcerts")))
