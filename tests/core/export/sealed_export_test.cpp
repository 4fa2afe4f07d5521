// The encrypted export: a file sealed here opens in an independent implementation (Python with PyNaCl, written
// from the file's description) and one sealed there opens here; every seal is fresh; passwords in another Unicode
// form open the file; changed, foreign and refused files never yield a text.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "base/json_parse.h"
#include "core/export/export_plan.h"
#include "core/export/sealed_export.h"
#include "core/importers/import_record.h"
#include "crypto/account_keys.h"
#include "crypto/envelope.h"
#include "crypto/kdf.h"
#include "crypto/sodium.h"

namespace zelvon {
namespace {

// Opens ("open" FILE) or seals ("seal" PLAINFILE) an encrypted export; the password comes in the environment.
constexpr const char* kSealedPeerScript = R"PY(
import base64, json, os, sys, unicodedata
import nacl.bindings as b
import nacl.pwhash.argon2id as argon2id
import nacl.utils

def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))

def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

password = unicodedata.normalize("NFKC", os.environ["EXPORT_PASSWORD"]).encode("utf-8")
context = b'{"export":"zelvon-export-1"}'
mode, path = sys.argv[1], sys.argv[2]
if mode == "open":
    raw = open(path, "rb").read()
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1, "one line"
    outer = json.loads(raw.decode("utf-8"))
    assert list(outer) == ["format", "version", "envelope"], list(outer)
    assert outer["format"] == "zelvon-encrypted-export" and outer["version"] == 1
    prefix, header_text, body = outer["envelope"].split(".")
    assert prefix == "znv1"
    header = json.loads(b64d(header_text))
    assert list(header) == ["v", "alg", "p", "kid", "n", "kdf"], list(header)
    assert header["alg"] == "argon2id-xc20p" and header["p"] == "vault-export" and header["kid"] == "export"
    kdf = header["kdf"]
    assert kdf["alg"] == "argon2id13" and kdf["ops"] == 3 and kdf["mem"] == 67108864
    salt, nonce = b64d(kdf["salt"]), b64d(header["n"])
    assert len(salt) == 16 and len(nonce) == 24
    key = argon2id.kdf(32, password, salt, opslimit=kdf["ops"], memlimit=kdf["mem"])
    ad = b"znv1\n" + header_text.encode() + b"\n" + context
    plain = b.crypto_aead_xchacha20poly1305_ietf_decrypt(b64d(body), ad, nonce, key)
    sys.stdout.buffer.write(plain)
else:
    plain = open(path, "rb").read()
    salt, nonce = nacl.utils.random(16), nacl.utils.random(24)
    key = argon2id.kdf(32, password, salt, opslimit=3, memlimit=67108864)
    header = {"v": 1, "alg": "argon2id-xc20p", "p": "vault-export", "kid": "export", "n": b64e(nonce),
              "kdf": {"alg": "argon2id13", "ops": 3, "mem": 67108864, "salt": b64e(salt)}}
    header_text = b64e(json.dumps(header, separators=(",", ":")).encode())
    ad = b"znv1\n" + header_text.encode() + b"\n" + context
    body = b.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, nonce, key)
    envelope = "znv1." + header_text + "." + b64e(body)
    out = {"format": "zelvon-encrypted-export", "version": 1, "envelope": envelope}
    sys.stdout.write(json.dumps(out, separators=(",", ":")) + "\n")
)PY";

// The text mixes multi-byte UTF-8 (é and ☕), three real newlines and an escaped newline inside the
// notes value. Since the tests compare it whole, a lost byte, a changed line end or a re-encoding
// on the way through sealing would show up as a mismatch.
const std::string kSealedSampleText = "{\"format\":\"zelvon-export\",\"version\":1,\"exported_at\":\"2026-03-05T07:08:"
                                      "09.123Z\",\"items\":[\n{\"type\":\"note\",\"name\":\"Café ☕\",\"vault\":"
                                      "\"Personal\",\"notes\":\"a\\nb\"}\n]}\n";

