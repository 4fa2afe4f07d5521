/*
 * Checks the sealed channel between device and server by playing both sides. A request is
 * encrypted to the server's public key, opened with its key pair, and answered under the context
 * that opening gave; the device then decrypts the answer with the context it kept from its own
 * request. Fixed vectors pin the exact bytes, round trips cover methods, signatures and sizes, and
 * tables list what is refused and with which failure. The last tests cover the text form of server
 * keys and the choice of the keys built into the program.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "crypto/channel.h"
#include "support/crypto_test_support.h"
#include "zelvon_build_settings.h"

using namespace zelvon;

namespace {

using test::bytesOf;
using test::Failure;
using test::failureOf;
using test::filled;
using test::fixedRandom;

// The sealed bytes of a request, from its body or, for GET and HEAD, from its header.
Bytes sealedBytesOf(const SealedRequest& request) {
    // A request without a body must carry the sealed header, because the lookup result is
    // dereferenced without a check.
    if (request.body)
        return *request.body;
    return fromBase64Url(*findHeader(request.headers, kChannelSealedHeader));
}

// A server's channel key pair and a device, as the loopback server of the tests holds them.
struct SealedChannel : ::testing::Test {
    BoxKeyPair server = BoxKeyPair::fromPrivate(filled(0x55, 32));
    // Built from the public half of the server pair, so that field has to be declared first:
    // members are initialised in the order of their declaration.
    ServerKey serverKey = ServerKey(server.bytes());
    SignKeyPair device = SignKeyPair::fromSeed(filled(0x44, 32));

    // Method and path are passed in separately, as a server knows them from the request line, and
    // must match what the device sealed: the method in upper case and the path without its query.
    // The query, token and signature come out of the sealed bytes.
    OpenedRequest openOnServer(const SealedRequest& request, std::string_view method, std::string_view path) {
        return openRequest(server, method, path, *findHeader(request.headers, kChannelHeader), sealedBytesOf(request));
    }

    // Seals any plaintext as an answer, to reach the checks behind decryption.
    static Bytes sealRawAnswer(const ChannelContext& context, const Bytes& plaintext) {
        // The associated data must be the word response, a line feed and the transcript of the
        // request. That ties an answer to its request; with other text here the answer would not
        // open and the checks behind decryption would stay out of reach.
        const std::string ad = "response\n" + context.transcript;
        // The result is a 24-byte nonce, the ciphertext and a 16-byte tag, so a plaintext of 10
        // bytes gives 50. The buffer starts as the nonce and is resized before its pointers are
        // taken, since growing it could move the data.
        Bytes out = filled(7, 24);
        out.resize(24 + plaintext.size() + 16);
        // The nonce is read from the front of the same buffer that receives the ciphertext from
        // byte 24 on; the two ranges do not overlap. The first nullptr declines the output length,
        // which is known already, and the second is a parameter that this cipher does not use.
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, nullptr, plaintext.data(), plaintext.size(),
                                                   asBytes(ad).data(), ad.size(), nullptr, out.data(),
                                                   context.responseKey.bytes().data());
        return out;
    }
};

// ---- Fixed vectors, computed once with an independent implementation (PyNaCl and hashlib). ----

constexpr const char* kServerKid = "v5R1STvjn2DB8ii-R6RUCA";
constexpr const char* kServerPublic = "OKtmS9hvd9fma92a4HkpE6lP2LM6EmACfktGwfSITGc";
// Three parts joined by dots: the tag zn1, the kid of the server key, and 43 base64url characters
// for the 32 bytes of a public key. The POST and GET vectors share this id because they use the
// same draws and the same server key.
constexpr const char* kChannelId = "zn1.v5R1STvjn2DB8ii-R6RUCA.IZ5NgA2paNKl_LAJx4T0dGxxOO257khEtznoMLBc9CQ";
constexpr const char* kPostSealed =
    "iIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIPxanTpmC4heyusHPs_zEuVVSrcV6LJxcRQOoCuASbqcHccvCSu1kB6RfEXKsTWHDxAD2b13L3RyEKccK"
    "3Zyr4AWMQuO-VrmwJtEXpvgQpE3rMd3gZrgzk_ae1ooTNWvOPzq0cnGPQVCZdQNYEtGijmVojNR56FJ8ATam-5nnQoIELUpdglR78WN2P3EjD-I3t"
    "8BAYrC-bzbO3tHW9U3eIlckIQVUnD07fdrcR3CiT5f5tdCfTUS-5F-xm6Lwe3z4_0icrAiu2hORk2uyqWqe68WU_vIrgewhDRObfIBb2Kco7Nl-mz"
    "FbpiS0t1_gmgC7sknVaAo";
constexpr const char* kPostResponseKeyHex = "dc4dccd3eef6bc7f4000bba6eea217647ed88644d3ef665228fcb63004ca767c";
constexpr const char* kPostAnswer =
    "mZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZ5F93cBaZsfUM6DhlmPHKGRnoeSDsH-ulUzY0jDHyRebkZ2YOLIM"
    "78TPVD5O-wQsST4bBnk1NLKt3YI6LQA";
constexpr const char* kGetSealed =
    "iIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIPalBYKscdQRu42TSDExozMXh3mH3JpS6SMQ5euPX-r4Srk-1ZNA7eaF"
    "Vfnx5oIGwi1AGSTfofnnOOgYbgiW1cKdMDoKNFw0Sw_auQA";

std::vector<Bytes> vectorDraws() {
    // Stands in for the random bytes of a request, so the vectors can be reproduced. The sizes fit
    // a 32-byte private key, a 16-byte request nonce and the 24-byte nonce of the cipher; changing
    // the number, size or order of draws in the library breaks both vector tests.
    return {filled(0x66, 32), filled(0x77, 16), filled(0x88, 24)};
}

TEST_F(SealedChannel, SignedPostIsByteExact) {
    EXPECT_EQ(serverKey.kid(), kServerKid);
    EXPECT_EQ(serverKey.toString(), std::string(kServerKid) + ":" + kServerPublic);
    const Bytes body = bytesOf(R"({"name":"x"})");
    // The method is given in lower case on purpose: the sealed bytes match only if it is put into
    // upper case before it is bound.
    const SealedRequest sealed = detail::encryptRequest(fixedRandom(vectorDraws()), serverKey,
                                                        {.method = "post",
                                                         .target = "/api/v1/vault/items?page=2&q=a%20b",
                                                         .body = body,
                                                         .timestamp = 1700000000,
                                                         .token = "tok-123",
                                                         .appLabel = "linux/42",
                                                         .deviceId = "dev-9",
                                                         .signingKey = device});
    // The token, app label, device id and signature do not show up as headers, since they travel
    // inside the sealed bytes. The list is compared as a whole, so the order of the headers counts
    // too.
    const HeaderList expectedHeaders = {{"X-Zelvon-Channel", kChannelId},
                                        {"Content-Type", "application/vnd.zelvon.sealed"}};
    EXPECT_EQ(sealed.headers, expectedHeaders);
    ASSERT_TRUE(sealed.body);
    EXPECT_EQ(toBase64Url(*sealed.body), kPostSealed);
    EXPECT_EQ(toHex(sealed.context.responseKey.bytes()), kPostResponseKeyHex);

    // The outer status is 200 while the sealed head says 201, and the inner one must win.
    const ChannelResponse answer =
        decryptResponse(sealed.context, fromBase64Url(kPostAnswer), "application/vnd.zelvon.sealed", 200);
    EXPECT_TRUE(answer.sealed);
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, R"({"ok":true})");
}

TEST_F(SealedChannel, UnsignedGetIsByteExactAndCarriesNoBody) {
    const SealedRequest sealed =
        detail::encryptRequest(fixedRandom(vectorDraws()), serverKey,
                               {.method = "GET", .target = "/api/v1/auth/session", .timestamp = 1700000001});
    // A GET has no body to hold the sealed bytes, so they go into a header as base64url text, and
    // no content type is sent.
    const HeaderList expectedHeaders = {{"X-Zelvon-Channel", kChannelId}, {"X-Zelvon-Sealed", kGetSealed}};
    EXPECT_EQ(sealed.headers, expectedHeaders);
    EXPECT_FALSE(sealed.body);
    EXPECT_FALSE(findHeader(sealed.headers, "content-type"));
}

TEST(ChannelText, TranscriptAndCanonicalRequestAreLineExact) {
    const Bytes ephemeral = filled(1, 32);
    // Two different fill bytes make a swap of the keys visible. The function takes the ephemeral
    // key first and the server key last, but the text lists the server key before the ephemeral
    // one.
    const Bytes server = filled(2, 32);
    EXPECT_EQ(channelTranscript(ephemeral, "kid", "get", "/api/v1/x", server),
              "ZELVON-CHANNEL-V1\nkid\n" + toBase64Url(server) + "\n" + toBase64Url(ephemeral) + "\nGET\n/api/v1/x");
    const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // The order of the arguments is not the order of the lines, and most of them are texts, so
    // swapping two would still compile. Comparing against the complete text catches that.
    EXPECT_EQ(canonicalRequest(emptyHash, "zn1.k.e", "dev", "POST", "nonce", "/p?q=1", 42),
              "ZELVON-REQ-V2\nPOST\n/p?q=1\n42\nnonce\ndev\n" + emptyHash + "\nzn1.k.e");

    // The empty body is hashed as SHA-256 of zero bytes.
    const SignKeyPair key = SignKeyPair::fromSeed(filled(3, 32));
    const HeaderList signature = signRequest({}, "zn1.k.e", "dev", "POST", "nonce", "/p?q=1", key, 42);
    // An assertion and not an expectation, because the lines below index the list up to 3.
    ASSERT_EQ(signature.size(), 4u);
    EXPECT_EQ(signature[0], (std::pair<std::string, std::string>{"X-Zelvon-Device", "dev"}));
    EXPECT_EQ(signature[1], (std::pair<std::string, std::string>{"X-Zelvon-Timestamp", "42"}));
    EXPECT_EQ(signature[2], (std::pair<std::string, std::string>{"X-Zelvon-Nonce", "nonce"}));
    EXPECT_EQ(signature[3].first, "X-Zelvon-Signature");
    const Bytes signatureBytes = fromBase64Url(signature[3].second);
    const std::string text = canonicalRequest(emptyHash, "zn1.k.e", "dev", "POST", "nonce", "/p?q=1", 42);
    // Verifies with libsodium directly and not with the library's own check, so a mistake shared
    // by its signing and verifying code would still show. The call returns 0 when the signature is
    // valid.
    EXPECT_EQ(crypto_sign_verify_detached(signatureBytes.data(), asBytes(text).data(), text.size(), key.bytes().data()),
              0);
}

// ---- Round trips through the server side. ----

TEST_F(SealedChannel, RequestsOpenOnTheServerAndAnswersOpenOnTheDevice) {
    const Bytes body = randomBytes(1000);
    struct Case {
        std::string method;
        std::string target;
        std::string path;
        std::string query;
        bool signedByDevice;
    };
    // The target is split at the first question mark: /a?b?c gives the path /a and the query b?c.
    // In /x? the mark ends the path and the query is empty.
    const std::vector<Case> cases = {
        {"post", "/api/v1/items?page=2", "/api/v1/items", "page=2", true},
        {"PUT", "/api/v1/items/5", "/api/v1/items/5", "", true},
        {"get", "/a?b?c", "/a", "b?c", false},
        {"HEAD", "/", "/", "", true},
        {"DELETE", "/x?", "/x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // What a server would see: the two lower-case methods of the table are sent in upper case,
        // and opening with the lower-case text would not match the sealed request.
        const std::string method = c.method == "get" ? "GET" : c.method == "post" ? "POST" : c.method;
        const bool hasBody = method != "GET" && method != "HEAD";
        ChannelRequest request{.method = c.method, .target = c.target, .timestamp = 1234, .token = "session"};
        if (hasBody)
            request.body = body;
        // The device id and the signing key go together; a key without an id is refused, as the
        // table of unsendable requests shows.
        if (c.signedByDevice) {
            request.deviceId = "d-1";
            request.signingKey = device;
        }
        const SealedRequest sealed = encryptRequest(serverKey, request);
        EXPECT_EQ(sealed.body.has_value(), hasBody);

        OpenedRequest opened = openOnServer(sealed, method, c.path);
        EXPECT_EQ(opened.method, method);
        EXPECT_EQ(opened.query, c.query);
        EXPECT_EQ(opened.timestamp, 1234);
        // The nonce is 16 bytes, which takes 22 base64url characters without padding. By the same
        // count the 64-byte signature further down takes 86.
        EXPECT_EQ(opened.nonce.size(), 22u);
        EXPECT_EQ(opened.token, "session");
        EXPECT_FALSE(opened.appLabel);
        EXPECT_EQ(opened.body, hasBody ? body : Bytes{});
        EXPECT_EQ(opened.deviceId.has_value(), c.signedByDevice);
        // An unsigned request still opens, but its signature check gives false and not an
        // exception, so the caller has to look at the result.
        EXPECT_EQ(verifyRequestSignature(opened, device), c.signedByDevice);
        if (c.signedByDevice) {
            EXPECT_EQ(opened.signature->size(), 86u);
            EXPECT_FALSE(verifyRequestSignature(opened, SignKeyPair::fromSeed(filled(9, 32))));
            // The change is made after opening, because altered sealed bytes would already fail to
            // decrypt. This shows that the signature on its own covers the body and the query. The
            // request is opened again before the second change so that only the query differs.
            OpenedRequest altered = openOnServer(sealed, method, c.path);
            altered.body.push_back(0);
            EXPECT_FALSE(verifyRequestSignature(altered, device));
            altered = openOnServer(sealed, method, c.path);
            altered.query += "&x=1";
            EXPECT_FALSE(verifyRequestSignature(altered, device));
        }

        // The answer is sealed with the context from opening and decrypted with the one from
        // sealing, so this works only if both sides reached the same response key and transcript.
        const Bytes answer = sealResponse(opened.context, 404, R"({"error":{"code":"not_found"}})");
        const ChannelResponse response = decryptResponse(sealed.context, answer, "application/vnd.zelvon.sealed", 200);
        EXPECT_TRUE(response.sealed);
        EXPECT_EQ(response.status, 404) << "the inner status is the one to act on";
        EXPECT_EQ(response.body, R"({"error":{"code":"not_found"}})");
    }
}

TEST_F(SealedChannel, ALargeRequestAndAnswerRoundTrip) {
    // 64 KiB each way, far larger than the other messages of these tests.
    const Bytes body = randomBytes(64 * 1024);
    const SealedRequest sealed =
        encryptRequest(serverKey, {.method = "POST", .target = "/api/v1/import", .body = body});
    OpenedRequest opened = openOnServer(sealed, "POST", "/api/v1/import");
    EXPECT_EQ(opened.body, body);
    const std::string text(64 * 1024, 'z');
    EXPECT_EQ(decryptResponse(sealed.context, sealResponse(opened.context, 200, text), kChannelContentType, 200).body,
              text);
}

TEST_F(SealedChannel, TheServerRefusesWhatItCannotOpen) {
    const SealedRequest sealed =
        encryptRequest(serverKey, {.method = "POST", .target = "/api/v1/x", .body = bytesOf("b")});
    const std::string& channelId = *findHeader(sealed.headers, kChannelHeader);
    // The id must have exactly three parts with the tag zn1, a kid that is not empty, and a
    // base64url key of full length. In zn1.k.AAAA the last part is only 3 bytes, and zn1.k.a b
    // contains a space.
    const Failure invalidId{"malformed", "Invalid channel id"};
    for (const std::string bad :
         {"", "zn1", "zn1.k", "zn2.k.AAAA", "zn1..AAAA", "zn1.k.AAAA", "zn1.k.e.x", "zn1.k.a b"})
        EXPECT_EQ(failureOf([&] { openRequest(server, "POST", "/api/v1/x", bad, *sealed.body); }), invalidId) << bad;
    // The id names the kid of the server key, so a request for another server is reported as
    // key_mismatch and not as a failed decryption.
    EXPECT_EQ(failureOf([&] {
                  openRequest(BoxKeyPair::fromPrivate(filled(1, 32)), "POST", "/api/v1/x", channelId, *sealed.body);
              }),
              (Failure{"key_mismatch", "The request is sealed to another server key"}));
    // The method and path are bound: the same bytes sent elsewhere do not open.
    const Failure doesNotOpen{"decrypt_failed", "The sealed message does not open"};
    EXPECT_EQ(failureOf([&] { openRequest(server, "PUT", "/api/v1/x", channelId, *sealed.body); }), doesNotOpen);
    EXPECT_EQ(failureOf([&] { openRequest(server, "POST", "/api/v1/y", channelId, *sealed.body); }), doesNotOpen);
    // Flips one bit in each byte in turn, which covers the nonce, the ciphertext and the tag. A
    // change in any of them must give the same failure, so the answer does not tell where the
    // message was altered.
    for (std::size_t i = 0; i < sealed.body->size(); ++i) {
        Bytes flipped = *sealed.body;
        flipped[i] ^= 0x04;
        EXPECT_EQ(failureOf([&] { openRequest(server, "POST", "/api/v1/x", channelId, flipped); }), doesNotOpen) << i;
    }
}

// ---- What a request may be. ----

TEST_F(SealedChannel, RefusesRequestsThatCannotBeSent) {
    const Failure badMethod{"invalid_argument", "Invalid HTTP method"};
    const Failure badPath{"invalid_argument", "path must be origin-form printable ASCII"};
    const Failure badApp{"invalid_argument", "app must be <platform>/<build>"};
    // The target must start with a slash and hold only printable ASCII without spaces or a
    // fragment. An app label is 1 to 16 lower-case letters, a slash and a build of up to 10 digits
    // that is not 0: the refused labels have 17 letters and 11 digits, and the accepted ones below
    // sit right at both limits.
    const std::vector<std::pair<ChannelRequest, Failure>> cases = {
        {{.method = "", .target = "/"}, badMethod},
        {{.method = "GE T", .target = "/"}, badMethod},
        {{.method = "G1", .target = "/"}, badMethod},
        {{.method = "GET", .target = "/a?b#c"}, badPath},
        {{.method = "GET", .target = "/a b"}, badPath},
        {{.method = "GET", .target = "/a?b c"}, badPath},
        {{.method = "GET", .target = "/caf\xc3\xa9"}, badPath},
        {{.method = "GET", .target = "api/v1"}, badPath},
        {{.method = "GET", .target = ""}, badPath},
        {{.method = "GET", .target = "/", .appLabel = "linux/0"}, badApp},
        {{.method = "GET", .target = "/", .appLabel = "linux/12345678901"}, badApp},
        {{.method = "GET", .target = "/", .appLabel = "Linux/1"}, badApp},
        {{.method = "GET", .target = "/", .appLabel = "abcdefghijklmnopq/1"}, badApp},
        {{.method = "GET", .target = "/", .appLabel = "linux/"}, badApp},
        {{.method = "GET", .target = "/", .appLabel = "/1"}, badApp},
        {{.method = "GET", .target = "/", .signingKey = device}, {"invalid_argument", "deviceId required to sign"}},
    };
    for (const auto& [request, failure] : cases)
        EXPECT_EQ(failureOf([&] { encryptRequest(serverKey, request); }), failure)
            << request.method << " " << request.target;

    for (std::string_view label : {"a/1", "abcdefghijklmnop/1", "linux/1234567890", "windows/7"}) {
        EXPECT_TRUE(matchesAppBuildPattern(label)) << label;
        const SealedRequest sealed = encryptRequest(serverKey, {.method = "GET", .target = "/", .appLabel = label});
        EXPECT_EQ(openOnServer(sealed, "GET", "/").appLabel, std::string(label));
    }

    // Only the code is compared. The key is wiped before use, so signing must notice that and not
    // sign with the emptied key.
    SignKeyPair wiped = SignKeyPair::fromSeed(filled(5, 32));
    wiped.wipeKey();
    EXPECT_EQ(failureOf([&] {
                  encryptRequest(serverKey, {.method = "GET", .target = "/", .deviceId = "d", .signingKey = wiped});
              }).first,
              "key_wiped");

    // A server key of low order gives no shared secret.
    EXPECT_EQ(failureOf([&] { encryptRequest(ServerKey(Bytes(32, 0)), {.method = "GET", .target = "/"}); }),
              (Failure{"decrypt_failed", "Invalid channel key agreement"}));
}

// ---- What an answer may be. ----

TEST_F(SealedChannel, AcceptsOnlySealedAnswersAndTheChannelsPlainRefusals) {
    const SealedRequest sealed = encryptRequest(serverKey, {.method = "GET", .target = "/api/v1/x"});
    const Failure notSealed{"decrypt_failed", "The server answer is not sealed"};
    // Passes an unsealed body to the device side. The status here is the outer one, which is all
    // there is when the answer has no sealed head.
    auto plain = [&](int status, const std::string& body, std::string_view type = "application/json") {
        return decryptResponse(sealed.context, bytesOf(body), type, status);
    };
    // These codes may arrive unsealed, so a device can still be told that its channel was refused.
    // The result is marked as not sealed and keeps the outer status, and the caller must not take
    // it for an answer that the server has sealed.
    for (const char* code :
         {"https_required", "channel_required", "channel_malformed", "channel_unknown_key", "channel_invalid",
          "too_many_requests", "not_found", "method_not_allowed", "service_unavailable", "server_error"}) {
        const std::string body = std::string(R"({"error":{"code":")") + code + R"(","message":"m"}})";
        const ChannelResponse response = plain(503, body);
        EXPECT_FALSE(response.sealed);
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(response.body, body);
        // The same body under a status below 400 is refused: a plain answer counts only as an
        // error.
        EXPECT_EQ(failureOf([&] { plain(399, body); }), notSealed) << code;
    }
    // The first two rows have the right shape but a code outside the list. The next three name a
    // listed code in the wrong place or type, and the last has a listed code but a byte that is
    // not UTF-8.
    const std::vector<std::pair<int, std::string>> refused = {
        {403, R"({"error":{"code":"forbidden"}})"},
        {401, R"({"error":{"code":"unauthenticated"}})"},
        {404, R"({"error":"not_found"})"},
        {404, R"({"code":"not_found"})"},
        {404, R"({"error":{"code":["not_found"]}})"},
        {404, "not json"},
        {404, ""},
        {200, R"({"ok":true})"},
        {500, std::string("{\"error\":{\"code\":\"server_error\",\"m\":\"\xff\"}}")}, // not UTF-8: no text at all
    };
    for (const auto& [status, body] : refused)
        EXPECT_EQ(failureOf([&] { plain(status, body); }), notSealed) << status << " " << body;
    // The sealed content type on another status is read as plain.
    EXPECT_EQ(failureOf([&] { plain(500, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", kChannelContentType); }),
              notSealed);
    EXPECT_FALSE(plain(500, R"({"error":{"code":"server_error"}})", kChannelContentType).sealed);
}

TEST_F(SealedChannel, RefusesSealedAnswersThatDoNotOpenOrHaveNoHead) {
    const SealedRequest sealed = encryptRequest(serverKey, {.method = "POST", .target = "/api/v1/x"});
    OpenedRequest opened = openOnServer(sealed, "POST", "/api/v1/x");
    auto decrypt = [&](const Bytes& body, std::string_view type = kChannelContentType) {
        return decryptResponse(sealed.context, body, type, 200);
    };
    const Bytes answer = sealResponse(opened.context, 200, "{}");
    // The content type is compared without regard to case, and parameters after the semicolon are
    // ignored.
    EXPECT_EQ(decrypt(answer, "Application/Vnd.Zelvon.Sealed; charset=binary").status, 200);

    // A nonce of 24 bytes and a tag of 16 need at least 40 bytes. With 39 the message is
    // malformed, while 40 is long enough to be tried and then fails to decrypt.
    EXPECT_EQ(failureOf([&] { decrypt(filled(1, 39)); }), (Failure{"malformed", "Sealed message too short"}));
    const Failure doesNotOpen{"decrypt_failed", "The sealed message does not open"};
    EXPECT_EQ(failureOf([&] { decrypt(filled(1, 40)); }), doesNotOpen);
    for (std::size_t i = 0; i < answer.size(); ++i) { // nonce, ciphertext and tag
        Bytes flipped = answer;
        flipped[i] ^= 0x10;
        EXPECT_EQ(failureOf([&] { decrypt(flipped); }), doesNotOpen) << i;
    }
    // An answer to another request does not open with this request's context.
    const SealedRequest other = encryptRequest(serverKey, {.method = "POST", .target = "/api/v1/x"});
    OpenedRequest otherOpened = openOnServer(other, "POST", "/api/v1/x");
    EXPECT_EQ(failureOf([&] { decrypt(sealResponse(otherOpened.context, 200, "{}")); }), doesNotOpen);

    // A plaintext is a JSON head, a line feed and the body. The head needs v equal to 1, an
    // integer status that fits its type, and headers that are an object; 200.5, the text 200 and
    // 99999999999 all fail. In the last row the head is fine and the body is not UTF-8.
    const std::vector<std::pair<std::string, Failure>> heads = {
        {R"({"v":1,"status":200,"headers":{}})", {"malformed", "Channel plaintext without a head"}},
        {"\xff\n", {"malformed", "Invalid UTF-8"}},
        {"{\"v\":1,\n", {"malformed", "Channel head is not JSON"}},
        {"\n", {"malformed", "Channel head is not JSON"}},
        {"[]\n", {"malformed", "Unsupported channel head"}},
        {R"({"v":2,"status":200,"headers":{}})"
         "\n",
         {"malformed", "Unsupported channel head"}},
        {R"({"status":200,"headers":{}})"
         "\n",
         {"malformed", "Unsupported channel head"}},
        {R"({"v":1,"status":"200","headers":{}})"
         "\n",
         {"malformed", "Invalid response head"}},
        {R"({"v":1,"status":200.5,"headers":{}})"
         "\n",
         {"malformed", "Invalid response head"}},
        {R"({"v":1,"status":200})"
         "\n",
         {"malformed", "Invalid response head"}},
        {R"({"v":1,"status":200,"headers":[]})"
         "\n",
         {"malformed", "Invalid response head"}},
        {R"({"v":1,"status":99999999999,"headers":{}})"
         "\n",
         {"malformed", "Invalid response head"}},
        {R"({"v":1,"status":200,"headers":{}})"
         "\n\xc0\x80",
         {"malformed", "Invalid UTF-8"}},
    };
    // These plaintexts are sealed under the right key and do decrypt, so the failures come from
    // reading the content and not from the cipher.
    for (const auto& [plaintext, failure] : heads)
        EXPECT_EQ(failureOf([&] { decrypt(sealRawAnswer(sealed.context, bytesOf(plaintext))); }), failure) << plaintext;

    // The body is everything after the first line feed, line feeds included.
    const ChannelResponse multiLine =
        decrypt(sealRawAnswer(sealed.context, bytesOf("{\"v\":1,\"status\":201,\"headers\":{\"a\":1}}\nx\ny\n")));
    EXPECT_EQ(multiLine.status, 201);
    EXPECT_EQ(multiLine.body, "x\ny\n");
}

// ---- Server keys. ----

TEST(ServerKeys, ParseTheirTextForms) {
    const Bytes key = randomBytes(32);
    const std::string kid = fingerprint(key);
    const std::string encoded = toBase64Url(key);
    // The first part is the kid and the last is the key; a part between them is ignored and
    // surrounding white space is trimmed. With the key alone, the kid is computed from it as its
    // fingerprint.
    for (const std::string& text :
         {encoded, kid + ":" + encoded, "  " + kid + ":" + encoded + "\n", kid + ":ignored:" + encoded}) {
        const ServerKey parsed = ServerKey::parse(text);
        EXPECT_EQ(parsed.kid(), kid) << text;
        EXPECT_EQ(parsed.key(), key);
        EXPECT_FALSE(parsed.current());
    }
    // The current flag comes from the second argument and is not part of the text, so it is lost
    // when a key goes through toString and parse.
    EXPECT_TRUE(ServerKey::parse(encoded, true).current());
    EXPECT_EQ(ServerKey::parse(encoded).toString(), kid + ":" + encoded);

    EXPECT_EQ(failureOf([&] { ServerKey::parse(fingerprint(randomBytes(32)) + ":" + encoded); }),
              (Failure{"key_mismatch", "Server key id is not the fingerprint of its public key"}));
    // A leading colon counts as a stated but empty kid. It is compared with the fingerprint and
    // fails, and is not treated like a missing kid.
    EXPECT_EQ(failureOf([&] { ServerKey::parse(":" + encoded); }).first, "key_mismatch");
    EXPECT_EQ(failureOf([&] { ServerKey::parse(toBase64Url(randomBytes(31))); }),
              (Failure{"malformed", "Server key must be 32 bytes"}));
    // The part after the colon decodes to 0 bytes, which gives the length failure. The = sign
    // below fails earlier, because base64url is read without padding.
    EXPECT_EQ(failureOf([&] { ServerKey::parse(kid + ":"); }), (Failure{"malformed", "Server key must be 32 bytes"}));
    EXPECT_EQ(failureOf([&] { ServerKey::parse(kid + ":" + encoded + "="); }).second, "Invalid base64url string");
}

TEST(ServerKeys, BuiltInKeysBelongToTheDefaultServerOnly) {
    // Entries are trimmed and empty ones between commas are dropped. They are returned as text and
    // not parsed, which is why key1 can pass here without being a real key.
    const std::string keys = " kid1:key1 ,, kid2:key2";
    const std::vector<std::string> expected = {"kid1:key1", "kid2:key2"};
    EXPECT_EQ(detail::builtInKeysFor("https://zelvon.example", "https://zelvon.example", keys), expected);
    // Only the host decides: letter case, port and path make no difference. It must match as a
    // whole, so a longer name that merely begins with the default host gets no keys.
    EXPECT_EQ(detail::builtInKeysFor("https://ZELVON.Example:8443/api/", "https://zelvon.example", keys), expected);
    EXPECT_TRUE(detail::builtInKeysFor("https://other.example", "https://zelvon.example", keys).empty());
    EXPECT_TRUE(detail::builtInKeysFor("https://zelvon.example.evil", "https://zelvon.example", keys).empty());
    EXPECT_TRUE(detail::builtInKeysFor("not a url", "https://zelvon.example", keys).empty());
    // Without a default server nothing is built in, also for addresses whose host cannot be read.
    EXPECT_TRUE(detail::builtInKeysFor("", "", keys).empty());
    EXPECT_TRUE(detail::builtInKeysFor("zelvon", "", keys).empty());

    // Whatever this build carries parses as a pinned key.
    EXPECT_TRUE(builtInKeysFor("https://nowhere.invalid").empty());
    // A build without keys makes this loop empty and the check passes; its purpose is to catch a
    // key that was set but cannot be parsed.
    for (const std::string& text : builtInKeysFor(build_settings::defaultServerAddress))
        EXPECT_NO_THROW(ServerKey::parse(text)) << text;
}

} // namespace
