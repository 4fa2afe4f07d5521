/*
 * Makes a recovery key pair, hands its private half out as sealed shares, and later rebuilds it
 * from them to open vault key copies. A split passes through the functions in order:
 * createOrganizationRecovery seals one share per holder, each holder runs openRecoveryShare,
 * reconstructRecoveryKey combines the results, and unwrapVaultKeyWithRecovery uses the rebuilt
 * pair. Nothing is remembered between these calls, so organization id, recovery key id and user id
 * must be passed again exactly as they were at sealing. Scope guards wipe the secret buffers,
 * which makes the order of declarations matter.
 */
#include "crypto/org_recovery.h"

#include "crypto/envelope.h"
#include "crypto/shamir.h"

namespace zelvon {

namespace {

constexpr std::uint8_t kShareFormat = 1;
constexpr std::size_t kShareSize = 33;                   // x, then the 32 bytes of the private key's polynomial
// 3 + 33 = 36 bytes; openRecoveryShare refuses every other length.
constexpr std::size_t kSealedShareSize = 3 + kShareSize; // format, threshold, count, share
constexpr std::size_t kPrivateKeySize = 32;

// Wipes every buffer of a list when the scope ends.
class WipeAllOnExit {
public:
    explicit WipeAllOnExit(std::vector<Bytes>& buffers)
        : _buffers(buffers) {}
    ~WipeAllOnExit() {
        for (Bytes& b : _buffers)
            wipe(b);
    }
    WipeAllOnExit(const WipeAllOnExit&) = delete;
    WipeAllOnExit& operator=(const WipeAllOnExit&) = delete;

private:
    // A reference, so the guard wipes what the list holds at scope end, not what it held at
    // construction. The list must be declared before its guard so that it is destroyed after it.
    std::vector<Bytes>& _buffers;
};

// Sealing and opening both build the context here, which keeps the two sides identical. The
// recovery key id ties a share to one split, so a share of an earlier recovery key does not fit a
// later one.
EnvelopeContext shareContext(std::string_view organizationId, std::string_view recoveryKeyId, std::string_view userId) {
    return EnvelopeContext{
        {"org", std::string(organizationId)}, {"rk", std::string(recoveryKeyId)}, {"user", std::string(userId)}};
}

// The public half of a private key, computed on a copy that is wiped at once.
PublicKey publicKeyOf(const Bytes& privateKey) {
    BoxKeyPair pair = BoxKeyPair::fromPrivate(Bytes(privateKey));
    PublicKey publicKey(pair.bytes());
    pair.wipeKey();
    return publicKey;
}

} // namespace

RecoverySplit createOrganizationRecovery(const std::vector<RecoveryHolder>& holders, std::string_view organizationId,
                                         const SignKeyPair& signer, int threshold) {
    if (holders.empty())
        fail(CryptoErrorCode::invalidArgument, "At least one recovery admin is required");
    if (threshold < 1 || static_cast<std::size_t>(threshold) > holders.size())
        fail(CryptoErrorCode::invalidArgument, "threshold must be between 1 and the number of admins");

    std::vector<Bytes> shares;
    // Bound while the list is still empty; the assignment below fills the same object, so the
    // shares are covered.
    WipeAllOnExit sharesGuard(shares);
    Bytes privateKey = randomBytes(kPrivateKeySize);
    WipeOnExit keyGuard{&privateKey};
    PublicKey recoveryKey = publicKeyOf(privateKey);
    // The cap keeps the cast to int in range and still lets shamirSplit see a count above its
    // limit of 255: 300 holders become 256, which it refuses.
    shares = shamirSplit(privateKey, static_cast<int>(std::min<std::size_t>(holders.size(), 256)), threshold);
    wipe(privateKey);

    RecoverySplit split{std::move(recoveryKey), threshold, {}};
    split.shares.reserve(holders.size());
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const RecoveryHolder& holder = holders[i];
        // Both counts fit a byte, because shamirSplit has refused more than 255 shares and the
        // threshold is no larger than the holder count. Threshold 2 with 3 holders gives the
        // prefix 1, 2, 3.
        Bytes plaintext = concatBytes(
            {Bytes{kShareFormat, static_cast<std::uint8_t>(threshold), static_cast<std::uint8_t>(holders.size())},
             shares[i]});
        WipeOnExit plaintextGuard{&plaintext};
        split.shares.push_back(RecoveryShare{
            holder.userId, boxSeal(shareContext(organizationId, split.recoveryKey.id(), holder.userId), plaintext,
                                   purposes::recoveryShare, holder.encryptionKey, BoxSealOptions{.signer = signer})});
    }
    return split;
}

