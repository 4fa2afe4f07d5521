// Any bytes as a ZIP archive: open, find and read every member. Only refusals may come out, and every member
// handed out has its declared size and CRC-32.
#include <cstdint>
#include <cstdlib>

#include "core/importers/import_record.h"
#include "core/importers/safe_zip.h"

using namespace zelvon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    SafeZip::looksLikeZip(bytes);
    try {
        SafeZip zip = SafeZip::open(bytes);
        if (zip.entries().size() > SafeZip::kMaxEntries)
            std::abort();
        zip.find(QStringLiteral("credentials.csv"), true);
        zip.find(QStringLiteral("export.data"));
        for (const ZipEntry& entry : zip.entries()) {
            try {
                Bytes member = zip.read(entry);
                if (member.size() != entry.size || SafeZip::crc32(member) != entry.crc)
                    std::abort();
                wipe(member);
            } catch (const ImportFormatException&) {
            }
        }
    } catch (const ImportFormatException&) {
    }
    return 0;
}
