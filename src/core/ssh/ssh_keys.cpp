#include "core/ssh/ssh_keys.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <libssh/libssh.h>

#include "base/bytes.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "crypto/sodium.h"

namespace zelvon {

SshKeyError::SshKeyError(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

namespace {

constexpr std::string_view kSshKeysEd25519Type = "ssh-ed25519";
constexpr std::string_view kSshKeysContainerMagic{"openssh-key-v1\0", 15};
constexpr const char* kSshKeysEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr int kSshKeysLineWidth = 70;

void sshKeysPutU32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void sshKeysPutString(Bytes& out, std::span<const std::uint8_t> bytes) {
    sshKeysPutU32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void sshKeysPutString(Bytes& out, std::string_view text) {
    sshKeysPutString(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads one SSH string at `pos`; nothing when the bytes end first.
std::optional<std::string_view> sshKeysReadString(std::string_view data, std::size_t& pos) {
    if (pos > data.size() || data.size() - pos < 4)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    const std::uint32_t length =
        (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    pos += 4;
    if (data.size() - pos < length)
        return std::nullopt;
    const auto text = data.substr(pos, length);
    pos += length;
    return text;
}

// Writes an Ed25519 key pair as an unencrypted OpenSSH private key file.
std::string sshKeysWriteContainer(const SignKeyPair& pair, std::string_view comment) {
    const auto publicKey = std::span<const std::uint8_t>(pair.bytes());

    Bytes publicBlob;
    sshKeysPutString(publicBlob, kSshKeysEd25519Type);
    sshKeysPutString(publicBlob, publicKey);

    // Room for everything up front, so no copy of the secret is left behind by a reallocation.
    Bytes secretPart;
    secretPart.reserve(256 + comment.size());
    WipeOnExit wipeSecret{&secretPart};
    const Bytes check = randomBytes(4);
    secretPart.insert(secretPart.end(), check.begin(), check.end());
    secretPart.insert(secretPart.end(), check.begin(), check.end());
    sshKeysPutString(secretPart, kSshKeysEd25519Type);
    sshKeysPutString(secretPart, publicKey);
    sshKeysPutString(secretPart, pair.privateKey());
    sshKeysPutString(secretPart, comment);
    for (std::uint8_t pad = 1; secretPart.size() % 8 != 0; ++pad)
        secretPart.push_back(pad);

    Bytes container(kSshKeysContainerMagic.begin(), kSshKeysContainerMagic.end());
    container.reserve(512 + comment.size());
    WipeOnExit wipeContainer{&container};
    sshKeysPutString(container, "none");
    sshKeysPutString(container, "none");
    sshKeysPutString(container, "");
    sshKeysPutU32(container, 1);
    sshKeysPutString(container, publicBlob);
    sshKeysPutString(container, secretPart);

    std::string encoded = toBase64(container);
    std::string text(kOpenSshPrivateKeyBegin);
    text.push_back('\n');
    for (std::size_t at = 0; at < encoded.size(); at += kSshKeysLineWidth)
        text.append(encoded, at, kSshKeysLineWidth).push_back('\n');
    text += kSshKeysEnd;
    text.push_back('\n');
    wipe(encoded);
    return text;
}

// The decoded beginning of the Base64 body between the begin and end lines (enough to read the cipher name),
// or nothing when it is not Base64.
std::optional<std::string> sshKeysContainerHead(std::string_view text) {
    const auto begin = text.find(kOpenSshPrivateKeyBegin);
    if (begin == std::string_view::npos)
        return std::nullopt;
    std::string body;
    for (std::size_t i = begin + std::strlen(kOpenSshPrivateKeyBegin); i < text.size() && body.size() < 96; ++i) {
        const char c = text[i];
        if (c == '-')
            break;
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            body.push_back(c);
    }
    body.resize(body.size() / 4 * 4);
    const std::optional<Bytes> decoded = body.empty() ? std::nullopt : fromBase64(body);
    if (!decoded)
        return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

// Whether the key is encrypted; nothing when that cannot be told.
std::optional<bool> sshKeysIsEncrypted(std::string_view text) {
    if (text.find(kOpenSshPrivateKeyBegin) != std::string_view::npos) {
        const auto head = sshKeysContainerHead(text);
        if (!head || !std::string_view(*head).starts_with(kSshKeysContainerMagic))
            return std::nullopt;
        std::size_t pos = kSshKeysContainerMagic.size();
        const auto cipher = sshKeysReadString(*head, pos);
        if (!cipher)
            return std::nullopt;
        return *cipher != "none";
    }
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos)
        return true;
    if (text.find("-----BEGIN ") != std::string_view::npos && text.find("PRIVATE KEY-----") != std::string_view::npos)
        return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
    return std::nullopt;
}

struct SshKeysFreeKey {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKeysKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeysFreeKey>;

// The key's public line (type, space, Base64 blob), read back from the library's own export.
std::optional<QString> sshKeysPublicLine(const SshKeysKey& key) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || !base64)
        return std::nullopt;
    const std::string blob64(base64);
    ssh_string_free_char(base64);
    const std::optional<Bytes> decodedBlob = fromBase64(blob64);
    if (!decodedBlob)
        return std::nullopt;
    const std::string blob(decodedBlob->begin(), decodedBlob->end());
    std::size_t pos = 0;
    const auto type = sshKeysReadString(blob, pos);
    if (!type || type->empty())
        return std::nullopt;
    return QString::fromUtf8(type->data(), qsizetype(type->size())) + QLatin1Char(' ') + QString::fromLatin1(blob64);
}

} // namespace

GeneratedSshKey generateEd25519Key(const QString& comment) {
    Bytes seed = randomBytes(32);
    WipeOnExit wipeSeed{&seed};
    SignKeyPair pair = SignKeyPair::fromSeed(seed);
    struct WipePair {
        SignKeyPair& pair;
        ~WipePair() { pair.wipeKey(); }
    } wipePair{pair};

    const std::string commentText = comment.toStdString();
    std::string text = sshKeysWriteContainer(pair, commentText);
    WipeTextOnExit wipeText{text};

    // The written file is read back by the library that signs in with it; its public line comes from there.
    SshKeysKey key;
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK || !raw)
        throw std::runtime_error("the generated key could not be read back");
    key.reset(raw);
    auto line = sshKeysPublicLine(key);
    if (!line)
        throw std::runtime_error("the generated key's public line could not be written");

    GeneratedSshKey generated;
    generated.privateKey = QString::fromStdString(text);
    generated.publicLine = comment.isEmpty() ? *line : *line + QLatin1Char(' ') + comment;
    return generated;
}

SshKeyInfo inspectPrivateKey(const QString& text, const QString& passphrase) {
    const QString trimmed = text.trimmed();
    if (!trimmed.contains(QLatin1String("PRIVATE KEY")))
        throw SshKeyError(QStringLiteral("That is not a private key. It should start with a line like \"") +
                          QLatin1String(kOpenSshPrivateKeyBegin) + QStringLiteral("\"."));
    std::string keyText = trimmed.toStdString();
    WipeTextOnExit wipeKeyText{keyText};

    const auto encrypted = sshKeysIsEncrypted(keyText);
    if (!encrypted)
        throw SshKeyError(QStringLiteral("This private key file could not be read."));
    if (*encrypted && passphrase.isEmpty())
        throw SshKeyError(
            QStringLiteral("This key is protected by a passphrase. Enter it below so the key can be used to connect."));

    std::string passphraseText = *encrypted ? passphrase.toStdString() : std::string();
    WipeTextOnExit wipePassphrase{passphraseText};
    ssh_key raw = nullptr;
    const int rc = ssh_pki_import_privkey_base64(keyText.c_str(), *encrypted ? passphraseText.c_str() : nullptr,
                                                 nullptr, nullptr, &raw);
    SshKeysKey key(raw);
    if (rc != SSH_OK)
        throw SshKeyError(*encrypted
                              ? QStringLiteral("The passphrase does not open this key.")
                              : QStringLiteral("This private key could not be read. Check it was copied in full."));
    if (!key)
        throw SshKeyError(QStringLiteral("No key was found in that file."));
    const auto line = sshKeysPublicLine(key);
    if (!line)
        throw SshKeyError(QStringLiteral("No key was found in that file."));
    return SshKeyInfo{*line};
}

} // namespace zelvon