OpenedShare openRecoveryShare(std::string_view sealedShare, const BoxKeyPair& own, std::string_view organizationId,
                              std::string_view recoveryKeyId, std::string_view ownUserId, const PublicKey& verifier) {
    const ParsedEnvelope parsed = parseEnvelope(sealedShare);
    Bytes plaintext = boxOpen(parsed, shareContext(organizationId, recoveryKeyId, ownUserId), own,
                              purposes::recoveryShare, BoxOpenOptions{.verifier = verifier});
    WipeOnExit guard{&plaintext};
    // The size is tested first, so the format byte is never read from an empty plaintext.
    if (plaintext.size() != kSealedShareSize || plaintext[0] != kShareFormat)
        fail(CryptoErrorCode::malformed, "Invalid recovery share");
    return OpenedShare{plaintext[1], plaintext[2], Bytes(plaintext.begin() + 3, plaintext.end())};
}

BoxKeyPair reconstructRecoveryKey(std::vector<OpenedShare>& shares, const PublicKey& recoveryKey) {
    // Declared before the first check so that even a refused call wipes the caller's shares. A
    // retry therefore has to open the sealed shares again.
    struct WipeGivenShares {
        std::vector<OpenedShare>& shares;
        ~WipeGivenShares() {
            for (OpenedShare& opened : shares)
                wipe(opened.share);
        }
    } givenGuard{shares};
    std::vector<Bytes> raw;
    WipeAllOnExit rawGuard(raw);

    if (shares.empty())
        fail(CryptoErrorCode::invalidArgument, "No shares");
    const int threshold = shares.front().threshold;
    for (const OpenedShare& opened : shares)
        if (opened.threshold != threshold)
            fail(CryptoErrorCode::malformed, "Shares disagree on the threshold");
    // The max keeps a negative threshold from becoming a huge unsigned number in the cast. With
    // threshold 3, two shares stop here and three or more go on.
    if (shares.size() < static_cast<std::size_t>(std::max(threshold, 0)))
        fail(CryptoErrorCode::invalidArgument,
             QStringLiteral("Need %1 shares, got %2").arg(threshold).arg(shares.size()));

    raw.reserve(shares.size());
    for (const OpenedShare& opened : shares)
        raw.push_back(opened.share);
    // Shamir's scheme does not notice a wrong share, it just yields another key; the comparison
    // with the published public key below is what catches that.
    Bytes privateKey = shamirCombine(raw);
    WipeOnExit keyGuard{&privateKey};
    // Shares of another length cannot make the key either.
    if (privateKey.size() != kPrivateKeySize)
        fail(CryptoErrorCode::keyMismatch, "Shares do not reconstruct the organisation recovery key");
    // The key bytes now belong to the pair and keyGuard no longer covers them, hence the explicit
    // wipeKey on a mismatch.
    BoxKeyPair pair = BoxKeyPair::fromPrivate(std::move(privateKey));
    if (!equalBytes(pair.bytes(), recoveryKey.bytes())) {
        pair.wipeKey();
        fail(CryptoErrorCode::keyMismatch, "Shares do not reconstruct the organisation recovery key");
    }
    return pair;
}

SymmetricKey unwrapVaultKeyWithRecovery(std::string_view envelope, const BoxKeyPair& recoveryKey,
                                        std::string_view organizationId, const std::string& vaultId,
                                        const PublicKey& verifier, int keyVersion) {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    // The context names the vault, key version and organization the copy was sealed for, so all
    // three must be the ones used at sealing.
    const EnvelopeContext context{
        {"vault", vaultId}, {"kv", static_cast<std::int64_t>(keyVersion)}, {"org", std::string(organizationId)}};
    Bytes plaintext =
        boxOpen(parsed, context, recoveryKey, purposes::vaultKeyRecovery,
                BoxOpenOptions{.keyVersion = static_cast<std::int64_t>(keyVersion), .verifier = verifier});
    WipeOnExit guard{&plaintext};
    return SymmetricKey(vaultId, keyVersion, std::move(plaintext));
}

} // namespace zelvon
