/*
 * Sends raw CTAP2 requests, a command byte followed by a CBOR parameter map, to an authenticator
 * and checks the status byte and the body that come back. The fixture connects it to a vault in
 * memory, a signer with a known key, a scripted user and a clock moved by hand. A test sets these
 * up, sends a request, then reads what the vault and the user recorded. Records pile up over the
 * requests of one test, so user.asked is cleared wherever a later step counts questions afresh.
 * googletest builds a new fixture for each test, so nothing carries over.
 */
#include "core/passkeys/ctap2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/passkeys/webauthn.h"
#include "passkey_test_support.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

using namespace passkey_test;
using test::processEventsUntil;
using test::runTask;
using test::startTask;

// 32 bytes, the length of a SHA-256 digest; the refusal table shows that 31 bytes are turned down
// with 0x03.
const Bytes clientHash = hexBytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes storedCredential = Bytes(16, 0x10);
const Bytes storedUser = hexBytes("01020304");
// SHA-256 of "example.com".
const std::string ctap2ExampleHash = "a379a6f6eeafb9a55e378c118034e2751e682fab9f2d30ab13d2125586ce1947";

// There is no length between the command byte and the map: command(0x02, CborMap{{1, 1}}) gives 02
// a1 01 01.
Bytes command(std::uint8_t byte, const CborMap& params) {
    Bytes out{byte};
    const Bytes body = cborEncode(params);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A complete request that passes the parameter checks. Tests spoil one entry with set, or add one
// with append under a key above 4, which keeps the keys ascending. The algorithm -7 is ES256.
CborMap makeCredentialParams(const std::string& rpId = "example.com") {
    return CborMap{{1, clientHash},
                   {2, CborMap{{"id", rpId}, {"name", "Example"}}},
                   {3, CborMap{{"id", storedUser}, {"name", "alice"}, {"displayName", "Alice"}}},
                   {4, CborArray{CborMap{{"alg", -7}, {"type", "public-key"}}}}};
}

// Optional entries are left out altogether when not given, so a default call has no key 3 at all.
// Key 3 is added before key 5 to keep the keys ascending.
CborMap getAssertionParams(CborArray allowList = {}, std::optional<CborMap> options = std::nullopt) {
    CborMap params{{1, "example.com"}, {2, clientHash}};
    if (!allowList.empty())
        params.append(3, std::move(allowList));
    if (options)
        params.append(5, *options);
    return params;
}

// The same map serves as an entry of the allow and exclude lists and as the credential expected
// under key 1 of an answer.
CborMap credentialRef(const Bytes& id) {
    return CborMap{{"id", id}, {"type", "public-key"}};
}

// All requests of a test go to the one authenticator, so each sees the vault and the user as the
// request before left them.
class Ctap2Test : public ::testing::Test {
protected:
    // Runs the request to its end and returns the whole answer, status byte first; an exception
    // from the authenticator comes out of this call. A test that must act while a question is open
    // cannot use it and calls startTask instead.
    Bytes send(const Bytes& request, std::shared_ptr<CtapRequestContext> context = nullptr) {
        if (!context)
            context = std::make_shared<CtapRequestContext>();
        return runTask(authenticator.cbor(request, context));
    }

    void storeAlice() {
        vault.items.push_back(passkeyItem("alice-item", "example.com", storedCredential, storedUser, "alice", "Alice"));
    }

    ManualClock clock;
    MemoryPasskeyVault vault;
    FixedKeySigner signer;
    ScriptedUser user;
    // Declared last because it is built from the members above: they exist before it and are
    // destroyed after it. The lambda reads vault.unlocked at each call, so a test can lock the
    // vault midway. The random source yields only 0x42, which makes the id of a new credential
    // predictable.
    Ctap2Authenticator authenticator{vault,
                                     signer,
                                     user,
                                     u"Test PC"_s,
                                     [this] { return vault.unlocked; },
                                     Ctap2Authenticator::defaultTimeout,
                                     clock,
                                     [](std::size_t n) { return Bytes(n, 0x42); }};
};

TEST_F(Ctap2Test, GetInfoIsAnsweredByteExactly) {
    // The first 00 is the status and a8 opens a map of eight entries, with keys ascending from 01
    // to 0a and 02 and 06 absent. Each head and each payload has a line of its own, which makes a
    // changed byte easy to place. 50 in front of the AAGUID announces sixteen bytes.
    const std::string expected = "00"
                                 "a8"
                                 "01"
                                 "81"
                                 "68"
                                 "4649444f5f325f30"
                                 "03"
                                 "50" +
                                 toHex(zelvonAaguid) +
                                 "04"
                                 "a4"
                                 "62"
                                 "726b"
                                 "f5"
                                 "62"
                                 "7570"
                                 "f5"
                                 "62"
                                 "7576"
                                 "f5"
                                 "64"
                                 "706c6174"
                                 "f4"
                                 "05"
                                 "19"
                                 "1db9"
                                 "07"
                                 "18"
                                 "40"
                                 "08"
                                 "18"
                                 "40"
                                 "09"
                                 "81"
                                 "63"
                                 "757362"
                                 "0a"
                                 "81"
                                 "a2"
                                 "63"
                                 "616c67"
                                 "26"
                                 "64"
                                 "74797065"
                                 "6a"
                                 "7075626c69632d6b6579";
    EXPECT_EQ(toHex(send({0x04})), expected);
}

TEST_F(Ctap2Test, RefusesCommandsAndMalformedRequestsWithTheirStatus) {
    // Apart from the bare commands at the top, rows break one thing each, so that the status can
    // be traced to it. 0x12 stands for bytes that do not decode as exactly one item, 0x11 for a
    // value of the wrong type, 0x14 for a missing parameter.
    const struct {
        const char* name;
        Bytes request;
        std::uint8_t status;
    } cases[] = {
        {"reset erases nothing", {0x07}, 0x27},
        {"no next assertion", {0x08}, 0x30},
        {"client PIN unknown", {0x06}, 0x01},
        {"unknown command", {0x42, 0xA0}, 0x01},
        {"make credential without parameters", {0x01}, 0x14},
        {"get assertion without parameters", {0x02}, 0x14},
        {"parameters are an array", {0x02, 0x80}, 0x11},
        {"bytes after the parameter map", {0x02, 0xA0, 0x00}, 0x12},
        {"truncated map", {0x02, 0xA1, 0x01}, 0x12},
        {"indefinite map", {0x01, 0xBF, 0xFF}, 0x12},
        {"tagged value", {0x02, 0xA1, 0x01, 0xC0, 0x00}, 0x12},
        {"invalid UTF-8 text", {0x02, 0xA1, 0x01, 0x61, 0xFF}, 0x12},
        {"client data hash of 31 bytes", command(0x01, CborMap{{1, Bytes(31, 1)}}), 0x03},
        {"client data hash as text", command(0x01, CborMap{{1, "hash"}}), 0x11},
        {"rp missing", command(0x01, CborMap{{1, clientHash}}), 0x14},
        {"rp as text", command(0x01, CborMap{{1, clientHash}, {2, "example.com"}}), 0x11},
        {"rp id missing",
         command(0x01,
                 [] {
                     // The lambda starts from a valid request and replaces the entry under key 2,
                     // so the absent id is the one thing wrong with it.
                     CborMap p = makeCredentialParams();
                     p.set(2, CborMap{{"name", "Example"}});
                     return p;
                 }()),
         0x11},
        {"credential parameter not a map",
         command(0x01,
                 [] {
                     CborMap p = makeCredentialParams();
                     // The list itself is fine, but its entry is a bare number where a map is
                     // expected.
                     p.set(4, CborArray{-7});
                     return p;
                 }()),
         0x11},
        {"only RS256 offered",
         command(0x01,
                 [] {
                     CborMap p = makeCredentialParams();
                     // -257 is RS256. With no -7 in the list there is no algorithm both sides can
                     // use, hence 0x26.
                     p.set(4, CborArray{CborMap{{"alg", -257}, {"type", "public-key"}}});
                     return p;
                 }()),
         0x26},
        {"user id of 65 bytes",
         command(0x01,
                 [] {
                     CborMap p = makeCredentialParams();
                     // One byte over the 64 that WebAuthn allows for a user id. The next row tries
                     // the other end, an id of no bytes.
                     p.set(3, CborMap{{"id", Bytes(65, 1)}});
                     return p;
                 }()),
         0x02},
        {"empty user id",
         command(0x01,
                 [] {
                     CborMap p = makeCredentialParams();
                     p.set(3, CborMap{{"id", Bytes{}}});
                     return p;
                 }()),
         0x02},
        {"blank rp id", command(0x01, makeCredentialParams("   ")), 0x02},
        {"up false on make credential",
         command(0x01,
                 [] {
                     CborMap p = makeCredentialParams();
                     p.append(7, CborMap{{"up", false}});
                     return p;
                 }()),
         0x2C},
        {"up not a boolean",
         command(0x01,
                 [] {
                     CborMap p = makeCredentialParams();
                     // 0 is a number, not false, so the type is refused with 0x11 before the value
                     // could lead to the 0x2C of the row above.
                     p.append(7, CborMap{{"up", 0}});
                     return p;
                 }()),
         0x11},
        {"PIN protocol on make credential",
         command(0x01,
                 [] {
                     CborMap p = makeCredentialParams();
                     p.append(8, Bytes{1, 2});
                     return p;
                 }()),
         0x33},
        {"rk on get assertion", command(0x02, getAssertionParams({}, CborMap{{"rk", false}})), 0x2C},
        {"PIN protocol on get assertion",
         command(0x02,
                 [] {
                     CborMap p = getAssertionParams();
                     // One byte is enough to count as a PIN parameter and be refused. With no
                     // bytes the same key asks for device selection instead, as a later test
                     // shows.
                     p.append(6, Bytes{1});
                     return p;
                 }()),
         0x33},
        {"allow list entry not a map", command(0x02, getAssertionParams(CborArray{Bytes{1}})), 0x11},
        {"allow list id as text",
         command(0x02, getAssertionParams(CborArray{CborMap{{"id", "x"}, {"type", "public-key"}}})), 0x11},
        {"rp id as bytes", command(0x02, CborMap{{1, Bytes{1}}, {2, clientHash}}), 0x11},
    };
    for (const auto& c : cases) {
        // Cleared for each row so that the check below speaks of this request alone.
        user.asked.clear();
        // The whole answer is compared: a refusal is the status byte with no body after it.
        EXPECT_EQ(toHex(send(c.request)), toHex(Bytes{c.status})) << c.name;
        EXPECT_TRUE(user.asked.empty()) << c.name << ": nobody is asked before the parameters pass";
    }
    // Checked once after all rows, among them the reset command and the refused registrations.
    EXPECT_TRUE(vault.items.empty());
    // Without even a command byte there is no request to answer, so the call throws and gives no
    // status.
    EXPECT_THROW(send({}), std::invalid_argument);
}

TEST_F(Ctap2Test, MakeCredentialIsAnsweredByteExactlyAndStoresThePasskey) {
    // The id comes with spaces and capitals. The hash and the stored id below are those of
    // example.com, so it has to be trimmed and lower-cased before either is made.
    CborMap params = makeCredentialParams(" Example.COM ");
    const Bytes answer = send(command(0x01, params));

    const std::string cose = toHex(coseEs256Key(fixedX, fixedY));
    // The parts are the hash of the id, the flags, a counter of zero, the AAGUID, the length 0010
    // of the credential id, the id and the public key. Flags 5d are the 1d of a sign-in plus 0x40,
    // which says that credential data follows.
    const std::string expectedAuthData = ctap2ExampleHash +
                                         "5d"
                                         "00000000" +
                                         toHex(zelvonAaguid) + "0010" + "42424242424242424242424242424242" + cose;
    // 58 94 announces 148 bytes of authenticator data: 32 + 1 + 4 + 16 + 2 + 16 = 71, then 77 for
    // the key.
    EXPECT_EQ(toHex(answer), "00"
                             "a3"
                             "01"
                             "64"
                             "6e6f6e65"
                             "02"
                             "58"
                             "94" +
                                 expectedAuthData +
                                 "03"
                                 "a0");

    // ASSERT, because front below needs an item to exist.
    ASSERT_EQ(vault.items.size(), 1u);
    const VaultItem& saved = vault.items.front();
    EXPECT_EQ(saved.passkey->rpId, u"example.com"_s);
    EXPECT_EQ(saved.passkey->rpName, u"Example"_s);
    // The vault keeps ids as base64url without padding: sixteen bytes of 0x42 become 22
    // characters, and the user id 01020304 becomes AQIDBA.
    EXPECT_EQ(saved.passkey->credentialId, u"QkJCQkJCQkJCQkJCQkJCQg"_s);
    EXPECT_EQ(saved.passkey->userHandle, u"AQIDBA"_s);
    EXPECT_EQ(saved.passkey->userName, u"alice"_s);
    EXPECT_EQ(saved.passkey->userDisplayName, u"Alice"_s);
    // Just the start is compared, so the test does not depend on what follows.
    EXPECT_TRUE(saved.passkey->createdOn.startsWith(u"Test PC, 20"_s));
    EXPECT_EQ(vault.savedInto.front(), std::nullopt) << "the personal vault";

    ASSERT_EQ(user.kinds(), std::vector<std::string>{"confirm"});
    const SecurityKeyAsk& ask = user.asked.front().ask;
    EXPECT_EQ(ask.kind, SecurityKeyAskKind::register_);
    EXPECT_EQ(ask.rpId, u"example.com"_s);
    EXPECT_EQ(ask.rpName, u"Example"_s);
    EXPECT_EQ(ask.account(), u"alice"_s);
    // The vault was open and no unlock took place, so the question must not claim a fresh
    // verification.
    EXPECT_FALSE(user.asked.front().verifiedJustNow);
}

// These requests only find out which device the user means; no credential is made or used.
// Agreeing gives 0x35 when a registration or sign-in request carried the question and 0x00 for the
// command 0x0B, while declining gives 0x27 in both forms.
TEST_F(Ctap2Test, DeviceSelectionAsksOnlyTheSelectionQuestion) {
    const struct {
        const char* name;
        Bytes request;
        bool agree;
        std::uint8_t status;
    } cases[] = {
        {"dummy rp, agreed", command(0x01, makeCredentialParams(".dummy")), true, 0x35},
        {"dummy rp, declined", command(0x01, makeCredentialParams(".dummy")), false, 0x27},
        {"blink rp, agreed", command(0x01, makeCredentialParams("make.me.blink")), true, 0x35},
        {"empty PIN parameter",
         command(0x02,
                 [] {
                     CborMap p = getAssertionParams();
                     // The key is present but holds no bytes, which turns the sign-in request into
                     // a selection.
                     p.append(6, Bytes{});
                     return p;
                 }()),
         true, 0x35},
        {"selection command, agreed", {0x0B}, true, 0x00},
        {"selection command, declined", {0x0B}, false, 0x27},
    };
    for (const auto& c : cases) {
        user.asked.clear();
        user.confirmAnswer = c.agree;
        EXPECT_EQ(toHex(send(c.request)), toHex(Bytes{c.status})) << c.name;
        ASSERT_EQ(user.kinds(), std::vector<std::string>{"confirm"}) << c.name;
        EXPECT_EQ(user.asked.front().ask.kind, SecurityKeyAskKind::select) << c.name;
        // True here although no unlock came before, unlike the question asked when a passkey is
        // registered.
        EXPECT_TRUE(user.asked.front().verifiedJustNow) << c.name;
    }
    EXPECT_TRUE(vault.items.empty());
}

TEST_F(Ctap2Test, ExcludedCredentialIsReportedAfterTheUserAgreed) {
    storeAlice();
    CborMap params = makeCredentialParams();
    // The first entry is unknown to the vault and the second is stored, so the search has to go on
    // past an entry that does not match.
    params.append(5, CborArray{credentialRef(Bytes(16, 0x99)), credentialRef(storedCredential)});

    user.confirmAnswer = false;
    // Declining gives the plain denial; the caller learns that the credential exists only from a
    // user who agreed, through the 19 below.
    EXPECT_EQ(toHex(send(command(0x01, params))), "27");
    user.confirmAnswer = true;
    EXPECT_EQ(toHex(send(command(0x01, params))), "19");
    // The list is not cleared between the two requests, so it holds one question from each.
    EXPECT_EQ(user.kinds(), (std::vector<std::string>{"confirm", "confirm"}));
    EXPECT_EQ(vault.items.size(), 1u);
}

TEST_F(Ctap2Test, GetAssertionSignsForTheOnePasskey) {
    storeAlice();
    const Bytes answer = send(command(0x02, getAssertionParams()));
    // Offset 1 skips the status byte. Comparing next with the size then shows that nothing follows
    // the map.
    const CborDecoded decoded = cborDecode(answer, 1);
    ASSERT_EQ(answer[0], 0x00);
    ASSERT_EQ(decoded.next, answer.size());
    const CborMap& map = decoded.value.asMap();
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(*map.find(1), CborValue(credentialRef(storedCredential)));
    const Bytes& authData = map.find(2)->asBytes();
    // 1d lacks the 0x40 seen at registration because no credential data follows; the data ends
    // after the counter, at 37 bytes.
    EXPECT_EQ(toHex(authData), ctap2ExampleHash + "1d00000000");
    // ECDSA signatures of the same data may differ, so this one is verified with the public key
    // and not compared. The signed message is the authenticator data followed by the client data
    // hash, in that order.
    EXPECT_TRUE(opensslVerifyDer(fixedX, fixedY, concatBytes({authData, clientHash}), map.find(3)->asBytes()));
    EXPECT_EQ(*map.find(4), CborValue(CborMap{{"id", storedUser}, {"name", "alice"}, {"displayName", "Alice"}}));
    // The vault is told which client data hash the key is released for.
    EXPECT_EQ(toHex(vault.releasedFor.at(0)), toHex(clientHash));

    ASSERT_EQ(user.kinds(), std::vector<std::string>{"confirm"});
    EXPECT_EQ(user.asked.front().ask.kind, SecurityKeyAskKind::signIn);
    EXPECT_EQ(user.asked.front().ask.userName, u"alice"_s);
    EXPECT_EQ(user.asked.front().ask.displayName, u"Alice"_s);
}

TEST_F(Ctap2Test, TwoPasskeysAskChooseThenConfirmTheChosenAccount) {
    storeAlice();
    // Bob has no display name, so the user map in the answer has two entries and leaves the third
    // out.
    vault.items.push_back(passkeyItem("bob-item", "example.com", Bytes(16, 0x20), hexBytes("0506"), "bob"));
    // Counts from zero in the order the passkeys are offered, so 1 picks Bob.
    user.pickIndex = 1;
    const Bytes answer = send(command(0x02, getAssertionParams()));
    ASSERT_EQ(answer[0], 0x00);
    // A copy, not a reference, because the decoded result is a temporary that ends with this
    // statement.
    const CborMap map = cborDecode(answer, 1).value.asMap();
    EXPECT_EQ(*map.find(4), CborValue(CborMap{{"id", hexBytes("0506")}, {"name", "bob"}}));
    EXPECT_EQ(*map.find(1), CborValue(credentialRef(Bytes(16, 0x20))));

    ASSERT_EQ(user.kinds(), (std::vector<std::string>{"choose", "confirm"}));
    EXPECT_EQ(user.asked[0].itemIds, (std::vector<QString>{u"alice-item"_s, u"bob-item"_s}));
    // The second question must name the account that was chosen, not the first one in the vault.
    EXPECT_EQ(user.asked[1].ask.account(), u"bob"_s);

    // Declining the choice is a denial.
    user.asked.clear();
    user.pickIndex = std::nullopt;
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams()))), "27");
    // The flow ends at the choice; no confirmation follows.
    EXPECT_EQ(user.kinds(), std::vector<std::string>{"choose"});

    // An allow list naming one of them needs no choice.
    user.asked.clear();
    // pickIndex is still empty from the step above, so a choice would have ended in 27. Status 00
    // shows that none was asked.
    const Bytes named = send(command(0x02, getAssertionParams(CborArray{credentialRef(Bytes(16, 0x20))})));
    ASSERT_EQ(named[0], 0x00);
    EXPECT_EQ(user.kinds(), std::vector<std::string>{"confirm"});
}

