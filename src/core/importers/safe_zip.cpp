#include "core/importers/safe_zip.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "core/importers/import_record.h"

namespace zelvon {

namespace {

[[noreturn]] void refuse(const char16_t* message) {
    throw ImportFormatException(QString::fromUtf16(message));
}

const char16_t* const kNotZip = u"That is not a zip file.";
const char16_t* const kZip64 = u"That zip file uses a format (ZIP64) the importer does not read.";
const char16_t* const kTooManyEntries = u"That zip file has too many entries.";
const char16_t* const kDamaged = u"That zip file is damaged.";
const char16_t* const kUnsafeName =
    u"That zip file contains a file name that points outside the archive. It was not opened.";
const char16_t* const kEncrypted = u"That zip file is encrypted. Export it again without a password.";
const char16_t* const kMemberTooLarge = u"A file inside that archive is too large to import.";
const char16_t* const kMethod = u"That zip file uses a compression method the importer does not read.";
const char16_t* const kMemberExpands = u"A file inside that archive expands to more than the importer reads.";
const char16_t* const kArchiveExpands = u"That archive expands to more than the importer reads.";

constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;

std::uint16_t u16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32(ByteView bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool hasSignature(ByteView bytes, std::size_t at, std::uint8_t third, std::uint8_t fourth) {
    return bytes[at] == 0x50 && bytes[at + 1] == 0x4B && bytes[at + 2] == third && bytes[at + 3] == fourth;
}

// Names flagged as UTF-8, read leniently: the top bits of continuation bytes are not checked; a stray byte or a
// sequence cut short by the end of the name becomes U+FFFD and only that byte is consumed.
QString lenientUtf8Name(ByteView name) {
    QString out;
    out.reserve(static_cast<qsizetype>(name.size()));
    std::size_t i = 0;
    while (i < name.size()) {
        const std::uint8_t lead = name[i];
        std::size_t follow = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            out.append(QChar(char16_t(lead)));
            ++i;
            continue;
        }
        if (lead >= 0xC0 && lead <= 0xDF) {
            follow = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0) {
            follow = 3;
            code = lead & 0x07;
        }
        if (follow == 0 || i + 1 + follow > name.size()) {
            out.append(QChar(0xFFFD));
            ++i;
            continue;
        }
        for (std::size_t k = 1; k <= follow; ++k)
            code = (code << 6) | (name[i + k] & 0x3F);
        i += 1 + follow;
        if (code > 0x10FFFF) {
            // Four-byte forms reach past the last code point; such a name cannot hold that character.
            out.append(QChar(0xFFFD));
        } else if (code >= 0x10000) {
            const char32_t v = code - 0x10000;
            out.append(QChar(static_cast<char16_t>(0xD800 + (v >> 10))));
            out.append(QChar(static_cast<char16_t>(0xDC00 + (v & 0x3FF))));
        } else {
            out.append(QChar(static_cast<char16_t>(code)));
        }
    }
    return out;
}

QString latin1Name(ByteView name) {
    QString out(static_cast<qsizetype>(name.size()), Qt::Uninitialized);
    for (std::size_t i = 0; i < name.size(); ++i)
        out[static_cast<qsizetype>(i)] = QChar(char16_t(name[i]));
    return out;
}

// Empty, a NUL or back-slash, a leading "/" or drive letter, or a ".." part: such a name would leave the
// folder it is unpacked into.
bool isUnsafeName(const QString& name) {
    if (name.isEmpty() || name.contains(QChar(0)) || name.contains(u'\\') || name.startsWith(u'/'))
        return true;
    if (name.size() >= 2 && name[1] == u':') {
        const char16_t first = name[0].unicode();
        if ((first >= u'a' && first <= u'z') || (first >= u'A' && first <= u'Z'))
            return true;
    }
    for (const QStringView part : QStringView(name).split(u'/'))
        if (part == u"..")
            return true;
    return false;
}

// Overwrites a buffer when the scope ends unless it was handed out.
class WipeUnlessReleased {
public:
    explicit WipeUnlessReleased(Bytes& buffer)
        : _buffer(buffer) {}
    ~WipeUnlessReleased() {
        if (!_released)
            wipe(_buffer);
    }
    void release() { _released = true; }

private:
    Bytes& _buffer;
    bool _released = false;
};

} // namespace

bool SafeZip::looksLikeZip(ByteView bytes) {
    return bytes.size() >= 4 && hasSignature(bytes, 0, 0x03, 0x04);
}

SafeZip SafeZip::open(ByteView bytes) {
    const std::size_t n = bytes.size();
    if (n < 22)
        refuse(kNotZip);
    const std::size_t lowest = n > kEndRecordWindow ? n - kEndRecordWindow : 0;
    std::size_t end = n - 22;
    while (!hasSignature(bytes, end, 0x05, 0x06)) {
        if (end == lowest)
            refuse(kNotZip);
        --end;
    }

    const std::uint16_t count = u16(bytes, end + 10);
    const std::uint32_t directorySize = u32(bytes, end + 12);
    const std::uint32_t directoryOffset = u32(bytes, end + 16);
    if (count == 0xFFFF || directoryOffset == kAllBits)
        refuse(kZip64);
    if (count > kMaxEntries)
        refuse(kTooManyEntries);
    if (std::uint64_t(directoryOffset) + directorySize > end)
        refuse(kDamaged);

    QList<ZipEntry> entries;
    entries.reserve(count);
    std::uint64_t at = directoryOffset;
    for (int i = 0; i < count; ++i) {
        if (at + 46 > end || !hasSignature(bytes, at, 0x01, 0x02))
            refuse(kDamaged);
        const std::uint16_t flags = u16(bytes, at + 8);
        ZipEntry entry;
        entry.method = u16(bytes, at + 10);
        entry.crc = u32(bytes, at + 16);
        entry.compressedSize = u32(bytes, at + 20);
        entry.size = u32(bytes, at + 24);
        const std::uint16_t nameLength = u16(bytes, at + 28);
        const std::uint16_t extraLength = u16(bytes, at + 30);
        const std::uint16_t commentLength = u16(bytes, at + 32);
        entry.localOffset = u32(bytes, at + 42);
        if (at + 46 + nameLength > end)
            refuse(kDamaged);
        const ByteView rawName = bytes.subspan(at + 46, nameLength);
        entry.name = (flags & 0x0800) ? lenientUtf8Name(rawName) : latin1Name(rawName);
        if (isUnsafeName(entry.name))
            refuse(kUnsafeName);
        if (flags & 0x0001)
            refuse(kEncrypted);
        if (entry.compressedSize == kAllBits || entry.size == kAllBits || entry.localOffset == kAllBits)
            refuse(kZip64);
        entries.append(std::move(entry));
        at += 46u + nameLength + extraLength + commentLength;
    }
    return SafeZip(bytes, std::move(entries));
}

std::optional<ZipEntry> SafeZip::find(const QString& name, bool anyFolder) const {
    for (const ZipEntry& entry : _entries)
        if (entry.name == name)
            return entry;
    if (anyFolder) {
        const QString suffix = QLatin1Char('/') + name.toLower();
        for (const ZipEntry& entry : _entries)
            if (entry.name.toLower().endsWith(suffix))
                return entry;
    }
    return std::nullopt;
}

Bytes SafeZip::read(const ZipEntry& entry) {
    const std::uint64_t n = _bytes.size();
    const std::uint64_t local = entry.localOffset;
    if (local + 30 > n || !hasSignature(_bytes, local, 0x03, 0x04))
        refuse(kDamaged);
    const std::uint64_t dataStart = local + 30 + u16(_bytes, local + 26) + u16(_bytes, local + 28);
    const std::uint64_t dataEnd = dataStart + entry.compressedSize;
    if (dataEnd > n)
        refuse(kDamaged);
    if (entry.size > kMaxMemberBytes)
        refuse(kMemberTooLarge);

    // A member refused before (or another entry over the same bytes) is refused again without reading it.
    if (const auto known = _refused.find(dataStart); known != _refused.end())
        throw ImportFormatException(known->second);

    const ByteView data = _bytes.subspan(dataStart, entry.compressedSize);
    Bytes out;
    WipeUnlessReleased guard(out);
    std::uint32_t crc = 0;
    std::int64_t produced = 0; // counted against the total whether the member is accepted or not
    try {
        if (entry.method == 0) {
            if (entry.compressedSize != entry.size)
                refuse(kDamaged);
            out.assign(data.begin(), data.end());
            produced = static_cast<std::int64_t>(out.size());
            crc = crc32(out);
        } else if (entry.method == 8) {
            out = _inflate(data, entry.size, crc, produced);
        } else {
            refuse(kMethod);
        }
        if (out.size() != entry.size || crc != entry.crc)
            refuse(kDamaged);
    } catch (const ImportFormatException& e) {
        // Counted up to what the archive had left, so that the limit holds for every read that follows.
        _total += std::min(produced, std::max<std::int64_t>(0, kMaxTotalBytes - _total));
        _refused.emplace(dataStart, e.message());
        throw;
    }
    _total += produced;
    if (_total > kMaxTotalBytes)
        refuse(kArchiveExpands);
    guard.release();
    return out;
}

// Raw deflate, fed 64 KiB at a time. Output goes into one buffer sized by the declared size (plus one byte, to
// notice passing it). Past the declared size the member can only be refused: the rest is counted through a
// small scratch buffer, so a member that lies about its size costs no more memory than an honest one, and one
// that expands past the limit stops there. The CRC-32 is taken over each chunk as it comes out; `inflated`
// follows every byte produced, also when the member is refused.
Bytes SafeZip::_inflate(ByteView data, std::uint32_t declaredSize, std::uint32_t& crc, std::int64_t& inflated) const {
    const std::int64_t limit = std::min(kMaxTotalBytes - _total, kMaxMemberBytes);
    const std::size_t room = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
    const std::size_t capacity = std::min<std::size_t>(room, std::size_t(declaredSize) + 1);
    constexpr std::size_t kOutputStep = 1 << 20;
    constexpr std::size_t kScratchBytes = 256 * 1024;

    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        refuse(kDamaged);
    struct EndStream {
        z_stream& s;
        ~EndStream() { inflateEnd(&s); }
    } endStream{stream};

    Bytes out;
    WipeUnlessReleased outGuard(out);
    out.reserve(capacity);
    Bytes scratch;
    WipeUnlessReleased scratchGuard(scratch);
    std::size_t produced = 0;
    std::int64_t beyond = 0; // bytes past the declared size, counted and dropped
    std::uint32_t running = static_cast<std::uint32_t>(::crc32_z(0, nullptr, 0));
    bool finished = false;

    for (std::size_t offset = 0; offset < data.size() && !finished; offset += kInflateInputStep) {
        const std::size_t step = std::min(kInflateInputStep, data.size() - offset);
        stream.next_in = const_cast<Bytef*>(data.data() + offset);
        stream.avail_in = static_cast<uInt>(step);
        do {
            if (beyond == 0 && produced == out.size() && out.size() < capacity)
                out.resize(std::min(capacity, produced + kOutputStep));
            const bool intoScratch = produced == out.size();
            if (intoScratch && scratch.empty())
                scratch.resize(kScratchBytes);
            Bytef* const next = intoScratch ? scratch.data() : out.data() + produced;
            const std::size_t space = intoScratch ? scratch.size() : out.size() - produced;
            stream.next_out = next;
            stream.avail_out = static_cast<uInt>(space);
            const int result = inflate(&stream, Z_NO_FLUSH);
            const std::size_t got = space - stream.avail_out;
            if (intoScratch) {
                beyond += static_cast<std::int64_t>(got);
            } else {
                running = static_cast<std::uint32_t>(::crc32_z(running, next, got));
                produced += got;
            }
            inflated = static_cast<std::int64_t>(produced) + beyond;
            if (inflated > limit)
                refuse(kMemberExpands);
            if (result == Z_STREAM_END) {
                finished = true;
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR)
                refuse(kDamaged);
            if (result == Z_BUF_ERROR && stream.avail_in > 0 && stream.avail_out > 0)
                refuse(kDamaged);
        } while (stream.avail_in > 0 || stream.avail_out == 0);
    }
    // More than declared (or a stream cut short, judged by the size and CRC checks that follow).
    if (beyond > 0)
        refuse(kDamaged);
    out.resize(produced);
    crc = running;
    outGuard.release();
    return out;
}

std::uint32_t SafeZip::crc32(ByteView bytes) {
    return static_cast<std::uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

} // namespace zelvon
