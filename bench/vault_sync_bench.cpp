// The bulk work of a sync, each beside the raw libsodium work over the same amount of data in the same run
// (bench/support/raw_ratio.h): decoding a vault of 10,000 items from their sealed metadata, verifying a roster of
// 1,000 members with every member's certificate, and sealing an item key to 100 members. x_raw is the figure to
// read.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "core/records/vault_item.h"
#include "crypto/key_wrap.h"
#include "crypto/org_identity.h"
#include "support/raw_ratio.h"

using namespace zelvon;

namespace {

// The raw AEAD opening of one sealed text of the same length: key, nonce, associated data and ciphertext.
struct RawOpening {
    // Drawn anew for each opening, because all 10,000 are sealed under the one rawKey and a nonce
    // must not repeat under the same key.
    Bytes nonce = randomBytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    std::string ad;
    Bytes ciphertext;
};

// Holds the same vault twice: items, sealed under vaultKey for the decoding side, and raw, sealed
// directly with libsodium under rawKey. Both keys are set by their member initializers, so they
// are ready before the constructor's loop seals with them.
struct SyncedVault {
    static constexpr int kItems = 10'000;
    SymmetricKey vaultKey = SymmetricKey::generate("vault-17");
    Bytes rawKey = randomBytes(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    std::vector<EncryptedItem> items;
    std::vector<RawOpening> raw;

    SyncedVault() {
        for (int i = 0; i < kItems; ++i) {
            VaultItem item;
            // Starting at 100000 gives every id six digits, item-100000 to item-109999, so the
            // id's length is the same for all items.
            item.id = QStringLiteral("item-%1").arg(100000 + i);
            item.name = QStringLiteral("Account %1").arg(i);
            item.username = QStringLiteral("user.%1@example.com").arg(i);
            item.url = QStringLiteral("https://service%1.example.com/login").arg(i % 97);
            item.fields = {CustomField{QStringLiteral("Team"), SecretText("platform"), false}};
            EncryptedItem encrypted;
            encrypted.id = item.id;
            encrypted.vaultId = QStringLiteral("vault-17");
            // The key and id given here are the ones BM_DecodeVaultSync10k passes to
            // decryptItemMetadata. The id is also kept in encrypted.id, which is where the
            // benchmark reads it back from.
            encrypted.encryptedMetadata =
                QString::fromStdString(encryptItemMetadata(item.metadata(), vaultKey, item.id.toStdString()));
            items.push_back(encrypted);

            // Taking the dump of the same metadata ties the raw payload to the item's real length.
            // A dump of 200 bytes becomes a ciphertext of 216, since the authentication tag adds
            // 16.
            const std::string metadata = item.metadata().dump();
            RawOpening opening;
            opening.ad = std::string(160, 'a');
            opening.ciphertext.resize(metadata.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
            // The combined form writes the tag straight after the ciphertext, so the buffer must
            // already have room for both. The written length is not asked for, as it is known
            // beforehand. Opening needs the same nonce, key and associated data, which is why the
            // first and last are kept in the record.
            crypto_aead_xchacha20poly1305_ietf_encrypt(
                opening.ciphertext.data(), nullptr, reinterpret_cast<const std::uint8_t*>(metadata.data()),
                metadata.size(), reinterpret_cast<const std::uint8_t*>(opening.ad.data()), opening.ad.size(), nullptr,
                opening.nonce.data(), rawKey.data());
            raw.push_back(std::move(opening));
        }
    }
};

void BM_DecodeVaultSync10k(benchmark::State& state) {
    const SyncedVault vault;
    bench::runAgainstRaw(
        state,
        [&] {
            // Built inside the measured work, so the allocation and the finished VaultItem objects
            // count as part of decoding. Reserving first keeps regrowth of the vector out of the
            // figure.
            std::vector<VaultItem> decoded;
            decoded.reserve(vault.items.size());
            for (const EncryptedItem& item : vault.items)
                decoded.push_back(
                    VaultItem::fromMetadata(item, decryptItemMetadata(item.encryptedMetadata.toStdString(),
                                                                      vault.vaultKey, item.id.toStdString())));
            benchmark::DoNotOptimize(decoded.data());
        },
        [&] {
            for (const RawOpening& opening : vault.raw) {
                // The plaintext is shorter than the ciphertext by the tag. The result code is
                // handed to DoNotOptimize so that the call's outcome counts as used.
                Bytes out(opening.ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
                benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
                    out.data(), nullptr, nullptr, opening.ciphertext.data(), opening.ciphertext.size(),
                    reinterpret_cast<const std::uint8_t*>(opening.ad.data()), opening.ad.size(), opening.nonce.data(),
                    vault.rawKey.data()));
            }
        });
    // One iteration decodes the whole vault, so the rate shown is in items, 10,000 for each
    // iteration.
    state.SetItemsProcessed(state.iterations() * SyncedVault::kItems);
}
// With manual time the library takes each iteration's duration from what the body reports, not
// from its own clock, so runAgainstRaw must report it.
BENCHMARK(BM_DecodeVaultSync10k)->UseManualTime()->Unit(benchmark::kMillisecond);

// userIds and certificates are filled in step: entry i of both belongs to the same member, and
// verification relies on that pairing. messages and signatures are paired by index in the same
// way.
struct OrganizationRoster {
    static constexpr int kMembers = 1'000;
    OrgIdentity identity = OrgIdentity::generate("org-1");
    std::vector<std::string> userIds;
    std::vector<std::string> certificates;
    std::string roster;
    // The raw side: as many Ed25519 signatures over messages of the same lengths.
    std::vector<std::string> messages;
    std::vector<Bytes> signatures;

