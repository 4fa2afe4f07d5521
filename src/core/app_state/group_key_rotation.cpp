/*
 * Moves a group's vault to a new key as a maintenance task that can be resumed.
 * _rotateGroupKeyTask asks the server for the wanted version and takes that key from a checkpoint,
 * from this device or from the generator. A key not taken from a checkpoint is first sealed to the
 * user's own account and stored as one, so a later run can continue with the same key. Then the
 * key is granted to known members, and the items under older keys are re-wrapped. The device's own
 * vault key changes last, after the server has taken the items.
 */
#include "core/app_state/group_key_rotation.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <QPointer>
#include <QRegularExpression>

#include "base/counted_words.h"
#include "core/api/api_exception.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/organizations.h"
#include "core/app_state/vault_recipients.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"

namespace zelvon {

namespace {

[[noreturn]] void rotationLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

[[noreturn]] void rotationFail(const char* code, const QString& message) {
    throw MaintenanceError(QString::fromLatin1(code), message);
}

// Wipes the keys the task holds when it ends, on every way out.
struct RotationKeyWipe {
    // These point to the optionals and not to the keys, because the task fills them after the
    // guard is made. An optional that is still empty is skipped.
    std::optional<SymmetricKey>* newKey;
    std::optional<SymmetricKey>* oldKey;
    ~RotationKeyWipe() {
        if (*newKey)
            (*newKey)->wipeKey();
        if (*oldKey)
            (*oldKey)->wipeKey();
    }
};

// The vault closed while the grants went out: keyring data gone, keyring locked or the stage locked.
bool rotationClosed(const AppState& state) {
    return !state.keyringData || !state.keyringUnlocked() || state.stage == AppStage::locked;
}

QString rotationOldKeyEntry(const SymmetricKey& key) {
    // Version 3 gives "3:" followed by the key bytes in base64url. That alphabet has no colon, so
    // the first colon always ends the version.
    return QString::number(key.version()) + QLatin1Char(':') + QString::fromStdString(toBase64Url(key.bytes()));
}

// The version written before the first ":" of an old-key entry.
std::optional<std::int64_t> rotationEntryVersion(const QString& entry) {
    // "12:xyz" gives 12, while "xyz" and ":xyz" give nothing.
    const qsizetype cut = entry.indexOf(QLatin1Char(':'));
    if (cut < 0)
        return std::nullopt;
    bool number = false;
    const std::int64_t version = entry.left(cut).toLongLong(&number);
    return number ? std::optional<std::int64_t>(version) : std::nullopt;
}

// Both arguments are taken by value, so the keyring and this snapshot of its data live as long as
// the task, even when the state changes or goes away during the save.
QCoro::Task<> rotationSaveKeyring(std::shared_ptr<Keyring> keyring, KeyringData data) {
    auto save = keyring->save(std::move(data));
    co_await save;
}

} // namespace

// ---- Checkpoint ----

std::optional<GroupKeyCheckpoint> GroupKeyCheckpoint::parse(const std::optional<QString>& text) {
    // Text that cannot be read as a checkpoint counts as none, so the task determines its key
    // afresh and does not fail over it.
    if (!text || text->isEmpty())
        return std::nullopt;
    const Json json = Json::parse(text->toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto next = json.find("new");
    if (next == json.end() || !next->is_object())
        return std::nullopt;
    const auto version = next->find("version");
    const auto envelope = next->find("envelope");
    if (version == next->end() || !version->is_number() || envelope == next->end() || !envelope->is_string())
        return std::nullopt;
    GroupKeyCheckpoint out;
    out.version = version->get<std::int64_t>();
    out.envelope = QString::fromStdString(envelope->get<std::string>());
    // A missing or null "old" is valid and means there was no older key. An "old" object with a
    // missing or mistyped field voids the whole checkpoint.
    if (const auto old = json.find("old"); old != json.end() && old->is_object()) {
        const auto oldVersion = old->find("version");
        const auto oldEnvelope = old->find("envelope");
        if (oldVersion == old->end() || !oldVersion->is_number() || oldEnvelope == old->end() ||
            !oldEnvelope->is_string())
            return std::nullopt;
        // The pair holds the envelope first and the version second, the same order write takes.
        out.old =
            std::make_pair(QString::fromStdString(oldEnvelope->get<std::string>()), oldVersion->get<std::int64_t>());
    }
    return out;
}

QString GroupKeyCheckpoint::write(const QString& vaultId, std::int64_t version, const QString& envelope,
                                  const std::optional<std::pair<QString, std::int64_t>>& old) {
    Json json = Json::object();
    json["v"] = 1;
    static const QRegularExpression integer(QRegularExpression::anchoredPattern(QStringLiteral("-?[0-9]{1,18}")));
    // An id made of up to 18 digits is written as a JSON number, which always fits 64 bits: "42"
    // becomes 42, while "a42" stays a string. parse does not read this field back.
    if (integer.match(vaultId).hasMatch())
        json["vault_id"] = vaultId.toLongLong();
    else
        json["vault_id"] = vaultId.toStdString();
    json["new"] = Json{{"version", version}, {"envelope", envelope.toStdString()}};
    if (old)
        json["old"] = Json{{"version", old->second}, {"envelope", old->first.toStdString()}};
    else
        json["old"] = nullptr;
    return QString::fromStdString(json.dump());
}

// ---- Keys ----

SymmetricKey GroupKeyRotation::_copyKey(const SymmetricKey& key) {
    // Copies the bytes so that the task can wipe its own key without emptying the one in
    // _vaultKeys. A source that was already wiped is refused, as its bytes are no longer a key.
    if (key.isWiped())
        throw CryptoError(CryptoErrorCode::keyWiped, QStringLiteral("This key was wiped when the vault locked"));
    return SymmetricKey(key.id(), key.version(), Bytes(key.bytes().begin(), key.bytes().end()));
}

// Looks at the open vault key first and then at the old-key entry in the keyring data; the version
// must match exactly. With version 5 open and an entry "4:...", asking for 4 finds the entry and
// asking for 3 finds nothing. The caller receives a key of its own and has to wipe it.
std::optional<SymmetricKey> GroupKeyRotation::_knownVaultKey(const QString& vaultId, std::int64_t version) const {
    if (const auto held = _state._vaultKeys.find(vaultId);
        held != _state._vaultKeys.end() && held->second.version() == version)
        return _copyKey(held->second);
    if (!_state.keyringData)
        return std::nullopt;
    const auto entry = _state.keyringData->oldVaultKeys.find(vaultId);
    // An entry without a readable version compares unequal to every number, so this test turns it
    // away too.
    if (entry == _state.keyringData->oldVaultKeys.end() || rotationEntryVersion(entry->second) != version)
        return std::nullopt;
    // An entry that cannot be decoded is treated like a key this device does not hold.
    try {
        Bytes bytes = fromBase64Url(entry->second.mid(entry->second.indexOf(QLatin1Char(':')) + 1));
        return SymmetricKey(vaultId.toStdString(), static_cast<int>(version), std::move(bytes));
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> GroupKeyRotation::_envelopeVersion(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    try {
        // The version is read from the envelope's header, so no key is needed and nothing is
        // decrypted.
        return parseEnvelope(text.toStdString()).header().keyVersion();
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

// Seals to the account's box key and not to the device's, so another device that holds the same
// account key can resume from the checkpoint.
QString GroupKeyRotation::_sealForSelf(const SymmetricKey& key) const {
    if (!_state.keyringData || !_state.keyringData->account)
        rotationLocked();
    const KeySet& account = *_state.keyringData->account;
    return QString::fromStdString(
        wrapVaultKeyForMember(key, account.box, account.sign, _state.keyringData->user.id.toStdString()));
}

SymmetricKey GroupKeyRotation::_openOwnKey(const QString& envelope, const QString& vaultId,
                                           std::int64_t version) const {
    if (!_state.keyringData || !_state.keyringData->account)
        rotationLocked();
    const KeySet& account = *_state.keyringData->account;
    // The reverse of _sealForSelf: recipient and expected signer are both the user's own account,
    // which is why the account's signing key is passed as the signer.
    return unwrapVaultKey(envelope.toStdString(), account.box, _state.keyringData->user.id.toStdString(),
                          vaultId.toStdString(), PublicKey(account.sign), static_cast<int>(version));
}

// ---- The task ----

QCoro::Task<QString> GroupKeyRotation::_rotateGroupKeyTask(MaintenanceTask task) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    const Organization organization = orgs._org(task.organizationId);
    const OrganizationTrust trust = orgs._managedTrust(task.organizationId);
    // A task may name the group, its vault or both; the first group that matches either one is
    // taken.
    const auto group = std::find_if(organization.groups.begin(), organization.groups.end(), [&](const Group& g) {
        return (task.groupId && g.id == *task.groupId) || (task.vaultId && g.vaultId == *task.vaultId);
    });
    if (group == organization.groups.end())
        rotationFail("group_not_found", QStringLiteral("The group is not listed."));
    const Group theGroup = *group;

    const std::optional<QString> resolved = _itemQueries._groupVault(organization, theGroup);
    // When the task names a vault, it must be the one found for the group. A differing id ends the
    // task before the server is asked for anything.
    if (!resolved || (task.vaultId && *task.vaultId != *resolved))
        rotationFail("vault_unavailable", QStringLiteral("The vault of ") + theGroup.name +
                                              QStringLiteral(" is not available on this device."));
    const QString vaultId = *resolved;

    std::shared_ptr<ZelvonApi> api = _state.api;
    auto ask = api->groupKeyGrants(theGroup.id);
    const GroupKeyGrants wanted = co_await ask;
    // The order matters: self tells whether the state still exists, and only then may
    // _requireUnlocked read it.
    if (!self)
        rotationLocked();
    _state._requireUnlocked();
    // Everything below seals, grants and re-wraps for vaultId, so a version that belongs to
    // another vault must not be used with it.
    if (wanted.vaultId != vaultId)
        rotationFail("vault_mismatch", QStringLiteral("The server named another vault."));
    const std::int64_t version = wanted.keyVersion;

    std::optional<SymmetricKey> newKey;
    std::optional<SymmetricKey> oldKey;
    // Declared after the two optionals, so it is destroyed before them and still finds the keys to
    // wipe, also when an exception leaves the task.
    const RotationKeyWipe wipe{&newKey, &oldKey};

    const std::optional<GroupKeyCheckpoint> checkpoint = GroupKeyCheckpoint::parse(task.checkpoint);
    // Only a checkpoint of the wanted version counts. One for version 4 is passed over when the
    // server asks for 5.
    const bool resumed = checkpoint && checkpoint->version == version;
    if (resumed) {
        // A resumed run has to use the very key of the interrupted one, because some grants may
        // already carry it and some items may already be wrapped under it.
        newKey = _openOwnKey(checkpoint->envelope, vaultId, version);
        if (checkpoint->old)
            oldKey = _openOwnKey(checkpoint->old->first, vaultId, checkpoint->old->second);
    } else {
        const auto held = _state._vaultKeys.find(vaultId);
        if (held == _state._vaultKeys.end())
            rotationFail("key_unavailable",
                         QStringLiteral("This device does not hold the key of ") + theGroup.name + QStringLiteral("."));
        // With version 5 held, a request for 4 is stale, a request for 5 repeats the remaining
        // work with the held key, and a request for 6 generates a new key and makes the held one
        // the old key.
        const std::int64_t current = held->second.version();
        if (version < current)
            rotationFail("stale_task",
                         QStringLiteral("The server reports an older key version than this device holds."));
        if (version == current) {
            newKey = _copyKey(held->second);
            // The device already holds the wanted key, so the previous one can only come from the
            // keyring data. If it is not there, oldKey stays empty and the checkpoint records null
            // for it.
            const auto entry = _state.keyringData->oldVaultKeys.find(vaultId);
            if (entry != _state.keyringData->oldVaultKeys.end()) {
                if (const std::optional<std::int64_t> oldVersion = rotationEntryVersion(entry->second))
                    oldKey = _knownVaultKey(vaultId, *oldVersion);
            }
        } else {
            oldKey = _copyKey(held->second);
            newKey = SymmetricKey::generate(vaultId.toStdString(), static_cast<int>(version));
        }

        std::optional<std::pair<QString, std::int64_t>> oldSealed;
        if (oldKey)
            oldSealed = std::make_pair(_sealForSelf(*oldKey), static_cast<std::int64_t>(oldKey->version()));
        const QString text = GroupKeyCheckpoint::write(vaultId, version, _sealForSelf(*newKey), oldSealed);
        // This must reach the server before the first grant. If the run stops later, the next one
        // opens this key; without the checkpoint it could generate a second, different key for the
        // same version.
        auto store = api->checkpointMaintenanceTask(task.organizationId, task.id, text);
        co_await store;
        if (!self)
            rotationLocked();
        _state._requireUnlocked();
        if (oldKey) {
            // Saved on the device before any item is re-wrapped, so a later run can still find the
            // old key through _knownVaultKey.
            _state.keyringData->oldVaultKeys[vaultId] = rotationOldKeyEntry(*oldKey);
            auto save = rotationSaveKeyring(_state.keyringRef(), *_state.keyringData);
            co_await save;
            if (!self)
                rotationLocked();
            _state._requireUnlocked();
        }
    }

    // Members the device knows as holders get the key now; the others are left for a manager to grant.
    const std::vector<QString>& lacking = wanted.pendingUserIds;
    const std::vector<QString> known = _vaultRecipients._knownRecipients(vaultId, lacking);
    std::vector<QString> left;
    // With a, b and c lacking the key and only a and c known, b is left over and listed under this
    // task's id. A later run of the task replaces the list.
    for (const QString& userId : lacking) {
        if (std::find(known.begin(), known.end(), userId) == known.end())
            left.push_back(userId);
    }
    awaitingGrant[task.id] = left;

    std::vector<MemberKey> grants = _vaultRecipients._sealFor(*newKey, known, &trust);
    // Relies on _sealFor returning at most one grant for each known member, since the subtraction
    // is unsigned. Three known members and two grants leave one not certified.
    const std::size_t notCertified = known.size() - grants.size();

    std::optional<QString> recoveryCopy;
    // Anything but true in recoveryCovered means that a copy is still needed. A missing recovery
    // key ends the task here, before any grant has gone out.
    if (wanted.recoveryRequired && wanted.recoveryCovered != true) {
        recoveryCopy = _groupVaultKeys._recoveryWrap(*newKey, &trust);
        if (!recoveryCopy)
            rotationFail(
                "recovery_key_missing",
                QStringLiteral("A recovery copy is required but the signed member list names no recovery key yet."));
    }

    // The last batch may be shorter: if the batch size were 50, 120 grants would go out as 50, 50
    // and 20. The recovery copy travels with the first batch only.
    for (std::size_t start = 0; start < grants.size(); start += kGroupKeyGrantBatch) {
        const std::size_t end = std::min(grants.size(), start + kGroupKeyGrantBatch);
        std::vector<MemberKey> batch(grants.begin() + static_cast<std::ptrdiff_t>(start),
                                     grants.begin() + static_cast<std::ptrdiff_t>(end));
        auto put =
            api->putVaultKeys(vaultId, version, std::move(batch), start == 0 ? recoveryCopy : std::optional<QString>());
        co_await put;
        // A vault that closes between batches ends the run. Grants already sent stay on the
        // server, and the checkpoint lets the next run continue with the same key.
        if (!self || rotationClosed(_state))
            rotationLocked();
    }
    // Without grants the loop above sends nothing, so the recovery copy needs a request of its
    // own.
    if (grants.empty() && recoveryCopy) {
        auto put = api->putGroupRecoveryCopy(theGroup.id, version, *recoveryCopy);
        co_await put;
        if (!self)
            rotationLocked();
        _state._requireUnlocked();
    }

    // The items still under an older key, grouped by that version in the order met.
    auto fetch = api->vaultRotationMaterial(vaultId);
    const std::vector<RotationItem> material = co_await fetch;
    if (!self)
        rotationLocked();
    _state._requireUnlocked();
    std::size_t unreadable = 0;
    std::vector<std::pair<std::int64_t, std::vector<RotationItem>>> byVersion;
    for (const RotationItem& item : material) {
        // The wrapped item key tells the version; the metadata envelope is asked only when that
        // one is empty or unreadable. An item where neither can be read is counted and left as it
        // is.
        std::optional<std::int64_t> itemVersion = _envelopeVersion(item.wrappedItemKey);
        if (!itemVersion)
            itemVersion = _envelopeVersion(item.encryptedMetadata);
        if (!itemVersion) {
            ++unreadable;
            continue;
        }
        // Items that an earlier, interrupted run has already moved are passed over here, so
        // repeating the task does not wrap them again.
        if (*itemVersion >= version)
            continue;
        auto slot = std::find_if(byVersion.begin(), byVersion.end(),
                                 [&](const auto& entry) { return entry.first == *itemVersion; });
        if (slot == byVersion.end()) {
            byVersion.emplace_back(*itemVersion, std::vector<RotationItem>{});
            // Adding an element may move the vector's storage, which would leave the earlier
            // iterator invalid, so it is taken anew.
            slot = byVersion.end() - 1;
        }
        slot->second.push_back(item);
    }

    std::vector<RotationItem> rewrapped;
    for (const auto& [itemVersion, items] : byVersion) {
        const bool fromTask = oldKey && oldKey->version() == itemVersion;
        // For the task's own old key, known stays empty: that key belongs to RotationKeyWipe and
        // must not be wiped inside this loop, where a later step could still need it.
        std::optional<SymmetricKey> known = fromTask ? std::nullopt : _knownVaultKey(vaultId, itemVersion);
        // A version whose key is not held does not stop the others. With two items under version 5
        // and one under a missing version 3, the two are moved and one counts as unreadable.
        if (!fromTask && !known) {
            unreadable += items.size();
            continue;
        }
        try {
            const std::vector<RotationItem> moved =
                GroupVaultKeys::_rewrapAll(items, fromTask ? *oldKey : *known, *newKey);
            // _rewrapAll may return fewer items than it was given; the difference is counted as
            // unreadable.
            unreadable += items.size() - moved.size();
            rewrapped.insert(rewrapped.end(), moved.begin(), moved.end());
        } catch (...) {
            // RotationKeyWipe does not cover this key, so it is wiped here before the exception
            // goes on.
            if (known)
                known->wipeKey();
            throw;
        }
        if (known)
            known->wipeKey();
    }
    // Counted now, because the vector is moved into the request below and the closing report still
    // needs the number.
    const std::size_t rewrappedCount = rewrapped.size();
    if (!rewrapped.empty()) {
        auto send = api->rotateVault(vaultId, std::move(rewrapped), version, {});
        co_await send;
        if (!self)
            rotationLocked();
        _state._requireUnlocked();
    }

    // The device moves to the new key only now that the server holds the re-wrapped items.
    if (const auto held = _state._vaultKeys.find(vaultId); held != _state._vaultKeys.end())
        held->second.wipeKey();
    // The map gets its own copy, since newKey is wiped when the task ends.
    _state._vaultKeys.insert_or_assign(vaultId, _copyKey(*newKey));
    _state.keyringData->vaultVersions[vaultId] = version;
    // While items remain unreadable the old-key entry is kept, so a later run can still use it.
    if (unreadable == 0)
        _state.keyringData->oldVaultKeys.erase(vaultId);
    auto save = rotationSaveKeyring(_state.keyringRef(), *_state.keyringData);
    co_await save;
    if (!self)
        rotationLocked();

    _groupVaultKeys._dropVaultLeases(vaultId);

    // Raised only after the new key is saved on the device. The task counts as failed, but the
    // items already moved stay moved, and a repeat has only the rest to deal with.
    if (unreadable > 0)
        rotationFail("old_key_unavailable", countedWords(static_cast<long long>(unreadable), u"item") +
                                                (unreadable == 1 ? QStringLiteral(" is") : QStringLiteral(" are")) +
                                                QStringLiteral(" under a key version this device does not hold."));

    // The report starts with the key version, such as "key v6", and names grants and re-wrapped
    // items even when there are none. The resumed, uncertified and left-over parts appear only
    // when they apply.
    QStringList parts{QStringLiteral("key v") + QString::number(version)};
    if (resumed)
        parts << QStringLiteral("resumed from checkpoint");
    parts << countedWords(static_cast<long long>(grants.size()), u"grant");
    if (notCertified > 0)
        parts << QString::number(notCertified) + QStringLiteral(" not certified yet");
    if (!left.empty())
        parts << QString::number(left.size()) + QStringLiteral(" left for you to grant");
    parts << countedWords(static_cast<long long>(rewrappedCount), u"item") + QStringLiteral(" re-wrapped");
    co_return parts.join(QStringLiteral(", "));
}

} // namespace zelvon
