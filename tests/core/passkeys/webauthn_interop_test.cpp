// A registration and an assertion made by the security-key path, compared with the bytes that an independent
// WebAuthn server implementation accepted (make_webauthn_vectors.py), and checked with OpenSSL.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/passkeys/ctap2.h"
#include "core/passkeys/webauthn.h"
#include "passkey_test_support.h"
#include "support/run_task.h"
#include "webauthn_vectors.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

using namespace passkey_test;
namespace webauthn_v = webauthn_vectors;

// SHA256 writes 32 bytes straight into the vector's storage, so the vector is created at its full
// size first.
Bytes sha256Of(std::string_view text) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

// One command byte, then the CBOR map of its parameters: 0x01 makes a credential, 0x02 asks for an
// assertion.
Bytes ctapCommand(std::uint8_t byte, const CborMap& params) {
    return concatBytes({Bytes{byte}, cborEncode(params)});
}

TEST(WebAuthnInterop, RegistrationAndAssertionMatchTheVerifiedVectors) {
    ManualClock clock;
    MemoryPasskeyVault vault;
    FixedKeySigner signer;
    ScriptedUser user;
    // The vectors are compared byte for byte, so nothing may vary between runs. The last callback
    // replaces random bytes with 0x42, which is why the credential id in both vectors is sixteen
    // bytes of 0x42.
    Ctap2Authenticator authenticator(
        vault, signer, user, u"Test PC"_s, [] { return true; }, Ctap2Authenticator::defaultTimeout, clock,
        [](std::size_t n) { return Bytes(n, 0x42); });

    const CborMap makeParams{
        {1, sha256Of(webauthn_v::createClientData)},
        {2, CborMap{{"id", "example.com"}, {"name", "Example"}}},
        {3, CborMap{{"id", hexBytes(webauthn_v::userHandle)}, {"name", "alice"}, {"displayName", "Alice"}}},
        {4, CborArray{CborMap{{"alg", -7}, {"type", "public-key"}}}}};
    const Bytes registration =
        test::runTask(authenticator.cbor(ctapCommand(0x01, makeParams), std::make_shared<CtapRequestContext>()));
    // The numbering differs from the registration: here key 1 is the relying party and key 2 the
    // client data hash. No allow list is sent, so the passkey has to be found by relying party in
    // what the first command stored.
    const CborMap getParams{{1, "example.com"}, {2, sha256Of(webauthn_v::getClientData)}};
    const Bytes assertion =
        test::runTask(authenticator.cbor(ctapCommand(0x02, getParams), std::make_shared<CtapRequestContext>()));

    // Written before the comparisons, so the new output is available even when it no longer
    // matches the vectors.
    if (const char* path = std::getenv("ZELVON_WRITE_WEBAUTHN_OUTPUT")) {
        std::ofstream(path) << "makeCredentialResponse " << toHex(registration) << "\ngetAssertionResponse "
                            << toHex(assertion) << "\n";
    }
    EXPECT_EQ(toHex(registration), webauthn_v::makeCredentialResponse);
    EXPECT_EQ(toHex(assertion), webauthn_v::getAssertionResponse);

    // OpenSSL: the COSE key of the registration verifies the assertion's signature.
    const CborMap made = cborDecode(registration, 1).value.asMap();
    const Bytes& madeAuthData = made.find(2)->asBytes();
    // The id length is big-endian after 37 bytes of header and 16 of AAGUID, at offsets 53 and 54.
    // Here 00 10 gives 16, so the COSE key starts at 55 + 16 = 71.
    const std::size_t idLength = static_cast<std::size_t>(madeAuthData[53]) << 8 | madeAuthData[54];
    const CborMap cose = cborDecode(madeAuthData, 55 + idLength).value.asMap();
    const CborMap got = cborDecode(assertion, 1).value.asMap();
    // A WebAuthn signature covers the authenticator data followed by the client data hash, in that
    // order.
    const Bytes signedBytes = concatBytes({got.find(2)->asBytes(), sha256Of(webauthn_v::getClientData)});
    EXPECT_TRUE(
        opensslVerifyDer(cose.find(-2)->asBytes(), cose.find(-3)->asBytes(), signedBytes, got.find(3)->asBytes()));
    // The counter-check: with the registration's client data hash the same signature must fail, so
    // a verifier that accepted everything would be noticed.
    EXPECT_FALSE(opensslVerifyDer(cose.find(-2)->asBytes(), cose.find(-3)->asBytes(),
                                  concatBytes({got.find(2)->asBytes(), sha256Of(webauthn_v::createClientData)}),
                                  got.find(3)->asBytes()));
}

TEST(WebAuthnInterop, FreshKeysVerifyWithOpenSsl) {
    MemoryPasskeyVault vault;
    SoftwarePasskeySigner signer;
    // The first callback chooses nothing, yet the sign-in below must succeed with the single
    // passkey made here.
    PasskeyAuthenticator authenticator(
        [](std::vector<VaultItem>) -> QCoro::Task<std::optional<VaultItem>> { co_return std::nullopt; }, u"Test PC"_s,
        signer, vault, [](QString) -> QCoro::Task<bool> { co_return true; });
    PasskeyCreateRequest create;
    create.rpId = u"login.example.org"_s;
    create.userHandle = Bytes{9, 8, 7};
    create.clientDataHash = sha256Of("create");
    const PasskeyCreateResult made = test::runTask(authenticator.create(create));
    EXPECT_EQ(made.attestationObject, noneAttestationObject(made.authenticatorData));

    PasskeyGetRequest get;
    get.rpId = u"login.example.org"_s;
    get.clientDataHash = sha256Of("get");
    const PasskeyGetResult signedIn = test::runTask(authenticator.get(get));
    EXPECT_EQ(signedIn.credentialId, made.credentialId);
    EXPECT_EQ(signedIn.userHandle, create.userHandle);
    // A fresh key has no known bytes to compare with, so only a verification against the public
    // point returned at creation can prove the signature.
    EXPECT_TRUE(opensslVerifyDer(made.x, made.y, concatBytes({signedIn.authenticatorData, get.clientDataHash}),
                                 signedIn.signature));
}

} // namespace
} // namespace zelvon