    OrganizationRoster() {
        for (int i = 0; i < kMembers; ++i) {
            const KeySet keys = KeySet::generate();
            userIds.push_back("user-" + std::to_string(100000 + i));
            // The user id has to be pushed before this call, which reads it back with
            // userIds.back(). Member 0 becomes the owner and the other 999 plain members.
            certificates.push_back(issueMemberCertificate(identity, AccountPublicKeys{keys.box, keys.sign},
                                                          i == 0 ? "owner" : "member", 1, userIds.back()));
        }
        // Made after the loop because it covers the complete list of certificates.
        roster = createRoster(identity, certificates, 1);
        // Pointers avoid copying the texts, and they stay valid because neither certificates nor
        // roster changes from here on.
        std::vector<const std::string*> signedTexts;
        for (const std::string& certificate : certificates)
            signedTexts.push_back(&certificate);
        // Adds the roster's own text to the 1,000 certificates, so the raw side holds 1,001
        // messages and signatures.
        signedTexts.push_back(&roster);
        for (const std::string* text : signedTexts) {
            messages.push_back(*text);
            Bytes signature(crypto_sign_BYTES);
            // The secret key is used only inside the callback, and the signature is written to a
            // buffer that outlives it.
            withKey(identity.keyPair()->secret(), [&](ByteView secretKey) {
                crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(text->data()),
                                     text->size(), secretKey.data());
            });
            signatures.push_back(std::move(signature));
        }
    }
};

void BM_VerifyRoster1000(benchmark::State& state) {
    const OrganizationRoster org;
    bench::runAgainstRaw(
        state,
        [&] {
            // The roster is verified once as a whole, then each certificate is verified again by
            // itself against the user id at the same index.
            const Roster roster = verifyRoster(org.roster, org.identity);
            benchmark::DoNotOptimize(roster.members.size());
            for (std::size_t i = 0; i < org.certificates.size(); ++i)
                benchmark::DoNotOptimize(verifyMemberCertificate(org.certificates[i], org.identity, org.userIds[i]));
        },
        [&] {
            // Checks every signature with the organization's public key, the counterpart of the
            // secret key that signed them in the constructor.
            for (std::size_t i = 0; i < org.messages.size(); ++i)
                benchmark::DoNotOptimize(crypto_sign_verify_detached(
                    org.signatures[i].data(), reinterpret_cast<const std::uint8_t*>(org.messages[i].data()),
                    org.messages[i].size(), org.identity.bytes().data()));
        });
    // Counts members, not signatures: 1,000 for each iteration, although the raw side checks
    // 1,001.
    state.SetItemsProcessed(state.iterations() * OrganizationRoster::kMembers);
}
BENCHMARK(BM_VerifyRoster1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SealItemKeyTo100Members(benchmark::State& state) {
    constexpr int kMembers = 100;
    const SymmetricKey itemKey = SymmetricKey::generate("item-100042");
    // An Ed25519 seed is 32 bytes. One signer serves all members, so only the recipient's key and
    // user id change between seals.
    const SignKeyPair signer = SignKeyPair::fromSeed(randomBytes(32));
    std::vector<KeySet> members;
    for (int i = 0; i < kMembers; ++i)
        members.push_back(KeySet::generate());
    // Made outside the measured work and signed once for each member on the raw side, so only its
    // length matters.
    const std::string message(330, 'g');
    bench::runAgainstRaw(
        state,
        [&] {
            // Each member gets a separate seal to their own box key, so the cost grows with the
            // number of members.
            for (int i = 0; i < kMembers; ++i)
                benchmark::DoNotOptimize(sealItemKeyFor(itemKey, members[static_cast<std::size_t>(i)].box, signer,
                                                        "user-" + std::to_string(i)));
        },
        [&] {
            // A sealed box of the binding hash and the key, and the sender's signature.
            std::uint8_t plaintext[64] = {};
            for (const KeySet& member : members) {
                // A sealed box adds 48 bytes, a 32-byte ephemeral public key and a 16-byte tag, so
                // 64 bytes of plaintext need 112.
                Bytes sealed(sizeof plaintext + crypto_box_SEALBYTES);
                benchmark::DoNotOptimize(
                    crypto_box_seal(sealed.data(), plaintext, sizeof plaintext, member.box.bytes().data()));
                Bytes signature(crypto_sign_BYTES);
                withKey(signer.secret(), [&](ByteView secretKey) {
                    crypto_sign_detached(signature.data(), nullptr,
                                         reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                                         secretKey.data());
                });
                benchmark::DoNotOptimize(signature.data());
            }
        });
    state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_SealItemKeyTo100Members)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
