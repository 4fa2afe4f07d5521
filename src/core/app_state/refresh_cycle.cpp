#include "core/app_state/refresh_cycle.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <QLoggingCategory>
#include <QPointer>
#include <QThreadPool>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/huge_pages.h"
#include "base/optional_box.h"
#include "base/worker_outcome.h"
#include "core/api/api_exception.h"
#include "core/app_state/access_requests.h"
#include "core/app_state/alerts.h"
#include "core/app_state/approval_conversion.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/organization_recovery.h"
#include "core/app_state/organizations.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/trash.h"
#include "core/app_state/vault_recipients.h"
#include "core/records/json_read.h"
#include "crypto/key_wrap.h"

namespace zelvon {

Q_LOGGING_CATEGORY(refreshLog, "zelvon.state.refresh")

namespace {

// Key maintenance after a refresh runs without anyone waiting; what escapes it is only logged.
QCoro::Task<> refreshMaintainKeys(KeyMaintenance* maintenance) {
    try {
        auto maintain = maintenance->_maintainKeys();
        co_await maintain;
    } catch (const std::exception& failure) {
        qCDebug(refreshLog, "Key maintenance after a refresh failed: %s", failure.what());
    }
}

// The approval-rule conversion after a refresh runs without anyone waiting, beside key maintenance.
QCoro::Task<> refreshMaintainApprovalRules(ApprovalConversion* conversion) {
    try {
        auto maintain = conversion->_maintainApprovalRules();
        co_await maintain;
    } catch (const std::exception& failure) {
        qCDebug(refreshLog, "The approval-rule conversion after a refresh failed: %s", failure.what());
    }
}

using RefreshKeyMap = std::map<QString, SymmetricKey>;
using RefreshIndex = std::map<QString, EncryptedItem>;

// Items without an update time sort as the year 0.
const TimePoint kRefreshUndated = std::chrono::sys_days{std::chrono::year{0} / 1 / 1};

// Runs a task nobody waits for; its failure goes to the debug output.
QCoro::Task<> refreshRunDetached(QCoro::Task<> task, const char* what) {
    try {
        co_await task;
    } catch (const std::exception& failure) {
        qCWarning(refreshLog, "%s failed: %s", what, failure.what());
    }
}

QCoro::Task<> refreshSaveKeyring(std::shared_ptr<Keyring> keyring, KeyringData data) {
    auto save = keyring->save(std::move(data));
    co_await save;
}

// The text of a QString as UTF-8 in a buffer that is reused from one item to the next. Envelopes and ids are
// ASCII, which is narrowed directly, 16 units at a time where the processor has vectors; any other text is
// converted.
void refreshTextInto(const QString& text, std::string& out) {
    const auto n = static_cast<std::size_t>(text.size());
    out.resize(n);
    // Plain pointers, so the loop is not taken for one that might change the string's own members.
    const char16_t* __restrict source = reinterpret_cast<const char16_t*>(text.constData());
    char* __restrict target = out.data();
    std::size_t i = 0;
    unsigned high = 0;
#if defined(__SSE2__)
    // The pack saturates a unit above 0xFF to 0xFF; the units themselves are what the check below reads.
    __m128i units = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 8));
        units = _mm_or_si128(units, _mm_or_si128(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(a, b));
    }
    const __m128i aboveAscii = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(aboveAscii, _mm_setzero_si128())) != 0xFFFF)
        high = 0x80;
#endif
    for (; i < n; ++i) {
        high |= source[i];
        target[i] = static_cast<char>(source[i]);
    }
    if (high >= 0x80)
        out = text.toStdString();
}

// Asks for the whole of a text to be brought into the cache ahead of its reading.
void refreshFetchWhole(const QString& text) {
    const char* const data = reinterpret_cast<const char*>(text.constData());
    const std::size_t bytes = static_cast<std::size_t>(text.size()) * sizeof(QChar);
    for (std::size_t at = 0; at < bytes; at += 64)
        __builtin_prefetch(data + at);
}

// Where an opened metadata text lies in its batch's buffer.
struct RefreshTextSpan {
    std::size_t begin = 0;
    std::size_t size = 0;
    bool opened = false;
};

// A listed item that is not the one a previous refresh built.
constexpr std::size_t kRefreshNotKept = std::numeric_limits<std::size_t>::max();

// Opens the metadata of the listed items at [begin, end), in list order, one text after another into `texts`, and
// records in `spans` where each one lies. An item without a key for its vault, or whose metadata does not open,
// is left out, and so is one kept from the previous refresh (its span is marked beforehand). The items are taken in
// list order because that is how their envelopes lie in memory. The buffer is sized up front for the envelopes' length,
// which is more than what they seal, so each text is opened where it stays and the buffer never grows (were it to, the
// old one is wiped).
void refreshOpenRange(const std::vector<EncryptedItem>& listed, std::size_t begin, std::size_t end,
                      const RefreshKeyMap& keys, const std::vector<std::size_t>& kept, Bytes& texts,
                      std::vector<RefreshTextSpan>& spans) {
    std::size_t room = 0;
    for (std::size_t position = begin; position < end; ++position) {
        if (kept[position] == kRefreshNotKept)
            room += static_cast<std::size_t>(listed[position].encryptedMetadata.size());
    }
    texts.reserve(room);
    std::string envelope;
    std::string itemId;
    // Items of one vault usually follow each other, so the last vault's key is kept at hand.
    const QString* lastVaultId = nullptr;
    auto key = keys.end();
    for (std::size_t position = begin; position < end; ++position) {
        if (kept[position] != kRefreshNotKept)
            continue;
        // Each envelope is a block of its own somewhere in memory, which the processor cannot guess: the next
        // one is fetched while this one is opened.
        if (position + 1 < end)
            refreshFetchWhole(listed[position + 1].encryptedMetadata);
        const EncryptedItem& item = listed[position];
        if (lastVaultId == nullptr || *lastVaultId != item.vaultId) {
            key = keys.find(item.vaultId);
            lastVaultId = &item.vaultId;
        }
        if (key == keys.end())
            continue;
        try {
            refreshTextInto(item.encryptedMetadata, envelope);
            refreshTextInto(item.id, itemId);
            const std::size_t at = texts.size();
            openItemMetadataAppend(envelope, key->second, itemId, texts);
            spans[position] = {at, texts.size() - at, true};
        } catch (const CryptoError&) {
        }
    }
}

