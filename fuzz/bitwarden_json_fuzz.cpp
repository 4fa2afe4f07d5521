// Any bytes as a Bitwarden JSON export, and any text as a cipher string under fixed keys: only refusals,
// password requests and shape errors may come out, and every record has a location and content.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/importers/bitwarden_crypto.h"
#include "core/importers/bitwarden_json.h"
#include "core/importers/json_export.h"

using namespace zelvon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ImportInput input{Bytes(data, data + size), QStringLiteral("fuzz.json")};
    const BitwardenJsonImporter reader;
    reader.canRead(input);
    try {
        const ImportParseResult result = reader.parse(input, {});
        for (const ImportRecord& record : result.records)
            if (record.where.isEmpty() || record.isEmpty())
                std::abort();
    } catch (const ImportFormatException&) {
    } catch (const ImportPasswordRequired&) {
    } catch (const ImportShapeError&) {
    }

    static const BitwardenKeys keys = BitwardenKeys::stretch(Bytes(32, 0x5A));
    try {
        std::optional<Bytes> plain = keys.decrypt(std::string_view(reinterpret_cast<const char*>(data), size));
        if (plain && plain->size() >= size)
            std::abort();
    } catch (const ImportFormatException&) {
    }
    return 0;
}
