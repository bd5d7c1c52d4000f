#!/usr/bin/python3
"""Independent answers for the bcrypt tests, from python3-bcrypt and python3-cryptography.

usage:
  bcrypt_oracle.py bcrypt PASSWORD_HEX SALT_HEX COST [PASSWORD_HEX SALT_HEX COST ...]
      one line per triple: the first 23 raw output bytes in hex (all that a bcrypt hash string
      carries), or "error" when the library refuses the password
  bcrypt_oracle.py blowfish KEY_HEX BLOCK_HEX [KEY_HEX BLOCK_HEX ...]
      one line per pair: the block encrypted with Blowfish in ECB mode, in hex
"""

import base64
import sys
import warnings

STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
BCRYPT = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
TO_BCRYPT = str.maketrans(STANDARD, BCRYPT)
FROM_BCRYPT = str.maketrans(BCRYPT, STANDARD)


def bcrypt_encode(data):
    return base64.b64encode(data).decode().rstrip("=").translate(TO_BCRYPT)


def bcrypt_decode(text, size):
    standard = text.translate(FROM_BCRYPT)
    standard += "=" * (-len(standard) % 4)
    decoded = base64.b64decode(standard)
    assert len(decoded) >= size
    return decoded[:size]


def raw_bcrypt(password, salt, cost):
    import bcrypt
    assert len(salt) == 16
    prefix = "$2b$%02d$%s" % (cost, bcrypt_encode(salt))
    try:
        hashed = bcrypt.hashpw(password, prefix.encode()).decode()
    except ValueError:
        return "error"
    # The library keeps the salt we gave it; the 31 characters after it carry 23 output bytes.
    assert hashed[:29] == prefix, (hashed, prefix)
    raw = bcrypt_decode(hashed[29:], 23)
    assert bcrypt_encode(raw) == hashed[29:], hashed
    return raw.hex()


def blowfish_ecb(key, block):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        encryptor = Cipher(algorithms.Blowfish(key), modes.ECB()).encryptor()
    return (encryptor.update(block) + encryptor.finalize()).hex()


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    kind, args = argv[1], argv[2:]
    if kind == "bcrypt" and len(args) % 3 == 0:
        for i in range(0, len(args), 3):
            print(raw_bcrypt(bytes.fromhex(args[i]), bytes.fromhex(args[i + 1]), int(args[i + 2])))
    elif kind == "blowfish" and len(args) % 2 == 0:
        for i in range(0, len(args), 2):
            print(blowfish_ecb(bytes.fromhex(args[i]), bytes.fromhex(args[i + 1])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
