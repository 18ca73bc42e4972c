"""Independent reader of the password-sealed file formats.

usage: confidential_reader.py file|database PASSWORD INPUT OUTPUT
Exit 0 and OUTPUT written on success; exit 2 when the header does not open.
"""
import hashlib
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def xts(key, tweak, data, decrypt=True):
    c = Cipher(algorithms.AES(key), modes.XTS(tweak))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def open_header(password, header, magic):
    salt = header[:64]
    key = hashlib.pbkdf2_hmac("sha512", password, salt, 1000, 64)
    body = xts(key, bytes(16), header[64:512])
    plain = salt + body
    crc = struct.unpack(">I", plain[508:512])[0]
    if zlib.crc32(plain[64:508]) != crc or plain[64:64 + len(magic)] != magic:
        return None
    return plain


def read_file(password, raw):
    h = open_header(password, raw[:512], b"Confidential")
    if h is None:
        return None
    version, length, block = struct.unpack(">HqI", h[76:90])
    assert version == 1 and block >= 16
    n = (length + block + 3) // block
    key = h[256:320]
    body = b"".join(
        xts(key, k.to_bytes(16, "big"), raw[512 + k * block:512 + (k + 1) * block]) for k in range(n))
    if zlib.crc32(body[:-4]) != struct.unpack(">I", body[-4:])[0]:
        raise SystemExit("body CRC mismatch")
    return body[:length]


def read_database(password, raw):
    h = open_header(password, raw[:512], b"SqliteConfidential")
    if h is None:
        return None
    assert struct.unpack(">H", h[82:84])[0] == 1
    key = h[256:320]
    out = []
    for index in range(1, len(raw) // 512):
        tweak = bytes(8) + index.to_bytes(8, "big")
        out.append(xts(key, tweak, raw[index * 512:(index + 1) * 512]))
    return b"".join(out)


def main():
    kind, password, src, dst = sys.argv[1:5]
    raw = open(src, "rb").read()
    reader = read_file if kind == "file" else read_database
    plain = reader(password.encode(), raw)
    if plain is None:
        sys.exit(2)
    open(dst, "wb").write(plain)


main()
