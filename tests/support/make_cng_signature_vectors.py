#!/usr/bin/python3
# Writes cng_signature_vectors.h: keys, CNG public-key blobs built from the keys' numbers, and signatures, all made
# with python3-cryptography, the independent implementation the runner's signature check is compared against.
# Run once from tests/support/; the output is committed and CI does not run this script.
#
# The blobs follow the documented layouts of the Windows cryptography API: BCRYPT_RSAKEY_BLOB (magic "RSA1", bit
# length, exponent length, modulus length, two prime lengths of 0, then exponent and modulus big-endian) and
# BCRYPT_ECCKEY_BLOB (magic, key length, then x and y big-endian at the key length each). CNG's ECDSA signatures
# are r followed by s at the key length each.
import hashlib
import struct

import cryptography
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

# A get-assertion request as CTAP2 encodes it: {1: "example.com", 2: a 32-byte client-data hash}.
DATA = b"\xa2\x01\x6bexample.com\x02\x58\x20" + bytes(range(32))


def ec_blob(key, magic, length):
    n = key.public_key().public_numbers()
    return magic + struct.pack("<I", length) + n.x.to_bytes(length, "big") + n.y.to_bytes(length, "big")


def rsa_blob(key):
    n = key.public_key().public_numbers()
    mod = n.n.to_bytes((n.n.bit_length() + 7) // 8, "big")
    exp = n.e.to_bytes((n.e.bit_length() + 7) // 8, "big")
    return b"RSA1" + struct.pack("<IIIII", n.n.bit_length(), len(exp), len(mod), 0, 0) + exp + mod


def raw_ecdsa(key, length):
    r, s = decode_dss_signature(key.sign(DATA, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(length, "big") + s.to_bytes(length, "big")


def pss(key, salt):
    return key.sign(DATA, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt), hashes.SHA256())


p256 = ec.generate_private_key(ec.SECP256R1())
p384 = ec.generate_private_key(ec.SECP384R1())
p521 = ec.generate_private_key(ec.SECP521R1())
rsa2048 = rsa.generate_private_key(public_exponent=65537, key_size=2048)

values = {
    "data": DATA,
    "dataSha256": hashlib.sha256(DATA).digest(),
    "p256Blob": ec_blob(p256, b"ECS1", 32),
    "p256Signature": raw_ecdsa(p256, 32),
    "p256DerSignature": p256.sign(DATA, ec.ECDSA(hashes.SHA256())),
    "p384Blob": ec_blob(p384, b"ECS3", 48),
    "p384Signature": raw_ecdsa(p384, 48),
    "p521Blob": ec_blob(p521, b"ECS5", 66),
    "p521Signature": raw_ecdsa(p521, 66),
    "rsaBlob": rsa_blob(rsa2048),
    "rsaPssSignature": pss(rsa2048, 32),
    "rsaPssSalt20Signature": pss(rsa2048, 20),
    "rsaPkcs1Signature": rsa2048.sign(DATA, padding.PKCS1v15(), hashes.SHA256()),
}

lines = [
    "// Made once by make_cng_signature_vectors.py with python3-cryptography " + cryptography.__version__ + ".",
    "#pragma once",
    "",
    "#include <cstdint>",
    "#include <string>",
    "#include <string_view>",
    "",
    '#include "base/bytes.h"',
    "",
    "namespace zelvon::cng_vectors {",
    "",
]
for name, value in values.items():
    text = value.hex()
    lines.append(f"inline constexpr std::string_view {name} =")
    for i in range(0, len(text), 100):
        lines.append(f'    "{text[i:i + 100]}"')
    lines[-1] += ";"
lines += [
    "",
    "inline Bytes bytes(std::string_view hex) {",
    "    Bytes out;",
    "    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)",
    "        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));",
    "    return out;",
    "}",
    "",
    "} // namespace zelvon::cng_vectors",
    "",
]
open("cng_signature_vectors.h", "w").write("\n".join(lines))
