"""A browser on Windows: python-fido2's client hands its CTAP2 requests to the operating system, which passes them
to the passkey plug-in; python-fido2's relying-party server checks the answers. Prints one JSON line per step.

Usage: fido2_windows_client.py FD
  FD  a connected SOCK_SEQPACKET socket to the simulated operating system: one CTAP2 request (command byte and
      CBOR) per message out, one answer (status byte and CBOR) per message back
"""

import json
import socket
import sys

from fido2.client import Fido2Client
from fido2.ctap import CtapDevice
from fido2.server import Fido2Server
from fido2.webauthn import PublicKeyCredentialRpEntity


class OperatingSystemDevice(CtapDevice):
    def __init__(self, sock):
        self.sock = sock

    @property
    def capabilities(self):
        return 0x04  # CBOR

    def call(self, cmd, data=b"", event=None, on_keepalive=None):
        self.sock.send(bytes(data))
        return self.sock.recv(65536)

    def close(self):
        self.sock.close()

    @classmethod
    def list_devices(cls):
        return iter(())


def say(**values):
    print(json.dumps(values), flush=True)


def main():
    sock = socket.socket(fileno=int(sys.argv[1]))
    client = Fido2Client(OperatingSystemDevice(sock), "https://example.com")
    server = Fido2Server(PublicKeyCredentialRpEntity("example.com", "Example"))
    user = {"id": b"user-0001", "name": "alice", "displayName": "Alice"}

    options, state = server.register_begin(user, user_verification="discouraged")
    result = client.make_credential(options["publicKey"])
    auth_data = server.register_complete(state, result.client_data, result.attestation_object)
    credential = auth_data.credential_data
    say(step="register", ok=True, credentialId=credential.credential_id.hex(), uv=auth_data.is_user_verified())

    options, state = server.authenticate_begin([credential], user_verification="discouraged")
    selection = client.get_assertion(options["publicKey"])
    response = selection.get_response(0)
    server.authenticate_complete(state, [credential], response.credential_id, response.client_data,
                                 response.authenticator_data, response.signature)
    say(step="sign-in", ok=True, credentialId=response.credential_id.hex(),
        userName=(selection.get_assertions()[0].user or {}).get("name"))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the C++ test reads the failure from the output
        say(step="failed", error=repr(error))
        sys.exit(1)