// Debian's interpreter, where the project's setup installs PyNaCl; another python3 on the path may lack it.
QString sealedPeerPython() {
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

// Importing both modules is the real test, since an interpreter without PyNaCl starts normally and
// then ends with a non-zero exit code. A missing interpreter makes waitForFinished return false,
// so both cases answer false and the caller can skip.
bool sealedPeerAvailable() {
    QProcess probe;
    probe.start(sealedPeerPython(), {QStringLiteral("-c"), QStringLiteral("import nacl.pwhash, nacl.bindings")});
    return probe.waitForFinished(30'000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

// Runs the peer on the file; answers its standard output, or fails the test with its error output.
QByteArray runSealedPeer(const QString& mode, const QString& path, const QString& password) {
    QProcess peer;
    // The child gets a copy of the current environment plus the password, so the interpreter still
    // finds its usual paths. The environment has to be set before start, because QProcess hands it
    // over when the process is launched.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("EXPORT_PASSWORD"), password);
    peer.setProcessEnvironment(environment);
    peer.start(sealedPeerPython(), {QStringLiteral("-c"), QString::fromUtf8(kSealedPeerScript), mode, path});
    // These are EXPECT checks because ASSERT can't be used in a function that returns a value.
    // After a timeout or a failed Python assert the function still returns whatever was printed,
    // and the caller's own comparison then fails too. The traceback on standard error becomes part
    // of the failure message.
    EXPECT_TRUE(peer.waitForFinished(60'000));
    EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();
    return peer.readAllStandardOutput();
}

void sealedWriteFile(const QString& path, std::string_view content) {
    QFile file(path);
    // ASSERT returns from this helper only, so the calling test goes on after a failed open. On
    // success the QFile destructor flushes and closes the file at the end of the function, so the
    // content is on disk before the peer is started to read it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content.data(), static_cast<qint64>(content.size()));
}

// The failure of opening: "format: <sentence>", "crypto: <code>" or "opened" (which must never happen for a
// refused file).
std::string sealedOpenOutcome(std::string_view text, const QString& password) {
    // The opened text is dropped, as only the way the call ends matters here. Other exception
    // types aren't caught: they leave the helper and fail the test instead of turning into an
    // outcome string.
    try {
        openSealedExport(text, password);
    } catch (const ImportFormatException& refusal) {
        return "format: " + refusal.message().toStdString();
    } catch (const CryptoError& failure) {
        return std::string("crypto: ") + failure.codeName();
    }
    return "opened";
}

// A file in the outer form around an envelope sealed with cheap parameters, so the refusals are quick to make.
std::string sealedCheapFile(std::string_view purpose, std::string_view keyId, std::optional<std::int64_t> version,
                            const QString& password, int fileVersion = 1) {
    Bytes secret = passwordBytes(password);
    // One pass over 8192 bytes is the least that libsodium accepts for Argon2id, against three
    // passes over 64 MiB in the Python script. The salt is random, so two files made with the same
    // password still use different keys.
    const KdfParams kdf{.ops = 1, .mem = 8192, .salt = randomBytes(16)};
    Bytes key = deriveKey(secret, kdf);
    // The envelope is properly sealed with the right key and the same context as the script's,
    // whatever purpose, key id or version the caller asks for. A refusal in a test therefore comes
    // from the field that was varied and not from a broken ciphertext.
    const std::string envelope =
        aeadSeal(EnvelopeContext{{"export", std::string("zelvon-export-1")}}, key, keyId, asBytes(kSealedSampleText),
                 purpose, AeadSealOptions{.keyVersion = version, .kdf = kdf});
    // The password bytes and the key are cleared as soon as the envelope exists. This has to come
    // after aeadSeal, which still needs the key.
    wipe({&secret, &key});
    Json outer = Json::object();
    outer["format"] = "zelvon-encrypted-export";
    outer["version"] = fileVersion;
    outer["envelope"] = envelope;
    return outer.dump() + "\n";
}

TEST(SealedExportTest, AFileSealedHereOpensInAnIndependentImplementationAndBack) {
    // The check comes before anything is sealed, and GTEST_SKIP returns from the test. A machine
    // without PyNaCl then reports a skip, not a failure.
    if (!sealedPeerAvailable())
        GTEST_SKIP() << "python3 with PyNaCl (python3-nacl) is not installed";
    QTemporaryDir folder;
    // Both strings read the same but differ in code points: the first writes each accented letter
    // as a base letter plus a combining mark (20 code units), the second as one character (17).
    // NFKC maps both to the same text, so each should open what the other sealed.
    const QString password = QStringLiteral("Cre\u0300me bru\u0302le\u0301e 2026");
    const QString composed = QStringLiteral("Cr\u00e8me br\u00fbl\u00e9e 2026");

    const std::string sealed = sealExport(kSealedSampleText, password);
    const QString ours = folder.filePath(QStringLiteral("ours.zelvon"));
    // The peer works on files, so our sealed text goes to disk first. The folder, including the
    // plain sample written later, is removed when QTemporaryDir goes out of scope.
    sealedWriteFile(ours, sealed);
    // The peer normalises the composed spelling itself: the file takes the password in NFKC.
    EXPECT_EQ(runSealedPeer(QStringLiteral("open"), ours, composed).toStdString(), kSealedSampleText);

    const QString plain = folder.filePath(QStringLiteral("plain.json"));
    sealedWriteFile(plain, kSealedSampleText);
    // The other direction: the script seals with the composed spelling and its output, final
    // newline included, is opened here with the decomposed one. That only works if this side
    // normalises the password as well.
    const QByteArray theirs = runSealedPeer(QStringLiteral("seal"), plain, composed);
    EXPECT_TRUE(isEncryptedExport(theirs.toStdString()));
    EXPECT_EQ(openSealedExport(theirs.toStdString(), password), kSealedSampleText);
}

TEST(SealedExportTest, EverySealIsFreshAndTheFileIsOneLine) {
    const QString password = QStringLiteral("correct horse battery");
    const std::string first = sealExport(kSealedSampleText, password);
    const std::string second = sealExport(kSealedSampleText, password);
    // Text and password are the same for both seals, so a difference can only come from fresh
    // random values such as the salt and the nonce. Equal files would mean that a key and nonce
    // pair had been used twice.
    EXPECT_NE(first, second);
    for (const std::string& file : {first, second}) {
        // The first newline must also be the last byte. The sample's own newlines can't show up
        // because the ciphertext is in base64url, which has no newline character.
        EXPECT_EQ(file.find('\n'), file.size() - 1);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. It fixes the order of the outer keys and the absence of spaces, not just
        // the values.
        EXPECT_EQ(file.rfind("{\"format\":\"zelvon-encrypted-export\",\"version\":1,\"envelope\":\"znv1.", 0), 0u);
        EXPECT_EQ(openSealedExport(file, password), kSealedSampleText);
    }
    // One wrong letter gives another key, so the authentication tag doesn't match. An empty
    // password is told apart from that by its own code, invalid_argument.
    EXPECT_EQ(sealedOpenOutcome(first, QStringLiteral("correct horse batterz")), "crypto: decrypt_failed");
    EXPECT_EQ(sealedOpenOutcome(first, QString()), "crypto: invalid_argument");

    // Any change to the envelope fails to open, or reads as another file; it never gives a wrong text. (Cheap
    // parameters: a change to the header's costs must not make each attempt slow.)
    const Json outer = parseJson(sealedCheapFile("vault-export", "export", std::nullopt, password));
    const std::string envelope = outer["envelope"].get<std::string>();
    // Steps of three are coprime with base64's groups of four, so the loop touches all four
    // positions of a group in turn (0, 3, 2, 1) while making a third of the attempts. It covers
    // the prefix, the header, the dots and the body.
    for (std::size_t i = 0; i < envelope.size(); i += 3) {
        std::string changed = envelope;
        // Replacing an A by B and everything else by A guarantees that the character really
        // differs. Writing a fixed A would leave some envelopes unchanged, and those would rightly
        // open.
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        Json file = outer;
        file["envelope"] = changed;
        const std::string outcome = sealedOpenOutcome(file.dump(), password);
        // Only success is ruled out, because the kind of failure depends on where the change
        // lands: the prefix, the header's JSON, its costs and the ciphertext can each be refused
        // by a different check.
        EXPECT_NE(outcome, "opened") << "changed at " << i;
    }
}

TEST(SealedExportTest, ForeignAndMalformedFilesAreRefused) {
    const QString password = QStringLiteral("correct horse battery");
    const std::string format = std::string("format: ") + kNotAnExportSentence;
    const std::string version2 = sealedCheapFile("vault-export", "export", std::nullopt, password, 2);
    // The two expectations are separate because recognising a file and opening it are different
    // questions. A file of version 2, or one with a broken envelope, still counts as encrypted
    // although opening it is refused.
    struct Case {
        const char* name;
        std::string text;
        std::string outcome;
        bool looksEncrypted;
    };
    // The first case is the control: it opens, so the cheap costs are not what gets the others
    // refused. A wrong purpose, key id or file version gives the plain format sentence, while an
    // unexpected key version and a malformed envelope come back as crypto codes.
    const Case cases[] = {
        {"cheap but sound", sealedCheapFile("vault-export", "export", std::nullopt, password), "opened", true},
        {"version 2", version2, format, true},
        {"envelope not a string", R"({"format":"zelvon-encrypted-export","version":1,"envelope":5})", format, true},
        {"not JSON", "znv1.abc", format, false},
        {"plain export", kSealedSampleText, format, false},
        {"another purpose", sealedCheapFile("item-payload", "export", std::nullopt, password), format, true},
        {"another key id", sealedCheapFile("vault-export", "backup", std::nullopt, password), format, true},
        {"a key version", sealedCheapFile("vault-export", "export", 1, password), "crypto: context_mismatch", true},
        {"malformed envelope", R"({"format":"zelvon-encrypted-export","version":1,"envelope":"znv1.x"})",
         "crypto: malformed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sealedOpenOutcome(c.text, password), c.outcome);
        EXPECT_EQ(isEncryptedExport(c.text), c.looksEncrypted);
    }
}

TEST(SealedExportTest, AHostileFileCannotDemandAnUnboundedDerivation) {
    const QString password = QStringLiteral("correct horse battery");
    std::string file = sealedCheapFile("vault-export", "export", std::nullopt, password);
    Json outer = parseJson(file);
    const std::string envelope = outer["envelope"].get<std::string>();
    // The envelope has the form prefix.header.body, so the header is the text between the two
    // dots. With the prefix znv1 the first dot is at index 4 and the header starts at 5.
    const std::size_t firstDot = envelope.find('.');
    const std::size_t secondDot = envelope.find('.', firstDot + 1);
    const Bytes headerBytes = fromBase64Url(envelope.substr(firstDot + 1, secondDot - firstDot - 1));
    Json header = parseJson(std::string(headerBytes.begin(), headerBytes.end()));
    // The header now asks for 2^31 bytes, which is 2 GiB or 32 times the 64 MiB of the script's
    // files. The shift is done on a 64-bit value because 1 << 31 doesn't fit in a 32-bit signed
    // int.
    header["kdf"]["mem"] = std::int64_t(1) << 31;
    outer["envelope"] =
        envelope.substr(0, firstDot + 1) + toBase64Url(asBytes(header.dump())) + envelope.substr(secondDot);
    // The header is part of the authenticated data and the body was not sealed again, so a file
    // that got as far as decryption would end in decrypt_failed. The code invalid_argument shows
    // that the costs are refused before that point.
    EXPECT_EQ(sealedOpenOutcome(outer.dump(), password), "crypto: invalid_argument");
}

} // namespace
} // namespace zelvon
