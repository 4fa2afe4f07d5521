#!/usr/bin/python3
"""Writes the password-protected Bitwarden exports used by the importer tests, from plain.json.

Made once with independent implementations (python3-cryptography for PBKDF2, HMAC and AES; python3-argon2 for
Argon2id); the outputs are committed and this script does not run in CI:
    apt-get install python3-cryptography python3-argon2
    ./make_encrypted.py
"""
import base64
import hashlib
import hmac
import json
import os
import pathlib

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HERE = pathlib.Path(__file__).resolve().parent


def stretch(master):
    enc = hmac.new(master, b"enc\x01", hashlib.sha256).digest()
    mac = hmac.new(master, b"mac\x01", hashlib.sha256).digest()
    return enc, mac


def cipher_string(enc, mac, plain):
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(enc), modes.CBC(iv)).encryptor()
    ct = encryptor.update(padded) + encryptor.finalize()
    tag = hmac.new(mac, iv + ct, hashlib.sha256).digest()
    b64 = lambda b: base64.b64encode(b).decode()
    return "2." + b64(iv) + "|" + b64(ct) + "|" + b64(tag)


def write(name, password, salt, kdf, master, plain=None):
    enc, mac = stretch(master)
    if plain is None:
        plain = (HERE / "plain.json").read_bytes()
    document = {
        "encrypted": True,
        "passwordProtected": True,
        "salt": salt,
        **kdf,
        "encKeyValidation_DO_NOT_EDIT": cipher_string(enc, mac, b"5b8a6e1c-4f4e-4d7a-9a51-0c3b2f1d9e77"),
        "data": cipher_string(enc, mac, plain),
    }
    (HERE / name).write_text(json.dumps(document, indent=2) + "\n")


def main():
    password = "correct horse battery staple"
    salt = base64.b64encode(os.urandom(16)).decode()
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), iterations=100000)
    master = kdf.derive(password.encode())
    write("pbkdf2.json", password, salt,
          {"kdfType": 0, "kdfIterations": 100000, "kdfMemory": None, "kdfParallelism": None}, master)

    password = "P\u00e4ssw\u00f6rd \U0001F511"
    salt = base64.b64encode(os.urandom(16)).decode()
    argon_salt = hashlib.sha256(salt.encode()).digest()
    master = hash_secret_raw(password.encode(), argon_salt, time_cost=3, memory_cost=16 * 1024, parallelism=2,
                             hash_len=32, type=Type.ID, version=19)
    write("argon2id.json", password, salt,
          {"kdfType": 1, "kdfIterations": 3, "kdfMemory": 16, "kdfParallelism": 2}, master)

    # A payload that is not valid UTF-8: a lone 0xFF byte inside an item's name.
    password = "password"
    salt = "salt"
    master = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), iterations=5000).derive(b"password")
    write("not_utf8.json", password, salt, {"kdfType": 0, "kdfIterations": 5000}, master,
          b'{"items": [{"type": 2, "name": "Caf\xff", "notes": "n"}]}')


if __name__ == "__main__":
    main()
