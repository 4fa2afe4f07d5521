#!/usr/bin/python3
# Writes plugin_signature_vectors.h: BCRYPT public key blobs and signatures made with python3-cryptography, the
# independent implementation the plug-in signature check is compared against. Run once; the output is committed.
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

MESSAGE = b"plug-in request: makeCredential for example.com"


def ec_blob(key, magic=b"ECS1"):
    n = key.public_key().public_numbers()
    return magic + struct.pack("<I", 32) + n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def rsa_blob(key):
    n = key.public_key().public_numbers()
    mod = n.n.to_bytes((n.n.bit_length() + 7) // 8, "big")
    exp = n.e.to_bytes((n.e.bit_length() + 7) // 8, "big")
    return b"RSA1" + struct.pack("<IIIII", n.n.bit_length(), len(exp), len(mod), 0, 0) + exp + mod


def p1363(der):
    r, s = decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def pss(key, message):
    return key.sign(message, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())


ec_key = ec.generate_private_key(ec.SECP256R1())
other_ec = ec.generate_private_key(ec.SECP256R1())
rsa2048 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
rsa4096 = rsa.generate_private_key(public_exponent=65537, key_size=4096)

values = {
    "pluginMessage": MESSAGE,
    "ecBlob": ec_blob(ec_key),
    "ecSignature": p1363(ec_key.sign(MESSAGE, ec.ECDSA(hashes.SHA256()))),
    "ecDerSignature": ec_key.sign(MESSAGE, ec.ECDSA(hashes.SHA256())),
    "otherEcBlob": ec_blob(other_ec, b"ECK1"),
    "otherEcSignature": p1363(other_ec.sign(MESSAGE, ec.ECDSA(hashes.SHA256()))),
    "rsa2048Blob": rsa_blob(rsa2048),
    "rsa2048Signature": pss(rsa2048, MESSAGE),
    "rsa4096Blob": rsa_blob(rsa4096),
    "rsa4096Signature": pss(rsa4096, MESSAGE),
}

lines = [
    "// Made once by make_plugin_signature_vectors.py with python3-cryptography " + __import__("cryptography").__version__ + ".",
    "#pragma once",
    "",
    "namespace zelvon::plugin_vectors {",
    "",
]
for name, value in values.items():
    text = value.hex()
    lines.append(f"inline constexpr const char* {name} =")
    for i in range(0, len(text), 100):
        lines.append(f'    "{text[i:i + 100]}"')
    lines[-1] += ";"
lines += ["", "} // namespace zelvon::plugin_vectors", ""]
open("plugin_signature_vectors.h", "w").write("\n".join(lines))
