// The state the HTTPS client keeps between operations: the vaults it has learnt, the item sync cursor and cache,
// and the short-lived organization caches. It lives as long as the client object and is never stored.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/records/server_records.h"

namespace zelvon {

// Sealed items by id, in the order they were first added; replacing an item keeps its place.
class ItemCache {
public:
    void put(const EncryptedItem& item);
    void remove(const QString& id);
    void clear();
    const EncryptedItem* find(const QString& id) const;
    // Removes every item whose vault is not one of these.
    void keepVaults(const std::map<QString, std::int64_t>& vaults);
    std::map<QString, std::int64_t> countsByVault() const;
    std::vector<EncryptedItem> items() const;
    std::size_t size() const { return _index.size(); }

private:
    std::list<EncryptedItem> _items;
    std::map<QString, std::list<EncryptedItem>::iterator> _index;
};

// Parts of an organization that can be fetched again on their own.
using OrgParts = std::set<std::string>;

// "members", "groups", "trust", "devices".
const OrgParts& allOrgParts();

struct OrgListingEntry {
    // When the organization was last assembled in full.
    TimePoint at{};
    Organization org{};
    // The listing summary of the row it was assembled from; none after a single-organization reload.
    std::optional<std::string> summary{};
};

struct OrgDetails {
    std::vector<OrgDeviceRequest> devices{};
    std::vector<Json> groupRows{};
    std::vector<Member> members{};
    std::vector<PendingInvitation> pending{};
    Json row = Json::object();
    std::optional<OrgTrustData> trust{};
};

struct GroupMembersEntry {
    TimePoint at{};
    // The group row's member count when the list was read.
    std::int64_t count = -1;
    std::vector<QString> ids{};
    // Members whose key status is not "granted".
    std::vector<QString> pending{};
};

struct HttpApiCaches {
    // ---- Vaults ----
    std::optional<QString> personalVaultId{};
    // Vault id to group id, and back.
    std::map<QString, QString> vaultGroups{};
    std::map<QString, QString> groupVaults{};

    // ---- Item sync ----
    ItemCache items{};
    std::optional<QString> syncCursor{};
    // When the last full resync began. Without a vault list from the server the cache cannot tell that a vault
    // was lost, so a full resync runs at least once a day.
    std::optional<TimePoint> lastFullSync{};

    // ---- Organizations, by organization or group id ----
    std::map<QString, OrgListingEntry> orgListing{};
    std::map<QString, OrgDetails> orgDetails{};
    std::map<QString, OrgParts> orgReloads{};
    std::map<QString, GroupMembersEntry> groupMembers{};
    std::map<QString, QString> groupOrgs{};
};

} // namespace zelvon
