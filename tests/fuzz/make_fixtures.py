#!/usr/bin/env python3
"""Makes the fuzz targets' fixed test keys and certificates (fixtures.h) and the certificate chain
target's seeds. Run again only to replace them all together: the seeds are signed by the keys."""
import datetime
import os
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

here = os.path.dirname(os.path.abspath(__file__))
day = datetime.timedelta(days=1)


def at(year):
    return datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make(cn, key, issuer=None, issuer_key=None, ca=False, dns=(), start=at(2020), end=at(2050), ips=()):
    b = (x509.CertificateBuilder().subject_name(name(cn)).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end))
    b = b.issuer_name(issuer.subject if issuer else name(cn))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    else:
        sans = [x509.DNSName(d) for d in dns]
        import ipaddress
        sans += [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        if sans:
            b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    return b.sign(issuer_key or key, hashes.SHA256())


def pem(obj):
    if isinstance(obj, x509.Certificate):
        return obj.public_bytes(serialization.Encoding.PEM).decode()
    return obj.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


root_key = ec.generate_private_key(ec.SECP256R1())
root = make("please fuzz root", root_key, ca=True)
mid_key = ec.generate_private_key(ec.SECP256R1())
mid = make("please fuzz intermediate", mid_key, root, root_key, ca=True)
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
rsa_leaf = make("example.com", rsa_key, root, root_key, dns=["example.com", "*.example.com"], start=at(2025), end=at(2035))
ec_key = ec.generate_private_key(ec.SECP256R1())
ec_leaf = make("example.com", ec_key, mid, mid_key, dns=["example.com"], start=at(2025), end=at(2035))

with open(os.path.join(here, "fixtures.h"), "w") as f:
    f.write("#pragma once\n// Fixed test keys and certificates for the fuzz targets, made by make_fixtures.py. They protect\n"
            "// nothing: a server's side of a handshake signs with them, and the chain seeds are signed by them.\n\n"
            "namespace fuzz_fixtures {\n\n")
    for ident, obj in [("kRootCert", root), ("kIntermediateCert", mid), ("kRsaLeafCert", rsa_leaf),
                       ("kRsaLeafKey", rsa_key), ("kEcLeafCert", ec_leaf), ("kEcLeafKey", ec_key)]:
        f.write(f'inline constexpr const char* {ident} = R"({pem(obj)})";\n\n')
    f.write("}  // namespace fuzz_fixtures\n")


def der(c):
    return c.public_bytes(serialization.Encoding.DER)


def chain(*certs):
    return b"".join(struct.pack(">H", len(der(c))) + der(c) for c in certs)


seeds = os.path.join(here, "corpus", "fuzz_cert_chain")
os.makedirs(seeds, exist_ok=True)
expired = make("example.com", ec_key, mid, mid_key, dns=["example.com"], start=at(2020), end=at(2021))
wrong_name = make("other.test", ec_key, mid, mid_key, dns=["other.test"], ips=["192.0.2.1", "2001:db8::1"])
no_san = make("example.com", ec_key, mid, mid_key)
for file, data in {
    "ec_via_intermediate": chain(ec_leaf, mid),
    "rsa_from_root": chain(rsa_leaf),
    "missing_intermediate": chain(ec_leaf),
    "expired": chain(expired, mid),
    "wrong_name": chain(wrong_name, mid),
    "common_name_only": chain(no_san, mid),
    "self_signed": chain(root),
}.items():
    with open(os.path.join(seeds, file), "wb") as f:
        f.write(data)
