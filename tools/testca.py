"""A throw-away certificate authority for tests.

make(dir, names) writes ca.pem, server.pem and server.key into dir and returns
their paths. Point the program at the CA with SSL_CERT_FILE=ca.pem.
new_ca, new_leaf and write_pair are the pieces, for tests that need odd
certificates (another host, expired, another CA).
"""
import dataclasses
import datetime
import ipaddress
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


@dataclasses.dataclass
class TestCa:
    ca_cert: pathlib.Path
    server_cert: pathlib.Path
    server_key: pathlib.Path


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def _name(cn: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def new_ca(cn, start=None):
    """A self-signed CA certificate and its key, valid for two days."""
    start = start or now()
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start - datetime.timedelta(hours=1)).not_valid_after(start + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
            .sign(key, hashes.SHA256()))
    return cert, key


def new_leaf(ca_cert, ca_key, names, not_before, not_after, usage=ExtendedKeyUsageOID.SERVER_AUTH):
    """A certificate for host names and IP addresses, signed by the CA."""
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


def write_cert(path, cert):
    path = pathlib.Path(path)
    path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return path


def write_pair(cert_path, key_path, cert, key):
    """Writes a certificate and its key (0600); returns both paths."""
    key_path = pathlib.Path(key_path)
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    key_path.chmod(0o600)
    return write_cert(cert_path, cert), key_path


def make(directory, names=("localhost", "127.0.0.1", "10.200.0.1")) -> TestCa:
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    start = now()
    ca, ca_key = new_ca("RAVLON test-CA", start)
    cert, key = new_leaf(ca, ca_key, list(names), start - datetime.timedelta(hours=1),
                         start + datetime.timedelta(days=1))
    server_cert, server_key = write_pair(directory / "server.pem", directory / "server.key", cert, key)
    return TestCa(write_cert(directory / "ca.pem", ca), server_cert, server_key)


if __name__ == "__main__":
    import sys
    print(make(sys.argv[1] if len(sys.argv) > 1 else "testca"))
