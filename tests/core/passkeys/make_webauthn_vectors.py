#!/usr/bin/python3
# Checks a registration and an assertion of the security-key path with python3-fido2's WebAuthn server and, when
# both pass, writes them into webauthn_vectors.h and the verdict into webauthn_vectors_verified.txt. Run once:
#   ZELVON_WRITE_WEBAUTHN_OUTPUT=/tmp/webauthn.txt build/tests/zelvon_features_passkeys_tests \
#       --gtest_filter='WebAuthnInterop.RegistrationAndAssertionMatchTheVerifiedVectors'
#   /usr/bin/python3 tests/core/passkeys/make_webauthn_vectors.py /tmp/webauthn.txt
import json
import re
import sys
from pathlib import Path

import fido2
from fido2 import cbor
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject, AuthenticatorData
from fido2.server import Fido2Server
from fido2.utils import websafe_encode
from fido2.webauthn import PublicKeyCredentialRpEntity, UserVerificationRequirement

here = Path(__file__).resolve().parent
header = here / "webauthn_vectors.h"
text = header.read_text()


def constant(name):
    found = re.search(r"%s =\s*R\"\((.*?)\)\";" % name, text, re.S) or re.search(r'%s =\s*"(.*?)";' % name, text, re.S)
    return found.group(1)


create_json = constant("createClientData").encode()
get_json = constant("getClientData").encode()
outputs = dict(line.split() for line in Path(sys.argv[1]).read_text().splitlines() if line.strip())
registration = bytes.fromhex(outputs["makeCredentialResponse"])
assertion = bytes.fromhex(outputs["getAssertionResponse"])
assert registration[0] == 0 and assertion[0] == 0, "both must succeed"

made = cbor.decode(registration[1:])
attestation = AttestationObject(cbor.encode({"fmt": made[1], "attStmt": made[3], "authData": made[2]}))
assert attestation.fmt == "none" and attestation.att_statement == {}

server = Fido2Server(PublicKeyCredentialRpEntity("example.com", "Example"))
create_data = ClientData(create_json)
auth_data = server.register_complete(
    {"challenge": websafe_encode(create_data.challenge), "user_verification": UserVerificationRequirement.REQUIRED},
    create_data,
    attestation,
)
credential = auth_data.credential_data
assert auth_data.flags == 0x5D and auth_data.counter == 0

got = cbor.decode(assertion[1:])
get_data = ClientData(get_json)
used = server.authenticate_complete(
    {"challenge": websafe_encode(get_data.challenge), "user_verification": UserVerificationRequirement.REQUIRED},
    [credential],
    got[1]["id"],
    get_data,
    AuthenticatorData(got[2]),
    got[3],
)
assert used.credential_id == credential.credential_id
assert got[4]["id"].hex() == constant("userHandle")

text = re.sub(r'makeCredentialResponse = ".*?";', 'makeCredentialResponse =\n    "%s";' % registration.hex(), text, flags=re.S)
text = re.sub(r'getAssertionResponse = ".*?";', 'getAssertionResponse =\n    "%s";' % assertion.hex(), text, flags=re.S)
header.write_text(text)
(here / "webauthn_vectors_verified.txt").write_text(
    "python3-fido2 %s Fido2Server (rp example.com, user verification required):\n"
    "register_complete accepted the registration: fmt none, flags 0x%02x, AAGUID %s, credential id %s, "
    "COSE key %s\n"
    "authenticate_complete accepted the assertion signed by that credential: signature %s\n"
    % (
        fido2.__version__,
        auth_data.flags,
        credential.aaguid.hex(),
        credential.credential_id.hex(),
        json.dumps({str(k): (v.hex() if isinstance(v, bytes) else v) for k, v in credential.public_key.items()}),
        got[3].hex(),
    )
)
print("verified")
