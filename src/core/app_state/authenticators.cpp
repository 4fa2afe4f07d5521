/*
 * Produces one-time codes for logins and attaches new authenticators to them. A code comes from
 * one of two sources: an issued item asks the server, while any other item is computed here from
 * the seed in an item lease. Adding one runs in a fixed order: local checks, key parsing, trust in
 * the organization's key if issued, creation of an empty item on the server, enrolment or linking,
 * and a refresh that makes the item visible. The coroutines share the AppState, which may be
 * destroyed or locked while they wait, so they check it again after suspensions before using it.
 */
#include "core/app_state/authenticators.h"

#include <exception>
#include <memory>
#include <optional>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"
#include "crypto/keys.h"

namespace zelvon {

namespace {

Q_LOGGING_CATEGORY(authenticatorsLog, "zelvon.authenticators")

constexpr const char* kAuthenticatorsMismatchCode = "totp_code_mismatch";

// A QPointer turns null when its AppState is destroyed, so the null test has to come before the
// call through it.
void authenticatorsRequireState(const QPointer<AppState>& self) {
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    self->_requireUnlocked();
}

// Reports one shown code; the report is best effort.
QCoro::Task<> authenticatorsReportView(std::shared_ptr<ZelvonApi> api, QString itemId, TotpViewReport view) {
    // The caller does not await this task, so a failure is logged here instead of being thrown.
    // The by-value parameters live in the coroutine frame and keep the API object alive until the
    // call ends.
    try {
        auto reporting = api->reportTotpViews(itemId, {view});
        co_await reporting;
    } catch (const std::exception& failure) {
        qCDebug(authenticatorsLog, "A code view was not reported: %s", failure.what());
    }
}

// Removes an item whose set-up failed half way; the removal is best effort.
QCoro::Task<> authenticatorsDiscardItem(std::shared_ptr<ZelvonApi> api, QString itemId) {
    try {
        auto removing = api->deleteItem(itemId);
        co_await removing;
    } catch (const std::exception& failure) {
        qCDebug(authenticatorsLog, "A half-made authenticator stays on the server: %s", failure.what());
    }
}

bool authenticatorsIsManager(const std::string& role) {
    return role == "owner" || role == "admin";
}

} // namespace

// The result points into the state's item list, so use it before anything can change that list,
// and not across a co_await. A code linked to the login but lying in another vault is not found.
const VaultItem* Authenticators::totpFor(const VaultItem& login) const {
    for (const VaultItem& item : _state.items) {
        if (item.type == VaultItemType::totp && item.vaultId == login.vaultId && item.totp &&
            item.totp->linkedItemId == login.id)
            return &item;
    }
    return nullptr;
}

// The personal vault is ruled out first; after that the vault needs an organization with an entry
// in trusts.
bool Authenticators::canIssueTotp(const VaultItem& item) const {
    if (_state.keyringData && _state.keyringData->personalVaultId == item.vaultId)
        return false;
    const std::optional<QString> orgId = _itemQueries._orgIdOfVault(item.vaultId);
    return orgId && _state.trusts.contains(*orgId);
}

QCoro::Task<TotpCode> Authenticators::totpCode(QString itemId, QString via) {
    QPointer<AppState> self(&_state);
    const VaultItem* listed = _itemQueries.itemById(itemId);
    if (!listed || listed->type != VaultItemType::totp)
        throw ApiException(QString::fromLatin1(kCodeNotAvailableSentence));
    // The listed pointer is read only before the first suspension, because the item list may
    // change during a wait. Codes from the server are returned without a view report from here.
    if (listed->totp && listed->totp->issued()) {
        auto asking = _state.api->totpCode(itemId);
        const TotpCode issued = co_await asking;
        co_return issued;
    }

    auto leasing = _itemSave._lease(itemId);
    const std::shared_ptr<ItemLease> lease = co_await leasing;
    if (!self || !lease->totpSeed || lease->totpSeed->isDropped())
        throw ApiException(QString::fromLatin1(kCodeNotAvailableSentence));
    const TotpSeed& seed = *lease->totpSeed;
    // The clock is read once so that the code and its step belong to the same moment. With a
    // period of 30 seconds, step 33 covers seconds 990 to 1019, and validUntil becomes (33 + 1) *
    // 30 = 1020.
    const TimePoint now = _state.clock().now();
    const std::int64_t step = totpStep(now, seed.period());
    TotpCode code{.code = seed.code(now), .validUntil = TimePoint(std::chrono::seconds((step + 1) * seed.period()))};
    // Not awaited, so a slow or failed report does not hold back the code.
    authenticatorsReportView(_state.api, itemId, TotpViewReport{.step = step, .via = via});
    co_return code;
}

// Fetches the organization's key, has a manager sign it if it carries no statement, and then
// verifies it in both cases. Callers get a key only after verification succeeds.
QCoro::Task<EscrowKey> Authenticators::_trustedEscrowKey(Organization organization, OrganizationTrust trust) {
    QPointer<AppState> self(&_state);
    auto fetching = _state.api->totpEscrowKey(organization.id);
    TotpEscrowKeyInfo info = co_await fetching;
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    if (!info.statement || info.statement->isEmpty()) {
        // The role is read from the trust rather than from the organization record.
        if (!authenticatorsIsManager(trust.role()))
            throw ApiException(QStringLiteral("An owner or admin of ") + organization.name +
                               QStringLiteral(" has to confirm the organization's code key first. They do it by "
                                              "adding a server-kept code once, in the desktop app."));
        std::string statement;
        {
            // The identity key exists only inside this block and is wiped on success and on
            // failure, before the network wait that follows.
            OrgIdentity identity = _organizations._identityKey(organization, trust);
            try {
                statement = signEscrowKeyStatement(identity, info.keyId.toStdString(), info.publicKey.toStdString());
            } catch (...) {
                identity.wipeKey();
                throw;
            }
            identity.wipeKey();
        }
        auto storing = _state.api->putTotpEscrowStatement(organization.id, QString::fromStdString(statement));
        // The server's answer replaces info, so the check below covers what the server now holds,
        // not what was just signed.
        info = co_await storing;
        if (!self)
            throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    }
    const std::optional<std::string> statement =
        info.statement ? std::optional(info.statement->toStdString()) : std::nullopt;
    try {
        co_return verifyEscrowKey(trust.identity(), info.keyId.toStdString(), organization.id.toStdString(),
                                  info.publicKey.toStdString(), statement);
    } catch (const CryptoError&) {
        throw ApiException(QStringLiteral("The organization's code key does not match what ") + organization.name +
                           QStringLiteral(" signed. Nothing was sent. Tell an owner or admin."));
    }
}

// The key is a by-value copy, so wiping it here leaves the caller's own copy for the caller to
// wipe.
QCoro::Task<> Authenticators::_storeTotpItem(QString itemId, VaultItem login, OtpauthLink key, bool issued) {
    QPointer<AppState> self(&_state);
    authenticatorsRequireState(self);
    const auto held = _state._vaultKeys.find(login.vaultId);
    if (held == _state._vaultKeys.end())
        throw ApiException(QString::fromLatin1(kNoVaultKeySentence));
    const SymmetricKey vaultKey = held->second;
    SymmetricKey itemKey = SymmetricKey::generate(itemId.toStdString(), 1);
    QString metadata;
    QString payload;
    QString wrapped;
    try {
        // The metadata is encrypted under the vault key, the payload under the item key, and the
        // item key is wrapped by the vault key. A login named "Mail" gives the name "Mail code";
        // the login's username stands in when the link has no account name.
        Json description{{"name", (login.name + QStringLiteral(" code")).toStdString()},
                         {"username", (key.accountName.isEmpty() ? login.username : key.accountName).toStdString()},
                         {"url", login.url.toStdString()}};
        if (key.issuer)
            description["issuer"] = key.issuer->toStdString();
        metadata = QString::fromStdString(encryptItemMetadata(description, vaultKey, itemId.toStdString()));
        // For an issued item the seed is not even passed to the encryption, so it cannot end up in
        // the payload.
        payload = QString::fromStdString(issued ? encryptIssuedTotpPayload(itemKey) : encryptTotpPayload(key, itemKey));
        wrapped = QString::fromStdString(wrapItemKey(itemKey, vaultKey));
    } catch (...) {
        itemKey.wipeKey();
        key.wipeSecret();
        throw;
    }
    // Both secrets are wiped before the upload, since only encrypted text is needed from here on.
    itemKey.wipeKey();
    key.wipeSecret();
    auto storing = _state.api->updateItem(itemId, metadata, payload, 1, wrapped);
    co_await storing;
}

QCoro::Task<VaultItem> Authenticators::addAuthenticator(VaultItem login, QString keyText, bool issued) {
    QPointer<AppState> self(&_state);
    if (login.type != VaultItemType::login || login.id.isEmpty())
        throw ApiException(QString::fromLatin1(kSaveLoginFirstSentence));
    if (hasTotpFor(login))
        throw ApiException(QString::fromLatin1(kLoginHasAuthenticatorSentence));
    if (!_state._vaultKeys.contains(login.vaultId))
        throw ApiException(QString::fromLatin1(kNoVaultKeySentence));
    std::optional<Organization> organization;
    std::optional<OrganizationTrust> trust;
    if (issued) {
        const Organization* found = _itemQueries._orgOfVault(login.vaultId);
        const auto trusted = found ? _state.trusts.find(found->id) : _state.trusts.end();
        const bool personal = _state.keyringData && _state.keyringData->personalVaultId == login.vaultId;
        if (trusted == _state.trusts.end() || personal)
            throw ApiException(QString::fromLatin1(kIssuedNeedsOrgSentence));
        // Copies are taken because the pointer and iterator into the state may not stay valid
        // across the waits below.
        organization = *found;
        trust = trusted->second;
    }
    // Parsing comes before any server call, so mistyped text leaves nothing behind.
    OtpauthLink key;
    try {
        key = parseAuthenticatorKey(keyText);
    } catch (const CryptoError&) {
        throw ApiException(QString::fromLatin1(kNotAnAuthenticatorKeySentence));
    }

    // The key is verified before the item is created, so a refusal here needs no clean-up.
    std::optional<EscrowKey> escrow;
    if (issued) {
        auto vouching = _trustedEscrowKey(*organization, *trust);
        escrow = co_await vouching;
    }
    // The item must exist first because its id goes into the sealed envelope and the new item key.
    auto creating = _state.api->createItem(login.vaultId, VaultItemType::totp,
                                           issued ? QStringLiteral("issued") : QStringLiteral("client"));
    const EncryptedItem created = co_await creating;
    authenticatorsRequireState(self);
    const QString itemId = created.id;

    if (issued) {
        // C++ does not allow co_await inside a catch handler, so errors are carried out in
        // variables and handled after it.
        std::exception_ptr failure;
        try {
            const std::string envelope =
                sealSeedForEscrow(key, *escrow, itemId.toStdString(), organization->id.toStdString());
            auto enrolling = _state.api->enrolTotp(itemId, QString::fromStdString(envelope),
                                                   QString::fromStdString(escrow->keyId), login.id);
            co_await enrolling;
            bool mismatch = false;
            try {
                auto verifying =
                    _state.api->verifyTotp(itemId, computeTotp(key, totpStep(_state.clock().now(), key.period)));
                co_await verifying;
            } catch (const ApiException& refusal) {
                if (refusal.code() != std::optional<std::string>(kAuthenticatorsMismatchCode))
                    throw;
                mismatch = true;
            }
            if (mismatch) {
                // The code is computed afresh from the clock. If the first was made in step 33 and
                // arrived in step 34, this one uses step 34. A second mismatch counts as a
                // failure.
                auto again =
                    _state.api->verifyTotp(itemId, computeTotp(key, totpStep(_state.clock().now(), key.period)));
                co_await again;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The removal runs unawaited, and the caller receives the original error whatever its
            // outcome.
            authenticatorsDiscardItem(_state.api, itemId);
            std::rethrow_exception(failure);
        }
    }

    auto storing = _storeTotpItem(itemId, login, key, issued);
    co_await storing;
    // Enrolment already sent the login's id for an issued item; the other kind is linked here,
    // once its payload is stored.
    if (!issued) {
        auto linking = _state.api->linkTotp(itemId, login.id);
        co_await linking;
    }
    key.wipeSecret();
    authenticatorsRequireState(self);
    auto refreshing = _refreshCycle.refresh();
    co_await refreshing;
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    const VaultItem* added = _itemQueries.itemById(itemId);
    // The item is already stored at this point, so this error means only that the refreshed list
    // lacks it.
    if (!added)
        throw ApiException(QString::fromLatin1(kAuthenticatorNotListedSentence));
    co_return *added;
}

} // namespace zelvon
