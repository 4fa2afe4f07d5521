// A registration and an assertion of the security-key path, accepted by python3-fido2's WebAuthn server
// (make_webauthn_vectors.py; its verdict is in webauthn_vectors_verified.txt). Made once; the test compares.
#pragma once

namespace zelvon::webauthn_vectors {

// Hashed as exact text. A "none" attestation carries no signature, so this hash does not show in
// the registration response.
inline constexpr const char* createClientData =
    R"({"type":"webauthn.create","challenge":"cmVnaXN0ZXItY2hhbGxlbmdlLTAwMDAwMDAwMDAwMDAw","origin":"https://example.com","crossOrigin":false})";
// Its hash is part of what the assertion signs: a single changed character, even a space, makes
// the recorded signature invalid.
inline constexpr const char* getClientData =
    R"({"type":"webauthn.get","challenge":"c2lnbi1pbi1jaGFsbGVuZ2UtMDAwMDAwMDAwMDAwMDAwMA","origin":"https://example.com","crossOrigin":false})";
// Hexadecimal of the 17 raw bytes; they return under the user's "id" in the assertion response.
inline constexpr const char* userHandle = "757365722d68616e646c652d616c696365";

// Status byte 00, then a map of format, authenticator data and empty statement, in lower case as
// toHex must print it.
inline constexpr const char* makeCredentialResponse =
    "00a301646e6f6e65025894a379a6f6eeafb9a55e378c118034e2751e682fab9f2d30ab13d2125586ce19475d0000000058bd5ae0bf3e4edea1"
    "12f638be61ba39001042424242424242424242424242424242a501020326200121582060fed4ba255a9d31c961eb74c6356d68c049b8923b61"
    "fa6ce669622e60f29fb62258207903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d446229903a0";
// It contains the DER signature, so the comparison holds only while signing is repeatable.
inline constexpr const char* getAssertionResponse =
    "00a401a2626964504242424242424242424242424242424264747970656a7075626c69632d6b6579025825a379a6f6eeafb9a55e378c118034"
    "e2751e682fab9f2d30ab13d2125586ce19471d000000000358483046022100ba12203806b5304401789b7ca28291f070acd3d83f1c8ac50686"
    "b3a1810e919c02210095c1e87f8d1729c249f96e95285c78adb2d9061d703659af5c1fce76323c8eb104a362696451757365722d68616e646c"
    "652d616c696365646e616d6565616c6963656b646973706c61794e616d6565416c696365";

} // namespace zelvon::webauthn_vectors