// With up set to false the caller only wants to know whether a credential is here.
TEST_F(Ctap2Test, SilentProbeAnswersWithoutQuestionsOrSignature) {
    storeAlice();
    const CborMap noPresence{{"up", false}};
    const Bytes answer =
        send(command(0x02, getAssertionParams(CborArray{credentialRef(storedCredential)}, noPresence)));
    // 25 announces 37 bytes: 32 of hash, 1 of flags, 4 of counter. The flags are 18, not 1d,
    // because the bits 0x01 and 0x04 for a present and verified user stay off. Key 03 holds 40, a
    // byte string of length zero where the signature would be, and there is no user under key 04.
    EXPECT_EQ(toHex(answer), "00"
                             "a3"
                             "01"
                             "a2"
                             "62"
                             "6964"
                             "50" +
                                 toHex(storedCredential) +
                                 "64"
                                 "74797065"
                                 "6a"
                                 "7075626c69632d6b6579"
                                 "02"
                                 "58"
                                 "25" +
                                 ctap2ExampleHash +
                                 "18"
                                 "00000000"
                                 "03"
                                 "40");
    EXPECT_TRUE(user.asked.empty());
    // The private key stays in the vault, so the probe needs no approval and leaves no release
    // behind.
    EXPECT_TRUE(vault.releasedFor.empty());
    EXPECT_EQ(signer.signatures, 0);

    // A probe has to name credentials. Without an allow list it gets 2b even though a passkey for
    // the site is stored; with a list that matches nothing it gets 2e.
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams({}, noPresence)))), "2b");
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams(CborArray{credentialRef(Bytes(16, 0x77))}, noPresence)))),
              "2e");
    EXPECT_TRUE(user.asked.empty());
}

