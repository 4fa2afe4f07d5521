// A reader of ZIP archives held in memory that trusts nothing in them: it reads the central directory, refuses
// what it cannot read safely (ZIP64, encryption, names that leave the archive, other compression methods,
// sizes beyond fixed limits) and checks each member's size and CRC-32 before handing its bytes out.
// Every refusal is an ImportFormatException with a sentence for the user. It never writes files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QList>
#include <QString>

#include "crypto/encoding.h"

namespace zelvon {

// One member as the central directory describes it.
struct ZipEntry {
    QString name;
    int method = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t localOffset = 0;

    friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

class SafeZip {
public:
    static constexpr std::size_t kEndRecordWindow = 22 + 65'535;
    static constexpr int kMaxEntries = 10'000;
    static constexpr std::int64_t kMaxMemberBytes = 52'428'800; // 50 MiB, declared or inflated
    static constexpr std::int64_t kMaxTotalBytes = 104'857'600; // 100 MiB read through one archive
    static constexpr std::size_t kInflateInputStep = 65'536;

    // At least four bytes that begin "PK", 3, 4.
    static bool looksLikeZip(ByteView bytes);

    // Reads the central directory. The archive is not copied: the caller keeps `bytes` alive and unchanged
    // for as long as the reader is used.
    static SafeZip open(ByteView bytes);
    // A temporary buffer would be gone before the members are read.
    static SafeZip open(Bytes&& bytes) = delete;
    static SafeZip open(const Bytes&& bytes) = delete;

    // Members in central-directory order.
    const QList<ZipEntry>& entries() const { return _entries; }

    // The first member of exactly that name; with anyFolder, failing that, the first whose lower-cased name
    // ends with "/" and the lower-cased name.
    std::optional<ZipEntry> find(const QString& name, bool anyFolder = false) const;

    // The member's bytes, checked against its declared size and CRC-32, in a new buffer the caller owns (and
    // wipes). Bytes produced and then refused are overwritten before the refusal, and count against the total;
    // a member refused once is refused at once, with the same sentence, when read again.
    Bytes read(const ZipEntry& entry);

    // Bytes produced by read so far: handed out, or inflated by a read that was then refused.
    std::int64_t total() const { return _total; }

    // The CRC-32 of the ZIP format.
    static std::uint32_t crc32(ByteView bytes);

private:
    SafeZip(ByteView bytes, QList<ZipEntry> entries)
        : _bytes(bytes)
        , _entries(std::move(entries)) {}

    Bytes _inflate(ByteView data, std::uint32_t declaredSize, std::uint32_t& crc, std::int64_t& inflated) const;

    ByteView _bytes;
    QList<ZipEntry> _entries;
    std::int64_t _total = 0;
    // The sentence each refused member was refused with, by the offset of its data.
    std::map<std::uint64_t, QString> _refused;
};

} // namespace zelvon
