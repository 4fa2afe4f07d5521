// Any bytes as a 1Password export: a 1PUX archive when they look like one, else the JSON of its "export.data"
// member handed straight to the item reader (so that the fuzzer need not build archives to reach it), and the
// CSV export. Only refusals and broken-file failures may come out.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "core/importers/one_password_importers.h"
#include "core/importers/safe_zip.h"
#include "core/importers/text_decoding.h"

using namespace zelvon;

namespace {

void checkRecords(const ImportParseResult& result) {
    for (const ImportRecord& record : result.records)
        if (record.isEmpty() || !record.where.startsWith(u"Item "))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const ImportInput input{Bytes(data, data + size), QStringLiteral("export.1pux")};
    const OnePuxImporter pux;
    pux.canRead(input);
    try {
        if (SafeZip::looksLikeZip(bytes)) {
            checkRecords(pux.parse(input, {}));
        } else {
            const std::optional<Json> json = tryJson(decodeText(bytes));
            if (json && json->is_object() && json->contains("accounts") && (*json)["accounts"].is_array())
                checkRecords(OnePuxImporter::parseExportData(*json));
        }
    } catch (const ImportFormatException&) {
    } catch (const std::runtime_error&) {
    }

    const OnePasswordCsvImporter csv;
    const ImportInput csvInput{input.bytes, QStringLiteral("export.csv")};
    csv.canRead(csvInput);
    try {
        csv.parse(csvInput, {});
    } catch (const ImportFormatException&) {
    }
    return 0;
}
