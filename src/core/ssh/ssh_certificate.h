// Short-lived SSH certificates: a fresh Ed25519 key per connection attempt, its public key line for the
// certificate request, and the identity that presents the issued certificate and signs with the fresh key.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <QString>

#include "base/bytes.h"
#include "crypto/keys.h"

namespace zelvon {

// A certificate line that is not an Ed25519 user certificate.
class SshCertificateFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The SSH wire string: a 4-byte big-endian length and the bytes.
Bytes sshString(ByteView bytes);

// An SSH identity that presents a certificate and signs through the key that it certifies.
class SshCertificateIdentity {
public:
    SshCertificateIdentity(QString typeName, Bytes certificateBlob, SignKeyPair key);
    ~SshCertificateIdentity();
    SshCertificateIdentity(const SshCertificateIdentity&) = delete;
    SshCertificateIdentity& operator=(const SshCertificateIdentity&) = delete;

    // OpenSSH's Ed25519 certificate key type name.
    const QString& typeName() const { return _typeName; }
    // The certificate blob, presented to the server unchanged as the public key.
    const Bytes& publicKey() const { return _certificate; }
    // The signature blob ("ssh-ed25519" and the detached Ed25519 signature) for the data; CryptoError key_wiped
    // after the key was wiped. Safe to call from any thread.
    Bytes sign(ByteView data) const;
    // The client sends the signed sign-in request at once, without first asking whether the key is acceptable.
    bool probes() const { return false; }

private:
    QString _typeName;
    Bytes _certificate;
    SignKeyPair _key;
};

class EphemeralSshKey {
public:
    static constexpr const char* kCertificateType = "ssh-ed25519-cert-v01@openssh.com";

    // A key pair made from 32 fresh random bytes.
    static EphemeralSshKey generate();
    // A key pair made from the given 32-byte seed.
    static EphemeralSshKey fromSeed(ByteView seed);

    // "ssh-ed25519" and the Base64 (padded) public key blob; no comment.
    QString publicKeyLine() const;
    // The public key blob: the key type and the 32-byte key, each as an SSH string.
    Bytes publicKeyBlob() const;
    // The identity presenting the certificate line's blob; SshCertificateFormatError "Not an Ed25519 SSH
    // certificate" for any other line.
    std::shared_ptr<SshCertificateIdentity> identity(const QString& certificateLine) const;
    // The signature blob for the data.
    Bytes sign(ByteView data) const;
    // Wipes the secret key; later signing fails with CryptoError key_wiped.
    void wipe();
    bool isWiped() const { return _key.isWiped(); }
    const SignKeyPair& keyPair() const { return _key; }

private:
    explicit EphemeralSshKey(SignKeyPair key)
        : _key(std::move(key)) {}
    SignKeyPair _key;
};

} // namespace zelvon
