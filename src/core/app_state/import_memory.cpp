#include "core/app_state/import_memory.h"

#include "base/secret_json.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

constexpr std::size_t kImportMemoryKeyBytes = kBlake2bKeyBytes;
constexpr std::size_t kImportMemoryFingerprintBytes = 32;

} // namespace

ImportMemory::ImportMemory(AppState&)
    : _key(randomBytes(kImportMemoryKeyBytes)) {}

ImportMemory::~ImportMemory() {
    wipe(_key);
}

std::string ImportMemory::fingerprint(const VaultItem& planned, const QString& vaultId) const {
    // The hash of vault id, 0x1F, metadata JSON, 0x1F, payload JSON, taken in pieces: the payload's text is made
    // in a wiped buffer and never joined to the rest.
    const std::string head = vaultId.toStdString() + '\x1f' + planned.metadata().dump() + '\x1f';
    const SecretText payload = dumpSecretJson(planned.payload().value());
    const Bytes out = keyedBlake2b({asBytes(head), payload.bytes()}, _key, kImportMemoryFingerprintBytes);
    return std::string(out.begin(), out.end());
}

void ImportMemory::markSavedBefore(ImportPlan& plan, const QString& vaultId) const {
    std::map<std::string, int> left = _saved;
    for (PlannedItem& planned : plan.items) {
        planned.savedBefore = false;
        if (left.empty())
            continue;
        const auto found = left.find(fingerprint(planned.item, vaultId));
        if (found != left.end() && found->second > 0) {
            planned.savedBefore = true;
            --found->second;
        }
    }
}

void ImportMemory::rememberSaved(const std::vector<std::string>& fingerprints) {
    for (const std::string& mark : fingerprints)
        ++_saved[mark];
}

void ImportMemory::forget() {
    lastImport.reset();
    _saved.clear();
}

} // namespace zelvon