TEST_F(Ctap2Test, NoPasskeyIsToldAndAnsweredNoCredentials) {
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams()))), "2e");
    // The user is told but not asked, and the answer does not depend on a reply.
    ASSERT_EQ(user.kinds(), std::vector<std::string>{"inform"});
    EXPECT_EQ(user.asked.front().message, u"Zelvon has no passkey for example.com."_s);
}

TEST_F(Ctap2Test, ALeadingByteOrderMarkMakesAnotherRelyingParty) {
    // U+FEFF in front of the id, as the request's UTF-8 carries it: not example.com, whose passkey is stored.
    storeAlice();
    // The literal is split because a hex escape takes in all hex digits after it: written in one
    // piece, the e of example would become part of \xBF.
    CborMap params{{1, "\xEF\xBB\xBF"
                       "example.com"},
                   {2, clientHash}};
    EXPECT_EQ(toHex(send(command(0x02, params))), "2e");
    ASSERT_EQ(user.kinds(), std::vector<std::string>{"inform"});
    // The mark is still in the message, so it was not trimmed away like the spaces in the
    // registration test.
    EXPECT_EQ(user.asked.front().message, u"Zelvon has no passkey for \uFEFFexample.com."_s);
    EXPECT_TRUE(vault.releasedFor.empty());
}

