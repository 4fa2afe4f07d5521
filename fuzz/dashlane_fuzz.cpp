// Any bytes as a Dashlane export: the zip or lone CSV of the current export and the older JSON, detected
// under each file name the readers tell apart, then parsed. Only refusals and broken-file failures may come
// out, and no record is empty.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "core/importers/dashlane_importers.h"

using namespace zelvon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const DashlaneCsvImporter csv;
    const DashlaneJsonImporter json;
    ImportInput input{Bytes(data, data + size), {}};
    for (const Importer* reader : {static_cast<const Importer*>(&csv), static_cast<const Importer*>(&json)}) {
        for (const char* name : {"export.zip", "credentials.csv", "export.json"}) {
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
