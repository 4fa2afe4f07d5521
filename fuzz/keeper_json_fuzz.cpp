// Any bytes as a Keeper JSON export: only refusals and shape errors may come out, and every record has a
// location and content.
#include <cstdint>
#include <cstdlib>

#include "core/importers/json_export.h"
#include "core/importers/keeper.h"

using namespace zelvon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ImportInput input{Bytes(data, data + size), QStringLiteral("fuzz.json")};
    const KeeperJsonImporter reader;
    reader.canRead(input);
    try {
        const ImportParseResult result = reader.parse(input, {});
        for (const ImportRecord& record : result.records)
            if (record.where.isEmpty() || record.isEmpty())
                std::abort();
    } catch (const ImportFormatException&) {
    } catch (const ImportShapeError&) {
    }
    return 0;
}
