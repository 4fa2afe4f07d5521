#include "core/ssh/ssh_certificate.h"

#include <QRegularExpression>
#include <QStringList>

#include "crypto/sodium.h"

namespace zelvon {

namespace {

constexpr std::string_view kEd25519KeyType = "ssh-ed25519";

Bytes ed25519SignatureBlob(const SignKeyPair& key, ByteView data) {
    return concatBytes({sshString(asBytes(kEd25519KeyType)), sshString(signDetached(key, data))});
}

} // namespace

Bytes sshString(ByteView bytes) {
    Bytes out;
    out.reserve(bytes.size() + 4);
    const auto n = static_cast<std::uint32_t>(bytes.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

SshCertificateIdentity::SshCertificateIdentity(QString typeName, Bytes certificateBlob, SignKeyPair key)
    : _typeName(std::move(typeName))
    , _certificate(std::move(certificateBlob))
    , _key(std::move(key)) {}

SshCertificateIdentity::~SshCertificateIdentity() = default;

Bytes SshCertificateIdentity::sign(ByteView data) const {
    return ed25519SignatureBlob(_key, data);
}

EphemeralSshKey EphemeralSshKey::generate() {
    Bytes seed = randomBytes(32);
    WipeOnExit wipeSeed({&seed});
    return EphemeralSshKey(SignKeyPair::fromSeed(seed));
}

EphemeralSshKey EphemeralSshKey::fromSeed(ByteView seed) {
    return EphemeralSshKey(SignKeyPair::fromSeed(seed));
}

Bytes EphemeralSshKey::publicKeyBlob() const {
    return concatBytes({sshString(asBytes(kEd25519KeyType)), sshString(_key.bytes())});
}

QString EphemeralSshKey::publicKeyLine() const {
    const Bytes blob = publicKeyBlob();
    const QByteArray encoded =
        QByteArray(reinterpret_cast<const char*>(blob.data()), static_cast<qsizetype>(blob.size())).toBase64();
    return QStringLiteral("ssh-ed25519 ") + QString::fromLatin1(encoded);
}

std::shared_ptr<SshCertificateIdentity> EphemeralSshKey::identity(const QString& certificateLine) const {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList fields = certificateLine.trimmed().split(whiteSpace, Qt::SkipEmptyParts);
    const QString type = QString::fromLatin1(kCertificateType);
    if (fields.size() < 2 || fields.at(0) != type)
        throw SshCertificateFormatError("Not an Ed25519 SSH certificate");
    const QByteArray blob =
        QByteArray::fromBase64Encoding(fields.at(1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors).decoded;
    if (blob.isEmpty())
        throw SshCertificateFormatError("Not an Ed25519 SSH certificate");
    return std::make_shared<SshCertificateIdentity>(type, Bytes(blob.begin(), blob.end()), _key);
}

Bytes EphemeralSshKey::sign(ByteView data) const {
    return ed25519SignatureBlob(_key, data);
}

void EphemeralSshKey::wipe() {
    _key.wipeKey();
}

} // namespace zelvon
