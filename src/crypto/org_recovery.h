// Organization recovery: an X25519 recovery key whose private half is never stored whole.
//
// Setting up recovery makes a fresh recovery key pair, keeps only its public key (published in the roster; group
// vault keys get copies sealed to it, see wrapVaultKeyForRecovery), and splits the private key with Shamir's
// scheme among chosen owners and admins. Each holder's share is sealed to the holder's account encryption key as a
// "recovery-share" envelope, signed by whoever set up the split, with the context {org, rk (the recovery key id),
// user (the holder)}. Its 36-byte plaintext is: format byte 1, threshold k, share count n, then the 33-byte share
// (x followed by 32 y bytes).
//
// When enough holders hand in their shares, the recovering client opens its own, reconstructs the private key,
// checks it against the published recovery key and opens the vault keys' recovery copies. No secret survives a
// failure: the private key, the shares and the plaintexts are wiped on every path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"

namespace zelvon {

// One holder of a share: a chosen owner or admin with the certified encryption key.
struct RecoveryHolder {
    std::string userId;
    PublicKey encryptionKey;
};

// One holder's sealed share.
struct RecoveryShare {
    std::string userId;
    std::string sealedShare; // "recovery-share" envelope
};

// The outcome of setting up recovery; shares in the holders' order (the first holder has x = 1).
struct RecoverySplit {
    PublicKey recoveryKey; // X25519; its id is the fingerprint
    int threshold = 0;
    std::vector<RecoveryShare> shares;
};

// An opened share. Whoever holds it wipes `share` when done; reconstructRecoveryKey does so for the shares it is
// given.
struct OpenedShare {
    int threshold = 0;
    int count = 0;
    Bytes share; // 33 bytes: x, then 32 y bytes
};

// Makes a recovery key and seals one share to each holder, in the given order; the holders are distinct users.
// Failures: invalid_argument "At least one recovery admin is required", invalid_argument "threshold must be between
// 1 and the number of admins" (both before any key is made), invalid_argument
// "Require 1 <= threshold <= shares <= 255" for more than 255 holders.
RecoverySplit createOrganizationRecovery(const std::vector<RecoveryHolder>& holders, std::string_view organizationId,
                                         const SignKeyPair& signer, int threshold);

// Opens the caller's own share. The verifier is the key that must have signed it. Failures: the envelope's, then
// malformed "Invalid recovery share" for a plaintext that is not 36 bytes beginning with 1.
OpenedShare openRecoveryShare(std::string_view sealedShare, const BoxKeyPair& own, std::string_view organizationId,
                              std::string_view recoveryKeyId, std::string_view ownUserId, const PublicKey& verifier);

// Combines the shares into the recovery key pair, which must be the published recovery key; the caller owns the
// pair and wipes it after unwrapping. Failures: invalid_argument "No shares", malformed "Shares disagree on the
// threshold", invalid_argument "Need <k> shares, got <count>", the errors of shamirCombine, key_mismatch "Shares do
// not reconstruct the organisation recovery key". The share bytes of every given share are wiped in all cases.
BoxKeyPair reconstructRecoveryKey(std::vector<OpenedShare>& shares, const PublicKey& recoveryKey);

// Opens a vault key's recovery copy ("vault-key-recovery") with the reconstructed recovery key.
SymmetricKey unwrapVaultKeyWithRecovery(std::string_view envelope, const BoxKeyPair& recoveryKey,
                                        std::string_view organizationId, const std::string& vaultId,
                                        const PublicKey& verifier, int keyVersion);

} // namespace zelvon
