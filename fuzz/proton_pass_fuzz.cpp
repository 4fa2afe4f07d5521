// Any bytes as a Proton Pass export: the JSON alone or zipped, and the CSV export, detected under each file
// name the readers tell apart, then parsed. Only refusals and broken-file failures may come out, and no record
// is empty.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "core/importers/proton_pass_importers.h"

using namespace zelvon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ProtonPassJsonImporter json;
    const ProtonPassCsvImporter csv;
    ImportInput input{Bytes(data, data + size), {}};
    for (const Importer* reader : {static_cast<const Importer*>(&json), static_cast<const Importer*>(&csv)}) {
        for (const char* name : {"export.zip", "export.pgp", "export.csv", "export.json"}) {
            input.name = QString::fromLatin1(name);
            if (reader->canRead(input) < 0)
                std::abort();
        }
        try {
            const ImportParseResult result = reader->parse(input, {});
            for (const ImportRecord& record : result.records)
                if (record.isEmpty() || record.where.isEmpty())
                    std::abort();
        } catch (const ImportFormatException&) {
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