// How a listed item made its item: not at all, read from the usual small metadata text (so its listed record and
// four texts make it again), or otherwise (kept from the previous refresh, or read from the whole document).
constexpr char kRefreshNotBuilt = 0;
constexpr char kRefreshBuiltPlain = 1;
constexpr char kRefreshBuiltWhole = 2;

// Fills `made`, a slot default but for its texts, from an opened metadata text; kRefreshNotBuilt when the text does
// not read as an item.
char refreshFillItem(const EncryptedItem& item, std::string_view json, VaultItem& made) {
    if (VaultItem::readPlainMetadataText(item, json, made))
        return kRefreshBuiltPlain;
    try {
        Bytes text(json.begin(), json.end());
        WipeOnExit wipeText{&text};
        const Json metadata = readItemMetadata(text);
        made = VaultItem::fromMetadata(item, metadata);
        return kRefreshBuiltWhole;
    } catch (const CryptoError&) {
    } catch (const RecordTypeError&) {
    }
    return kRefreshNotBuilt;
}

// The fields of a listed record that an item is built from, of the record or of the entry that keeps them for the
// built item (the two name them alike): the one list that both compares an entry with a listed record and copies a
// record into an entry. A field the entry or the record lacks fails to compile here; a field the listing adds counts
// only once it is named here.
template <typename Record> auto refreshBuiltFields(Record& record) {
    return std::tie(record.id, record.vaultId, record.encryptedMetadata, record.updatedAt, record.itemKeyVersion,
                    record.type, record.canUpdate, record.canView, record.onRequest, record.approvalExempt,
                    record.approvalByRule, record.totp);
}

} // namespace

// An item a refresh built, with what of the listed record it was built from the item depends on: its id, vault,
// metadata envelope and the other fields the listing gives the item (everything the listing says but the targets,
// which the item does not read). An item read from the usual small metadata text is kept as the four texts read,
// which with the record make it again; only any other item is kept whole. So a vault opened afresh keeps a few
// shared texts per item rather than a copy of every item or of its listed record.
struct RefreshBuiltItem {
    QString id;
    QString vaultId;
    QString encryptedMetadata;
    std::optional<TimePoint> updatedAt;
    std::int64_t itemKeyVersion = 1;
    OptionalBox<TotpInfo> totp;
    VaultItemType type = VaultItemType::login;
    bool canUpdate = true;
    bool canView = true;
    bool onRequest = false;
    bool approvalExempt = false;
    bool approvalByRule = false;
    QString name;
    QString username;
    QString url;
    QString publicKey;
    std::unique_ptr<const VaultItem> whole;

    // Whether `listed` would build this item again: it says the same of every field the item was built from.
    bool builtFrom(const EncryptedItem& listed) const {
        return refreshBuiltFields(*this) == refreshBuiltFields(listed);
    }

    // Keeps the item just built from `listed`, into an empty entry.
    void take(const EncryptedItem& listed, const VaultItem& item, bool plain) {
        refreshBuiltFields(*this) = refreshBuiltFields(listed);
        if (plain) {
            name = item.name;
            username = item.username;
            url = item.url;
            publicKey = item.publicKey;
        } else {
            whole = std::make_unique<const VaultItem>(item);
        }
    }

    // Makes the item again from `listed`, a record it was built from, into `into`, an item that is default but for
    // the texts this sets.
    void makeInto(const EncryptedItem& listed, VaultItem& into) const {
        if (whole)
            into = *whole;
        else
            VaultItem::fromPlainTexts(listed, name, username, url, publicKey, into);
    }
};

// The items a refresh built, one per id in the order of the ids, and the state's vault keys when it opened them.
// An item depends on its listed record and its vault's key alone, so an item listed again with the same record,
// in a vault whose key the state still holds (the same key, not one opened again), is the item built before.
// Items hold no secrets: they are built from the metadata.
struct RefreshBuiltItems {
    std::vector<RefreshBuiltItem> items;
    std::map<QString, SymmetricKey> keys;
};

