// Ed25519 keys made on this device for SSH-key items, and the check of a pasted or imported private key. Keys
// are read by the same SSH library that later signs in with them, so a key that passes inspectPrivateKey is one
// the connector can use.
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace zelvon {

// The only failure of inspectPrivateKey: a sentence for the user.
class SshKeyError : public std::exception {
public:
    explicit SshKeyError(QString message);
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// What inspectPrivateKey learns of a key.
struct SshKeyInfo {
    // The key type, a space and the standard Base64 of the public key blob; no comment.
    QString publicLine{};
};

// A new key: the private key in OpenSSH's file format (unencrypted, the comment stored in it) and the public
// key line, which ends with a space and the comment when the comment is not empty.
struct GeneratedSshKey {
    QString privateKey{};
    QString publicLine{};
};

// The begin line of an OpenSSH private key file.
inline constexpr const char* kOpenSshPrivateKeyBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";

// Makes a key pair from 32 random bytes; the key material is wiped on every path.
GeneratedSshKey generateEd25519Key(const QString& comment);

// Reads the private key (trimmed first) and derives its public line. The passphrase is used only for an
// encrypted key. Fails with SshKeyError.
SshKeyInfo inspectPrivateKey(const QString& text, const QString& passphrase);

} // namespace zelvon
