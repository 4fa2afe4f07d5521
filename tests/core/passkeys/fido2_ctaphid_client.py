"""A browser's side of the security key: python-fido2's client over a socket that carries 64-byte HID reports,
its relying-party server checking what the key answers. Prints one JSON line per step.

Usage: fido2_ctaphid_client.py FD MODE
  FD    a connected SOCK_SEQPACKET socket, one report per message
  MODE  "register-twice-sign-in": one registration, then two sign-ins verified by the server;
        "cancel": a registration that the client cancels once the key waits for the user;
        "wait": a registration whose outcome the other side decides (time-out, lock).
"""

import json
import socket
import sys
import threading

from fido2.client import ClientError, Fido2Client
from fido2.ctap import CtapError
from fido2.hid import CtapHidDevice
from fido2.hid.base import CtapHidConnection, HidDescriptor
from fido2.server import Fido2Server
from fido2.webauthn import PublicKeyCredentialRpEntity


class SocketConnection(CtapHidConnection):
    def __init__(self, sock):
        self.sock = sock

    def read_packet(self):
        data = self.sock.recv(64)
        if not data:
            raise OSError("the key closed the connection")
        return data

    def write_packet(self, data):
        self.sock.send(data)

    def close(self):
        self.sock.close()


def say(**values):
    print(json.dumps(values), flush=True)


def ctap_code(error):
    cause = getattr(error, "cause", None)
    if isinstance(cause, CtapError):
        return int(cause.code)
    if isinstance(error, CtapError):
        return int(error.code)
    return None


def main():
    fd = int(sys.argv[1])
    mode = sys.argv[2]
    sock = socket.socket(fileno=fd)
    descriptor = HidDescriptor("socket", 0x1209, 0x5A56, 64, 64)
    device = CtapHidDevice(descriptor, SocketConnection(sock))
    say(step="init", capabilities=device.capabilities, version=list(device.device_version))
    client = Fido2Client(device, "https://example.com")
    server = Fido2Server(PublicKeyCredentialRpEntity("example.com", "Example"))
    user = {"id": b"user-0001", "name": "alice", "displayName": "Alice"}

    if mode in ("cancel", "wait"):
        event = threading.Event()

        def on_keepalive(status):
            say(step="keepalive", status=int(status))
            if mode == "cancel" and int(status) == 2:
                event.set()

        options, _ = server.register_begin(user, user_verification="discouraged")
        try:
            client.make_credential(options["publicKey"], event=event, on_keepalive=on_keepalive)
            say(step="register", ok=True)
        except ClientError as error:
            say(step="register", ok=False, ctap=ctap_code(error), client=int(error.code))
        return

    options, state = server.register_begin(user, user_verification="discouraged")
    result = client.make_credential(options["publicKey"])
    auth_data = server.register_complete(state, result.client_data, result.attestation_object)
    credential = auth_data.credential_data
    say(step="register", ok=True, credentialId=credential.credential_id.hex())

    for attempt in (1, 2):
        options, state = server.authenticate_begin([credential], user_verification="discouraged")
        selection = client.get_assertion(options["publicKey"])
        response = selection.get_response(0)
        server.authenticate_complete(state, [credential], response.credential_id, response.client_data,
                                     response.authenticator_data, response.signature)
        say(step="sign-in", attempt=attempt, ok=True, credentialId=response.credential_id.hex(),
            counter=response.authenticator_data.counter)


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the C++ test reads the failure from the output
        say(step="failed", error=repr(error))
        sys.exit(1)