namespace {

// Whether the state holds, unwiped, the very key of the vault that `built` was opened under.
bool refreshSameKey(const RefreshBuiltItems& built, const std::map<QString, SymmetricKey>& held,
                    const QString& vaultId) {
    const auto now = held.find(vaultId);
    const auto then = built.keys.find(vaultId);
    return now != held.end() && then != built.keys.end() && !now->second.isWiped() &&
           &now->second.secret() == &then->second.secret();
}

// For each listed item, the position in `built` of the same item built before, or kRefreshNotKept. Walked along
// both in id order; of items listed with the same id only the first listed is taken.
std::vector<std::size_t> refreshKeptPositions(const std::vector<EncryptedItem>& listed,
                                              const std::vector<std::size_t>& byIds, const std::vector<char>& repeats,
                                              const RefreshBuiltItems* built,
                                              const std::map<QString, SymmetricKey>& held) {
    std::vector<std::size_t> kept(listed.size(), kRefreshNotKept);
    if (built == nullptr)
        return kept;
    auto next = built->items.begin();
    const QString* lastVaultId = nullptr;
    bool sameKey = false;
    for (std::size_t k = 0; k < byIds.size() && next != built->items.end(); ++k) {
        const std::size_t position = byIds[k];
        const EncryptedItem& item = listed[position];
        if (repeats[k])
            continue;
        while (next != built->items.end() && next->id != item.id && next->id < item.id)
            ++next;
        if (next == built->items.end() || !next->builtFrom(item))
            continue;
        if (lastVaultId == nullptr || *lastVaultId != item.vaultId) {
            sameKey = refreshSameKey(*built, held, item.vaultId);
            lastVaultId = &item.vaultId;
        }
        if (sameKey)
            kept[position] = static_cast<std::size_t>(next - built->items.begin());
    }
    return kept;
}

// Builds the items of order[begin, end) from their opened texts, in that order, into the slots of `items` from
// `first` on: each opened text, and each item kept from `previous`, has the next slot. A text
// that does not read as an item marks its slot in `failed`; `built` marks the listed items that made one. The
// slots exist beforehand, so the items are made where they stay. Each item made from its text is also kept for the
// next refresh at once, while its texts are at hand, in its entry of `fresh` (see refreshFreshEntries).
void refreshBuildRange(const std::vector<EncryptedItem>& listed, const std::vector<Bytes>& texts,
                       const std::vector<RefreshTextSpan>& spans, const std::vector<std::size_t>& order,
                       const std::vector<std::size_t>& kept, const RefreshBuiltItems* previous,
                       const std::vector<std::size_t>& freshEntries, std::vector<RefreshBuiltItem>& fresh,
                       std::size_t begin, std::size_t end, std::size_t first, std::vector<VaultItem>& items,
                       std::vector<char>& built, std::vector<char>& failed) {
    // The order jumps about the listing, the texts and the items built before, so what an item a few steps ahead
    // reads is fetched early: its listed record (and the item built before, if any) first, then (once that is at
    // hand) its text, its entry for the next refresh and the headers of its id and envelope, or the headers of the
    // texts whose counts the copies raise.
    constexpr std::size_t kNear = 4;
    constexpr std::size_t kFar = 8;
    const auto fetchText = [](const QString& text) {
        if (QArrayData* header = const_cast<QString&>(text).data_ptr().d_ptr())
            __builtin_prefetch(header, 1);
    };
    std::size_t slot = first;
    for (std::size_t k = begin; k < end; ++k) {
        if (k + kFar < end) {
            const std::size_t far = order[k + kFar];
            if (kept[far] != kRefreshNotKept)
                __builtin_prefetch(&previous->items[kept[far]]);
            __builtin_prefetch(&listed[far]);
        }
        if (k + kNear < end) {
            const std::size_t ahead = order[k + kNear];
            if (kept[ahead] != kRefreshNotKept) {
                const RefreshBuiltItem& before = previous->items[kept[ahead]];
                fetchText(listed[ahead].id);
                fetchText(listed[ahead].vaultId);
                fetchText(before.name);
                fetchText(before.username);
                fetchText(before.url);
            } else {
                const RefreshTextSpan& aheadSpan = spans[ahead];
                if (aheadSpan.opened) {
                    __builtin_prefetch(texts[ahead / RefreshCycle::kDecryptBatchSize].data() + aheadSpan.begin);
                    __builtin_prefetch(&fresh[freshEntries[ahead]], 1);
                }
                fetchText(listed[ahead].id);
                fetchText(listed[ahead].encryptedMetadata);
            }
        }
        const std::size_t position = order[k];
        const RefreshTextSpan& span = spans[position];
        if (!span.opened)
            continue;
        if (kept[position] != kRefreshNotKept) {
            previous->items[kept[position]].makeInto(listed[position], items[slot]);
            built[position] = kRefreshBuiltWhole;
            ++slot;
            continue;
        }
        const Bytes& batch = texts[position / RefreshCycle::kDecryptBatchSize];
        const std::string_view json(reinterpret_cast<const char*>(batch.data()) + span.begin, span.size);
        built[position] = refreshFillItem(listed[position], json, items[slot]);
        if (built[position] == kRefreshNotBuilt)
            failed[slot] = 1;
        else
            fresh[freshEntries[position]].take(listed[position], items[slot], built[position] == kRefreshBuiltPlain);
        ++slot;
    }
}

// Removes the items whose slot is marked in `failed`, keeping the order of the rest.
void refreshDropFailed(std::vector<VaultItem>& items, const std::vector<char>& failed) {
    std::size_t kept = 0;
    for (std::size_t slot = 0; slot < items.size(); ++slot) {
        if (failed[slot])
            continue;
        if (kept != slot)
            items[kept] = std::move(items[slot]);
        ++kept;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

// The positions of the listed items, newest first: items without an update time last, list order kept among
// equals. The times are read once into a compact list, so the sort does not reach into the records.
std::vector<std::size_t> refreshNewestFirst(const std::vector<EncryptedItem>& listed) {
    std::vector<std::pair<std::int64_t, std::size_t>> keyed(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
        keyed[i] = {listed[i].updatedAt.value_or(kRefreshUndated).time_since_epoch().count(), i};
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    std::vector<std::size_t> order(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i)
        order[i] = keyed[i].second;
    return order;
}

// An id to sort by: its first eight UTF-16 code units packed into two numbers that order as they do (missing units
// count as zero), so most comparisons are of numbers; equal numbers fall back to the whole ids.
struct RefreshIdKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::u16string_view id;
    std::size_t position = 0;

    bool operator<(const RefreshIdKey& other) const {
        if (high != other.high)
            return high < other.high;
        if (low != other.low)
            return low < other.low;
        if (const int order = id.compare(other.id); order != 0)
            return order < 0;
        return position < other.position;
    }
};

// The positions of the listed items in the order of their ids (list order among equal ids), the order of the
// index and of the seen markers, so both are walked along rather than searched. The ids are compared as the
// UTF-16 code units they are, which orders them as QString does. `repeats` marks each place in that order whose id
// is the one before it, so the walks that take the first of equal ids compare no texts.
std::vector<std::size_t> refreshByIds(const std::vector<EncryptedItem>& listed, std::vector<char>& repeats) {
    std::vector<RefreshIdKey> keyed(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const QString& id = listed[i].id;
        RefreshIdKey& key = keyed[i];
        key.id =
            std::u16string_view(reinterpret_cast<const char16_t*>(id.constData()), static_cast<std::size_t>(id.size()));
        for (std::size_t unit = 0; unit < 8; ++unit) {
            std::uint64_t& half = unit < 4 ? key.high : key.low;
            half = (half << 16) | (unit < key.id.size() ? key.id[unit] : 0u);
        }
        key.position = i;
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::size_t> order(keyed.size());
    repeats.assign(keyed.size(), 0);
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        order[i] = keyed[i].position;
        if (i > 0 && keyed[i].high == keyed[i - 1].high && keyed[i].low == keyed[i - 1].low &&
            keyed[i].id == keyed[i - 1].id)
            repeats[i] = 1;
    }
    return order;
}

// Brings the index to the listed records at byIds (nothing reads the listing any more), walking both in id order:
// an id listed again has its entry's record replaced, a new id is placed where it goes, and the entries of ids no
// longer listed are taken out into `gone`. Of equal ids the first listed is the one kept. An index already holding
// the listed ids keeps all its entries, so nothing is allocated or freed.
void refreshUpdateIndex(std::vector<EncryptedItem>& listed, const std::vector<std::size_t>& byIds,
                        const std::vector<char>& repeats, RefreshIndex& index,
                        std::vector<RefreshIndex::node_type>& gone) {
    auto at = index.begin();
    for (std::size_t k = 0; k < byIds.size(); ++k) {
        if (repeats[k])
            continue;
        EncryptedItem& item = listed[byIds[k]];
        int order = 1;
        while (at != index.end() && (order = at->first.compare(item.id)) < 0)
            gone.push_back(index.extract(at++));
        if (at != index.end() && order == 0) {
            at->second = std::move(item);
            ++at;
        } else {
            QString id = item.id;
            index.emplace_hint(at, std::move(id), std::move(item));
        }
    }
    while (at != index.end())
        gone.push_back(index.extract(at++));
}

// The entry in the fresh store of each listed item that is not kept from the previous refresh, numbered in id
// order, so that the store is in the order the next one needs; kRefreshNotKept for a kept item. `count` is the
// number of entries.
std::vector<std::size_t> refreshFreshEntries(const std::vector<std::size_t>& byIds,
                                             const std::vector<std::size_t>& kept, std::size_t& count) {
    std::vector<std::size_t> entries(kept.size(), kRefreshNotKept);
    count = 0;
    for (const std::size_t position : byIds) {
        if (kept[position] == kRefreshNotKept)
            entries[position] = count++;
    }
    return entries;
}

// What the next refresh may take again: every item built, the first listed of each id, in id order. When that is
// every item of the previous refresh's and no other, the previous store is answered as it is (with the keys held
// now); else `next` is filled, the kept items moved over from `previous`, which the caller alone holds by then, and
// the others from `fresh`, where the builders kept them. When every entry of `fresh` is taken, in its order, it
// becomes the store as it is.
std::shared_ptr<RefreshBuiltItems>
refreshNextBuilt(const std::shared_ptr<RefreshBuiltItems>& previous, const std::shared_ptr<RefreshBuiltItems>& next,
                 const std::vector<std::size_t>& byIds, const std::vector<char>& repeats,
                 const std::vector<char>& built, const std::vector<std::size_t>& kept,
                 const std::vector<std::size_t>& freshEntries, std::vector<RefreshBuiltItem>& fresh) {
    bool unchanged = previous != nullptr;
    bool wholeFresh = true;
    std::size_t expected = 0;
    std::size_t expectedFresh = 0;
    bool takenOfId = false;
    for (std::size_t k = 0; k < byIds.size() && (unchanged || wholeFresh); ++k) {
        const std::size_t position = byIds[k];
        if (!repeats[k])
            takenOfId = false;
        if (!built[position] || takenOfId)
            continue;
        takenOfId = true;
        unchanged = unchanged && kept[position] == expected++;
        wholeFresh = wholeFresh && freshEntries[position] == expectedFresh++;
    }
    if (unchanged && expected == previous->items.size()) {
        previous->keys = std::move(next->keys);
        return previous;
    }
    if (wholeFresh && expectedFresh == fresh.size()) {
        next->items = std::move(fresh);
        return next;
    }
    next->items.reserve(byIds.size());
    takenOfId = false;
    for (std::size_t k = 0; k < byIds.size(); ++k) {
        const std::size_t position = byIds[k];
        if (!repeats[k])
            takenOfId = false;
        if (!built[position] || takenOfId)
            continue;
        takenOfId = true;
        if (kept[position] != kRefreshNotKept)
            next->items.push_back(std::move(previous->items[kept[position]]));
        else
            next->items.push_back(std::move(fresh[freshEntries[position]]));
    }
    return next;
}

// Waits for every one of the workers, then raises the first failure among them, if any.
QCoro::Task<> refreshWaitForAll(std::vector<QFuture<WorkerOutcome<bool>>> workers) {
    std::exception_ptr failure;
    for (QFuture<WorkerOutcome<bool>>& worker : workers) {
        WorkerOutcome<bool> outcome = co_await worker;
        if (outcome.error && !failure)
            failure = outcome.error;
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Independent copies of the held vault keys for the workers, so a lock that wipes the state's keys never
// changes bytes a worker is reading. The copies are wiped when the workers are done.
std::shared_ptr<RefreshKeyMap> refreshKeyCopies(const std::map<QString, SymmetricKey>& held) {
    auto copies = std::make_shared<RefreshKeyMap>();
    for (const auto& [vaultId, key] : held) {
        if (key.isWiped())
            continue;
        const auto bytes = key.bytes();
        copies->emplace(vaultId, SymmetricKey(key.id(), key.version(), Bytes(bytes.begin(), bytes.end())));
    }
    return copies;
}

// Large lists that a refresh replaced are freed on a worker, so the window does not wait for it. They hold
// item records without secrets. The item list's array goes to `spare`.
void refreshDropOnWorker(std::vector<VaultItem> previous, std::vector<RefreshIndex::node_type> goneEncrypted,
                         std::shared_ptr<std::vector<EncryptedItem>> listed,
                         std::shared_ptr<RefreshBuiltItems> previousBuilt, RefreshSpare& spare) {
    using Garbage = std::tuple<std::vector<RefreshIndex::node_type>, std::shared_ptr<std::vector<EncryptedItem>>,
                               std::shared_ptr<RefreshBuiltItems>>;
    spare.dropOnWorker(std::move(previous), std::make_shared<Garbage>(std::move(goneEncrypted), std::move(listed),
                                                                      std::move(previousBuilt)));
}

// Makes `items` `count` slots long. Grown afresh, an array of thousands of slots is megabytes of memory new to the
// process, every page of which the slots are about to touch: it is asked for in huge pages (see adviseHugePages).
template <typename T> void refreshSlots(std::vector<T>& items, std::size_t count) {
    if (items.capacity() < count) {
        items.reserve(count);
        adviseHugePages(items.data(), items.capacity() * sizeof(T));
    }
    items.resize(count);
}

struct RefreshKeyWipe {
    std::shared_ptr<RefreshKeyMap> keys;
    ~RefreshKeyWipe() {
        for (auto& [vaultId, key] : *keys)
            key.wipeKey();
    }
};

} // namespace

RefreshCycle::RefreshCycle(AppState& state, MemberRemovalActions& memberRemovalActions, KeyMaintenance& keyMaintenance,
                           AccessRequests& accessRequests, ApprovalConversion& approvalConversion,
                           OrganizationRecovery& organizationRecovery, Organizations& organizations,
                           GroupVaultKeys& groupVaultKeys, ApprovalPolicy& approvalPolicy, Trash& trash,
                           VaultRecipients& vaultRecipients, Alerts& alerts, SeenMarkers& seenMarkers)
    : _state(state)
    , _memberRemovalActions(memberRemovalActions)
    , _keyMaintenance(keyMaintenance)
    , _accessRequests(accessRequests)
    , _approvalConversion(approvalConversion)
    , _organizations(organizations)
    , _groupVaultKeys(groupVaultKeys)
    , _approvalPolicy(approvalPolicy)
    , _trash(trash)
    , _vaultRecipients(vaultRecipients)
    , _alerts(alerts)
    , _seenMarkers(seenMarkers) {
    // The parts beneath that change what the vault shows on the server have it refreshed, and wait for that.
    const auto answer = [this](bool full, FollowUps& followUps) { followUps.add(refresh(full)); };
    connect(&trash, &Trash::changedOnServer, this, answer);
    connect(&groupVaultKeys, &GroupVaultKeys::changedOnServer, this, answer);
    connect(&organizations, &Organizations::changedOnServer, this, answer);
    connect(&organizationRecovery, &OrganizationRecovery::changedOnServer, this, answer);
    connect(&approvalConversion, &ApprovalConversion::changedOnServer, this, answer);
    connect(&memberRemovalActions, &MemberRemovalActions::changedOnServer, this, answer);
}

RefreshCycle::~RefreshCycle() = default;

bool RefreshCycle::_closed() const {
    return _state.stage != AppStage::ready || !_state.keyringData || !_state.keyringData->account;
}

// ---- The refresh ----

QCoro::Task<> RefreshCycle::refresh(bool full) {
    if (_closed())
        co_return;
    QPointer<AppState> self(&_state);
    _state.syncing = true;
    _state.syncError.reset();
    _state.notify();

    std::optional<ApiException> refusal;
    std::exception_ptr failure;
    try {
        auto steps = _refreshSteps(full);
        co_await steps;
    } catch (const ApiException& refused) {
        refusal = refused;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    if (refusal) {
        if (isEndOfAccessCode(refusal->code())) {
            FollowUps followUps;
            Q_EMIT accessEnded(QString::fromStdString(*refusal->code()), followUps);
            refreshRunDetached(followUps.finish(), "Ending this device's access");
        } else {
            if (refusal->isUnauthorized())
                _state.sessionExpired = true;
            _state.syncError = refusal->message();
        }
    }
    if (!self) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    _state.syncing = _state._seedingDemo;
    if (!_state._seedingDemo && _state.stage == AppStage::ready)
        _state.hasSynced = true;
    _state.notify();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> RefreshCycle::_refreshSteps(bool full) {
    QPointer<AppState> self(&_state);
    // A write that answers while the lists are out leaves them older than the state: they are not applied but
    // asked for again, a few times at most, so that the refresh neither shows nor puts back what the write changed.
    for (int attempt = 1;; ++attempt) {
        auto pass = _listAndApply(full, attempt == kListingAttempts);
        const ListingPass outcome = co_await pass;
        if (!self || outcome == ListingPass::stopped)
            co_return;
        if (outcome == ListingPass::applied)
            break;
    }
    _state.sessionExpired = false;
    if (_closed())
        co_return;

    refreshMaintainKeys(&_keyMaintenance);
    refreshMaintainApprovalRules(&_approvalConversion);
}

QCoro::Task<RefreshCycle::ListingPass> RefreshCycle::_listAndApply(bool full, bool last) {
    QPointer<AppState> self(&_state);
    std::optional<std::uint64_t> unlessWrittenSince;
    if (!last)
        unlessWrittenSince = _state._localWrites;
    std::shared_ptr<ZelvonApi> api = _state.api;
    api->setRevocationsAfter(_state.keyringData->revocationCounter.value_or(0));

    // The four lists are asked for together; every call is waited for before a failure is raised.
    auto vaultsCall = api->vaults();
    auto itemsCall = api->items();
    auto organizationsCall = api->organizations(full);
    auto devicesCall = api->devices();
    // The access requests are asked for with the lists when the state already wants them; otherwise the poll
    // below asks once the items show whether it should.
    std::optional<QCoro::Task<std::optional<std::vector<AccessRequest>>>> requestsCall;
    if (_accessRequests._wantsRequests())
        requestsCall.emplace(AccessRequests::_listRequests(api));
    std::exception_ptr listingFailure;
    std::vector<Vault> vaults;
    std::vector<EncryptedItem> listed;
    std::vector<Organization> organizations;
    std::vector<Device> devices;
    try {
        vaults = co_await vaultsCall;
    } catch (...) {
        listingFailure = std::current_exception();
    }
    try {
        listed = co_await itemsCall;
    } catch (...) {
        if (!listingFailure)
            listingFailure = std::current_exception();
    }
    try {
        organizations = co_await organizationsCall;
    } catch (...) {
        if (!listingFailure)
            listingFailure = std::current_exception();
    }
    try {
        devices = co_await devicesCall;
    } catch (...) {
        if (!listingFailure)
            listingFailure = std::current_exception();
    }
    if (listingFailure)
        std::rethrow_exception(listingFailure);
    if (!self || _state.stage != AppStage::ready)
        co_return ListingPass::stopped;
    if (unlessWrittenSince && _state._localWrites != *unlessWrittenSince)
        co_return ListingPass::olderThanAWrite;

    _state.vaults = std::move(vaults);
    _state.organizations = std::move(organizations);
    _state.devices = std::move(devices);
    _state.device.reset();
    for (const Device& listedDevice : _state.devices) {
        if (_state.deviceId && listedDevice.id == *_state.deviceId) {
            _state.device = listedDevice;
            break;
        }
    }
    if (_closed())
        co_return ListingPass::stopped;

    {
        auto apply = _memberRemovalActions._applyRevocations();
        const bool ended = co_await apply;
        if (!self || ended || _closed())
            co_return ListingPass::stopped;
    }

    auto trust = _organizations._openTrust();
    co_await trust;
    if (!self || _closed())
        co_return ListingPass::stopped;

    auto keys = _openVaultKeys();
    co_await keys;
    if (!self || _closed())
        co_return ListingPass::stopped;

    {
        auto seed = _vaultRecipients._seedRecipients();
        co_await seed;
        if (!self || _closed())
            co_return ListingPass::stopped;
    }

    auto decrypt = _decryptItems(std::move(listed), unlessWrittenSince);
    const bool itemsApplied = co_await decrypt;
    if (!self || _closed())
        co_return ListingPass::stopped;
    if (!itemsApplied)
        co_return ListingPass::olderThanAWrite;

    _approvalPolicy._settleApprovalFlags();

    if (requestsCall) {
        auto poll = _accessRequests._takeRequests(std::move(*requestsCall), false);
        co_await poll;
    } else {
        auto poll = _accessRequests.refreshRequests(false);
        co_await poll;
    }
    if (!self || _closed())
        co_return ListingPass::stopped;

    auto alerts = _alerts._loadAlerts(full);
    co_await alerts;
    co_return self ? ListingPass::applied : ListingPass::stopped;
}

// ---- Vault keys ----

QCoro::Task<> RefreshCycle::_openVaultKeys() {
    QPointer<AppState> self(&_state);
    _state.unreadableVaults = 0;
    if (!_state.keyringData || !_state.keyringData->account)
        co_return;

    // Keys of vaults that are gone, or whose organization is no longer trusted, are dropped.
    std::map<QString, const Vault*> listedVaults;
    for (const Vault& vault : _state.vaults)
        listedVaults.emplace(vault.id, &vault);
    for (auto held = _state._vaultKeys.begin(); held != _state._vaultKeys.end();) {
        const auto listed = listedVaults.find(held->first);
        bool keep = false;
        if (listed != listedVaults.end()) {
            const Vault& vault = *listed->second;
            keep = (_state.keyringData->personalVaultId && *_state.keyringData->personalVaultId == vault.id) ||
                   (vault.organizationId && _state.trusts.contains(*vault.organizationId));
        }
        if (keep) {
            ++held;
        } else {
            held->second.wipeKey();
            held = _state._vaultKeys.erase(held);
        }
    }

    bool recorded = false;
    const std::vector<Vault> vaults = _state.vaults;
    for (const Vault& vault : vaults) {
        if (!_state.keyringData || !_state.keyringData->account)
            co_return;
        KeyringData& data = *_state.keyringData;
        const auto held = _state._vaultKeys.find(vault.id);
        if (held != _state._vaultKeys.end() && held->second.version() == vault.wrappedKeyVersion)
            continue;
        const bool personal =
            data.personalVaultId ? *data.personalVaultId == vault.id : vault.type == VaultType::personal;
        if (vault.type == VaultType::personal && !personal) {
            ++_state.unreadableVaults;
            continue;
        }
        if (!vault.wrappedKey) {
            if (personal && !data.personalVaultId) {
                auto create = _groupVaultKeys._createVaultKey(vault.id, vault.wrappedKeyVersion, {data.user.id});
                co_await create;
                if (!self || !_state.keyringData)
                    co_return;
                _state.keyringData->personalVaultId = vault.id;
                _state.keyringData->vaultVersions[vault.id] = vault.wrappedKeyVersion;
                recorded = true;
            } else if (personal) {
                ++_state.unreadableVaults;
            }
            continue;
        }
        try {
            std::optional<PublicKey> signer;
            if (personal) {
                signer = PublicKey(data.account->sign);
            } else {
                if (!vault.organizationId)
                    fail(CryptoErrorCode::untrusted, "Vault changed organisation");
                const auto recordedOrg = data.vaultOrgs.find(vault.id);
                if (recordedOrg != data.vaultOrgs.end() && recordedOrg->second != *vault.organizationId)
                    fail(CryptoErrorCode::untrusted, "Vault changed organisation");
                const auto trust = _state.trusts.find(*vault.organizationId);
                if (trust == _state.trusts.end())
                    continue;
                signer = trust->second.verifierForGrant(vault.wrappedKey->toStdString());
            }
            const auto seen = data.vaultVersions.find(vault.id);
            if (vault.wrappedKeyVersion < (seen == data.vaultVersions.end() ? 0 : seen->second))
                fail(CryptoErrorCode::stale, "Older vault key than already seen");
            if (held != _state._vaultKeys.end()) {
                held->second.wipeKey();
                _state._vaultKeys.erase(held);
            }
            SymmetricKey opened =
                unwrapVaultKey(vault.wrappedKey->toStdString(), data.account->box, data.user.id.toStdString(),
                               vault.id.toStdString(), *signer, static_cast<int>(vault.wrappedKeyVersion));
            _state._vaultKeys.insert_or_assign(vault.id, std::move(opened));
            if (personal && data.personalVaultId != vault.id) {
                data.personalVaultId = vault.id;
                recorded = true;
            }
            if (!personal) {
                QString& org = data.vaultOrgs[vault.id];
                if (org != *vault.organizationId) {
                    org = *vault.organizationId;
                    recorded = true;
                }
            }
            std::int64_t& version = data.vaultVersions[vault.id];
            if (version != vault.wrappedKeyVersion) {
                version = vault.wrappedKeyVersion;
                recorded = true;
            }
        } catch (const CryptoError& failure) {
            qCDebug(refreshLog, "A vault key did not open: %s", failure.what());
            ++_state.unreadableVaults;
        }
    }
    if (recorded && _state.keyringData && _state.keyringUnlocked()) {
        auto save = refreshSaveKeyring(_state.keyringRef(), *_state.keyringData);
        co_await save;
    }
}

// ---- Items ----

QCoro::Task<bool> RefreshCycle::_decryptItems(std::vector<EncryptedItem> listed,
                                              std::optional<std::uint64_t> unlessWrittenSince) {
    QPointer<AppState> self(&_state);
    // The workers open the metadata in batches of the listing, each into a buffer of its own. Meanwhile this
    // thread puts the listing in the two orders the rest needs and makes the slots of the new list, or leaves
    // them until the texts are open when the last list's array is still being emptied for it. Once all are back,
    // the items are built from the texts into those slots newest first (items without an update time last, list
    // order kept among equals). Then the seen markers are checked and the listed records move into the index
    // by id. The state's lists change only once everything is back, in one step. Items listed as the previous
    // refresh built them are not opened again: that item is taken instead.
    const auto shared = std::make_shared<std::vector<EncryptedItem>>(std::move(listed));
    const std::size_t count = shared->size();
    const std::size_t batchCount = (count + kDecryptBatchSize - 1) / kDecryptBatchSize;
    const auto texts = std::make_shared<std::vector<Bytes>>(batchCount);
    const auto spans = std::make_shared<std::vector<RefreshTextSpan>>(count);
    // The opened texts are wiped however the refresh ends.
    const std::shared_ptr<void> wipeTexts(nullptr, [texts](void*) {
        for (Bytes& batch : *texts)
            wipe(batch);
    });
    std::shared_ptr<const std::vector<std::size_t>> order;
    const auto repeats = std::make_shared<std::vector<char>>();
    const auto byIds = std::make_shared<const std::vector<std::size_t>>(refreshByIds(*shared, *repeats));
    // Taken, so that a refresh running beside this one does not read what this one moves out.
    std::shared_ptr<RefreshBuiltItems> previousBuilt = std::exchange(_built, nullptr);
    auto nextBuilt = std::make_shared<RefreshBuiltItems>();
    nextBuilt->keys = _state._vaultKeys;
    const auto kept = std::make_shared<const std::vector<std::size_t>>(
        refreshKeptPositions(*shared, *byIds, *repeats, previousBuilt.get(), _state._vaultKeys));
    for (std::size_t position = 0; position < count; ++position) {
        if ((*kept)[position] != kRefreshNotKept)
            (*spans)[position].opened = true;
    }
    std::shared_ptr<std::vector<VaultItem>> items;
    {
        RefreshKeyWipe keys{refreshKeyCopies(_state._vaultKeys)};
        std::shared_ptr<const std::vector<EncryptedItem>> reading = shared;
        std::vector<QFuture<WorkerOutcome<bool>>> workers;
        workers.reserve(batchCount);
        for (std::size_t batch = 0; batch < batchCount; ++batch) {
            const std::size_t begin = batch * kDecryptBatchSize;
            const std::size_t end = std::min(count, begin + kDecryptBatchSize);
            std::shared_ptr<const RefreshKeyMap> batchKeys = keys.keys;
            workers.push_back(startOnWorker<bool>([reading, batchKeys, kept, texts, spans, batch, begin, end] {
                refreshOpenRange(*reading, begin, end, *batchKeys, *kept, (*texts)[batch], *spans);
                return true;
            }));
        }
        order = std::make_shared<const std::vector<std::size_t>>(refreshNewestFirst(*shared));
        _trash._noteDepartedItems(*shared, *byIds);
        // One slot for every listed item; those left over once the texts are open are dropped from the end.
        if (std::optional<std::vector<VaultItem>> spare = _spare.takeSettled()) {
            items = std::make_shared<std::vector<VaultItem>>(std::move(*spare));
            refreshSlots(*items, count);
        }
        auto waiting = refreshWaitForAll(std::move(workers));
        co_await waiting;
    }
    if (!self || _closed())
        co_return false;

    // Each builder takes a run of the newest-first order and fills the slots from the first one its run starts
    // at, so the list is complete without joining anything. `built` marks the listed items that made an item.
    const std::size_t threads = static_cast<std::size_t>(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    const std::size_t builderCount = std::max<std::size_t>(1, std::min(threads, batchCount));
    const std::size_t perBuilder = (count + builderCount - 1) / std::max<std::size_t>(1, builderCount);
    std::vector<std::size_t> firstSlots(builderCount, 0);
    std::size_t opened = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (k % perBuilder == 0)
            firstSlots[k / perBuilder] = opened;
        opened += (*spans)[(*order)[k]].opened ? 1 : 0;
    }
    // The array the last list left was being emptied in place on a worker while the texts were opened.
    if (!items)
        items = std::make_shared<std::vector<VaultItem>>(_spare.take());
    refreshSlots(*items, opened);
    const auto built = std::make_shared<std::vector<char>>(count, 0);
    const auto failed = std::make_shared<std::vector<char>>(opened, 0);
    // The items made from their texts are kept for the next refresh in entries made here, in id order.
    std::size_t freshCount = 0;
    const auto freshEntries =
        std::make_shared<const std::vector<std::size_t>>(refreshFreshEntries(*byIds, *kept, freshCount));
    const auto fresh = std::make_shared<std::vector<RefreshBuiltItem>>();
    refreshSlots(*fresh, freshCount);
    {
        std::vector<QFuture<WorkerOutcome<bool>>> builders;
        builders.reserve(builderCount);
        for (std::size_t builder = 0; builder < builderCount; ++builder) {
            const std::size_t begin = std::min(count, builder * perBuilder);
            const std::size_t end = std::min(count, begin + perBuilder);
            const std::size_t first = firstSlots[builder];
            builders.push_back(startOnWorker<bool>([shared, texts, spans, order, kept, previousBuilt, items, built,
                                                    failed, freshEntries, fresh, wipeTexts, begin, end, first] {
                refreshBuildRange(*shared, *texts, *spans, *order, *kept, previousBuilt.get(), *freshEntries, *fresh,
                                  begin, end, first, *items, *built, *failed);
                return true;
            }));
        }
        // A failure leaves the texts to the wipe above, once the last worker lets go of them.
        auto waiting = refreshWaitForAll(std::move(builders));
        co_await waiting;
        for (Bytes& batch : *texts)
            wipe(batch);
    }
    if (!self || _closed())
        co_return false;

    // What the next refresh may take again, made on a worker: for a vault opened afresh that is an entry for every
    // item, which is more than the window should wait for.
    {
        auto keeping = offThread<std::shared_ptr<RefreshBuiltItems>>([previousBuilt, nextBuilt, byIds, repeats, built,
                                                                      kept, freshEntries, fresh] {
            return refreshNextBuilt(previousBuilt, nextBuilt, *byIds, *repeats, *built, *kept, *freshEntries, *fresh);
        });
        nextBuilt = co_await keeping;
    }
    if (!self || _closed())
        co_return false;
    // The store taken again is this refresh's own now, not the previous one's to drop.
    if (nextBuilt == previousBuilt)
        previousBuilt.reset();
    // A write answered since the listing was asked for: the list stays as the write left it. What was built is
    // kept all the same, as each entry holds the record it was built from, and the array goes back to be reused.
    if (unlessWrittenSince && _state._localWrites != *unlessWrittenSince) {
        _built = std::move(nextBuilt);
        refreshDropOnWorker(std::move(*items), {}, shared, std::move(previousBuilt), _spare);
        co_return false;
    }

    if (std::find(failed->begin(), failed->end(), 1) != failed->end())
        refreshDropFailed(*items, *failed);

    // Seen markers, walked along the markers in id order; items with the same id in list order.
    int rolledBack = 0;
    bool markersChanged = false;
    SeenMarkers& markers = _seenMarkers;
    auto& seenMarkers = markers._seen;
    auto next = seenMarkers.begin();
    for (const std::size_t position : *byIds) {
        if (!(*built)[position])
            continue;
        const EncryptedItem& source = (*shared)[position];
        const std::int64_t keyVersion = source.itemKeyVersion;
        const std::int64_t updated =
            source.updatedAt
                ? std::chrono::duration_cast<std::chrono::milliseconds>(source.updatedAt->time_since_epoch()).count()
                : 0;
        int order = 1;
        while (next != seenMarkers.end() && (order = next->first.compare(source.id)) < 0)
            ++next;
        const auto seen = next != seenMarkers.end() && order == 0 ? next : seenMarkers.end();
        const bool known = seen != seenMarkers.end() && seen->second.size() >= 2;
        if (known && (keyVersion < seen->second[0] || updated < seen->second[1])) {
            ++rolledBack;
        } else if (!known || seen->second.size() != 2 || seen->second[0] != keyVersion || seen->second[1] != updated) {
            std::vector<std::int64_t> marker{keyVersion, updated};
            if (seen != seenMarkers.end())
                seen->second = std::move(marker);
            else
                next = seenMarkers.emplace_hint(next, source.id, std::move(marker));
            markersChanged = true;
        }
    }

    // One step: the new lists replace the old, which are taken apart on a worker.
    // The index is brought up to date in place, so that an unchanged listing costs no entry made or freed.
    std::vector<VaultItem> previous = _state.items.take();
    _state.items = std::move(*items);
    std::vector<RefreshIndex::node_type> goneEncrypted;
    refreshUpdateIndex(*shared, *byIds, *repeats, _state._encrypted, goneEncrypted);
    _state.rolledBackItems = rolledBack;
    _built = std::move(nextBuilt);
    refreshDropOnWorker(std::move(previous), std::move(goneEncrypted), shared, std::move(previousBuilt), _spare);
    for (auto lease = _state._leases.begin(); lease != _state._leases.end();) {
        if (_state._encrypted.contains(lease->first))
            ++lease;
        else
            lease = _state._leases.erase(lease);
    }
    if (markersChanged || markers._unsaved()) {
        auto save = markers._saveSeen();
        co_await save;
    }
    co_return true;
}

void RefreshCycle::_forgetBuiltItems() {
    _built.reset();
}

void RefreshCycle::_forgetListTexts() {
    _spare.forgetTexts();
}

} // namespace zelvon