TEST_F(Ctap2Test, LockedVaultIsUnlockedFirstAndNotAskedForTheSecretAgain) {
    storeAlice();
    vault.unlocked = false;
    // Plays the part of the user who enters the secret: it opens the vault and reports success.
    // Both are needed for the request to go on.
    user.onUnlock = [this] {
        vault.unlocked = true;
        return true;
    };
    const Bytes answer = send(command(0x02, getAssertionParams()));
    EXPECT_EQ(answer[0], 0x00);
    ASSERT_EQ(user.kinds(), (std::vector<std::string>{"unlock", "confirm"}));
    // The unlock has just proved who the user is, and the question passes that on.
    EXPECT_TRUE(user.asked[1].verifiedJustNow);

    // Declining the unlock, or an unlock that leaves the vault locked, is a denial.
    vault.unlocked = false;
    user.asked.clear();
    // Reports success without opening the vault, so the 27 shows that the lock state is looked at
    // again after the reply.
    user.onUnlock = [] { return true; };
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams()))), "27");
    EXPECT_EQ(user.kinds(), std::vector<std::string>{"unlock"});
}

TEST_F(Ctap2Test, VaultLockedDuringTheQuestionIsADenial) {
    storeAlice();
    user.holdConfirm = false;
    user.confirmAnswer = true;
    // The confirmation itself locks the vault, as an idle lock during the question would.
    class LockingUser : public ScriptedUser {
    public:
        // A local class cannot reach the fixture's members by itself, so the vault is handed over
        // by pointer, before the first request.
        MemoryPasskeyVault* vault = nullptr;
        // Locks the vault and still agrees, so the denial cannot come from the user's answer.
        QCoro::Task<bool> confirm(SecurityKeyAsk, Signal, bool) override {
            vault->unlocked = false;
            co_return true;
        }
    } locking;
    locking.vault = &vault;
    // A separate authenticator is needed to put this user in place. Its lock check always reports
    // an open vault, so the lock has to be noticed when the vault is asked for the key.
    Ctap2Authenticator lockingAuthenticator(
        vault, signer, locking, u"Test PC"_s, [] { return true; }, Ctap2Authenticator::defaultTimeout, clock);
    EXPECT_EQ(toHex(runTask(lockingAuthenticator.cbor(command(0x02, getAssertionParams()),
                                                      std::make_shared<CtapRequestContext>()))),
              "27");
    EXPECT_TRUE(vault.releasedFor.empty());
}

