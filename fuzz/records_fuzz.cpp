// Record readers over decrypted documents and server answers: every input is read or refused with the
// record's own failure, never a crash; a time that reads back formats and reads again to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_parse.h"
#include "core/records/account_records.h"
#include "core/records/approval_rules.h"
#include "core/records/json_read.h"
#include "core/records/maintenance_records.h"
#include "core/records/time_format.h"
#include "core/records/vault_item.h"

using namespace zelvon;

namespace {

template <typename F> void tolerate(F&& read) {
    try {
        read();
    } catch (const RecordTypeError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto time = parseIsoTime(text)) {
        const auto again = parseIsoTime(formatIsoUtc(*time));
        if (!again || *again != *time)
            std::abort();
    }

    const Json json = parseJson(text);
    if (json.is_discarded())
        return 0;
    for (int t = 0; t < 6; ++t) {
        EncryptedItem item;
        item.id = QStringLiteral("i1");
        item.vaultId = QStringLiteral("v1");
        item.type = static_cast<VaultItemType>(t);
        tolerate([&] {
            const VaultItem read = VaultItem::fromMetadata(item, json);
            const VaultItem full = read.withPayload(json);
            // What was read writes out and reads back to the same documents.
            const VaultItem back = VaultItem::fromMetadata(item, full.metadata()).withPayload(full.payload().value());
            if (back.metadata().dump() != full.metadata().dump() ||
                back.payload().value().dump() != full.payload().value().dump())
                std::abort();
        });
    }
    tolerate([&] { parseSecretHistory(json); });
    tolerate([&] { TotpInfo::fromJson(json); });
    tolerate([&] { ApprovalRules::fromJson(json); });
    tolerate([&] { MaintenanceTask::fromJson(json); });
    tolerate([&] { MaintenanceSummary::fromJson(json); });
    tolerate([&] { RevocationNotices::fromJson(json); });
    tolerate([&] { TwoFactorStatus::fromJson(json); });
    tolerate([&] { AccountEmail::fromJson(json); });
    tolerate([&] { PasskeyInfo::fromJson(json); });
    tolerate([&] { User::fromJson(json); });
    return 0;
}
