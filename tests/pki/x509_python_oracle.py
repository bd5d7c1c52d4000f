#!/usr/bin/python3
"""Compares `selvaro-probe x509 show` with python3-cryptography for each certificate given.

usage: x509_python_oracle.py PROBE FILE...   (PEM or DER files)
Each certificate is handed to the probe as bare Base64 text, so the Base64 path is what runs.
Prints one line per mismatch and exits 1 when there is any.
"""
import base64
import os
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa, ec, rsa
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.x509.oid import NameOID

KEY_USAGE = [
    ("digital_signature", "digitalSignature"), ("content_commitment", "nonRepudiation"),
    ("key_encipherment", "keyEncipherment"), ("data_encipherment", "dataEncipherment"),
    ("key_agreement", "keyAgreement"), ("key_cert_sign", "keyCertSign"), ("crl_sign", "cRLSign"),
]


def last_value(name, oid):
    values = name.get_attributes_for_oid(oid)
    return values[-1].value if values else ""


def key_usage(cert):
    try:
        ku = cert.extensions.get_extension_for_class(x509.KeyUsage).value
    except x509.ExtensionNotFound:
        return ""
    names = [ours for attr, ours in KEY_USAGE if getattr(ku, attr)]
    if ku.key_agreement:
        names += [n for n, attr in (("encipherOnly", "encipher_only"), ("decipherOnly", "decipher_only"))
                  if getattr(ku, attr)]
    return ",".join(names)


def key_fields(cert):
    key = cert.public_key()
    kinds = ((rsa.RSAPublicKey, "RSA"), (ec.EllipticCurvePublicKey, "EC"), (dsa.DSAPublicKey, "DSA"))
    for cls, name in kinds:
        if isinstance(key, cls):
            return name, str(key.key_size)
    return "unknown", "0"


def expected(cert):
    serial = "%X" % cert.serial_number
    if len(serial) % 2:
        serial = "0" + serial
    algorithm, bits = key_fields(cert)
    return {
        "version": str(cert.version.value + 1),
        "serial": serial,
        "negativeSerial": "0",
        "notBefore": cert.not_valid_before.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "notAfter": cert.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "subject.CN": last_value(cert.subject, NameOID.COMMON_NAME),
        "subject.SN": last_value(cert.subject, NameOID.SERIAL_NUMBER),
        "issuer.CN": last_value(cert.issuer, NameOID.COMMON_NAME),
        "keyAlgorithm": algorithm,
        "keyBits": bits,
        "keyUsage": key_usage(cert),
        "sha1": cert.fingerprint(hashes.SHA1()).hex(),
        "sha256": cert.fingerprint(hashes.SHA256()).hex(),
        "md5": cert.fingerprint(hashes.MD5()).hex(),
    }


def probe_fields(probe, der):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "cert.b64")
        with open(path, "wb") as f:
            f.write(base64.encodebytes(der).replace(b"\n", b"\r\n"))
        run = subprocess.run([probe, "x509", "show", path], capture_output=True)
    if run.returncode != 0:
        return None, run.stderr.decode("utf-8", "replace").strip()
    lines = run.stdout.decode("utf-8").splitlines()
    return [tuple(line.split("=", 1)) for line in lines], None


def main():
    probe, files = sys.argv[1], sys.argv[2:]
    failures = 0
    for path in files:
        data = open(path, "rb").read()
        cert = x509.load_pem_x509_certificate(data) if b"-----BEGIN" in data else x509.load_der_x509_certificate(data)
        der = cert.public_bytes(Encoding.DER)
        want = expected(cert)
        got, error = probe_fields(probe, der)
        if got is None:
            print("%s: probe failed: %s" % (path, error))
            failures += 1
            continue
        if [key for key, _ in got] != list(want):
            print("%s: keys or order differ: %s" % (path, [key for key, _ in got]))
            failures += 1
            continue
        for key, value in got:
            if value != want[key]:
                print("%s: %s is %r, python3-cryptography says %r" % (path, key, value, want[key]))
                failures += 1
    print("checked %d certificates, %d mismatches" % (len(files), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