TEST_F(Ctap2Test, CancelAndTimeOutOverrideTheOpenQuestion) {
    storeAlice();
    // Keeps the confirmation open, which leaves the request suspended while the test acts on it.
    user.holdConfirm = true;

    // The test keeps the context because cancelling and the keepalive status both go through it.
    auto context = std::make_shared<CtapRequestContext>();
    auto cancelled = startTask(authenticator.cbor(command(0x02, getAssertionParams()), context));
    // Waits until the question is really open; an earlier cancel would test a different moment.
    ASSERT_TRUE(processEventsUntil([&] { return user.asked.size() == 1; }));
    EXPECT_EQ(context->keepaliveStatus(), CtapRequestContext::upNeeded);
    context->cancel();
    ASSERT_TRUE(processEventsUntil([&] { return cancelled->done; }));
    EXPECT_EQ(toHex(cancelled->get()), "2d");
    // The status returns to processing once the question is gone.
    EXPECT_EQ(context->keepaliveStatus(), CtapRequestContext::processing);

    auto timed =
        startTask(authenticator.cbor(command(0x01, makeCredentialParams()), std::make_shared<CtapRequestContext>()));
    // Two, because the question of the cancelled request is still on record.
    ASSERT_TRUE(processEventsUntil([&] { return user.asked.size() == 2; }));
    // The limit is 180 seconds: at 179 the request must still be waiting, and one more second ends
    // it.
    clock.advance(std::chrono::seconds(179));
    // Gives a timer that fired too early the chance to finish the request before done is read.
    test::processEvents();
    EXPECT_FALSE(timed->done);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(processEventsUntil([&] { return timed->done; }));
    EXPECT_EQ(toHex(timed->get()), "2f");
    EXPECT_TRUE(vault.items.size() == 1u) << "nothing new is stored";
    // Neither the cancelled nor the timed-out request may leave a timer behind.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(Ctap2Test, RefusalsOfTheVaultAreDenialsWithAMessage) {
    storeAlice();
    // The vault refuses when the key is requested, after the user has agreed, which is why the
    // message comes second.
    vault.refuseForApproval = true;
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams()))), "27");
    ASSERT_EQ(user.kinds(), (std::vector<std::string>{"confirm", "inform"}));
    EXPECT_EQ(user.asked[1].message, u"This passkey needs approval. Ask for access in Zelvon, then try again."_s);

    user.asked.clear();
    // The first refusal is switched off so that the second one decides the outcome.
    vault.refuseForApproval = false;
    vault.refuseWith = u"This passkey could not be decrypted. It may have been changed on the server."_s;
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams()))), "27");
    ASSERT_EQ(user.kinds(), (std::vector<std::string>{"confirm", "inform"}));
    // The vault's own text reaches the user unchanged.
    EXPECT_EQ(user.asked[1].message, *vault.refuseWith);

    // The message stays while the answer has gone back.
    user.asked.clear();
    // The message is never dismissed, so send could not return if the answer waited for it.
    user.holdInform = true;
    EXPECT_EQ(toHex(send(command(0x02, getAssertionParams()))), "27");
}

TEST_F(Ctap2Test, FailingSignerFailsTheCall) {
    storeAlice();
    vault.items.front().privateKey = SecretText("AAAA"); // not a PKCS#8 key: the signer refuses it
    // An error of the signer is not turned into a status byte; it leaves the call as an exception
    // that the caller has to handle.
    EXPECT_THROW(send(command(0x02, getAssertionParams())), DerFormatError);
}

} // namespace
} // namespace zelvon
