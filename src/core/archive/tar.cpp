/*
 * Builds and reads the header blocks of tar entries and defines the errors raised around them.
 * Writing picks the shortest form that holds the name, then fills a zeroed block and computes its
 * checksum last. Reading is split into independent steps over one block: checksum, size and name,
 * with pax records parsed apart. A name read from an archive is still raw text and has to go
 * through safeTarget before it becomes a local path.
 */
#include "core/archive/tar.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/archive/tar_support.h"

namespace zelvon {

using namespace tar_detail;

namespace {

// From 8 GiB on, sizes no longer fit 11 octal digits and are written in base-256.
constexpr std::int64_t octalSizeLimit = 8'589'934'592;
// Equals 8589934591, or eleven octal sevens: the largest time the header's field can hold.
constexpr std::int64_t maxOctal11 = (std::int64_t(1) << 33) - 1;

QString osText(int error) {
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

bool isBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

ByteView trimmed(ByteView text) {
    while (!text.empty() && isBlank(text.front()))
        text = text.subspan(1);
    while (!text.empty() && isBlank(text.back()))
        text = text.first(text.size() - 1);
    return text;
}

// At most 21 digits of three bits each make 63 bits, so the value cannot overflow. "644" gives
// 420; empty text or any other character gives none.
std::optional<std::uint64_t> parseOctal(ByteView text) {
    if (text.empty() || text.size() > 21)
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint8_t c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        value = value * 8 + (c - '0');
    }
    return value;
}

// The value in octal, padded on the left with "0" to width - 1 digits.
void putOctal(std::uint8_t* block, std::size_t offset, std::size_t width, std::uint64_t value) {
    // Starts at the second-last byte and leaves the last one alone as the zero terminator: width 8
    // and mode 0644 give "0000644". Digits that do not fit are lost, so callers bound the value
    // first.
    for (std::size_t i = width - 1; i-- > 0;) {
        block[offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
        value >>= 3;
    }
}

void appendHeader(Bytes& out, ByteView name, ByteView prefix, std::int64_t size, int mode, char typeflag,
                  std::int64_t mtime) {
    const std::size_t at = out.size();
    out.resize(at + blockSize, 0);
    // Taken after the resize, which may move the buffer.
    std::uint8_t* b = out.data() + at;
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 100), b);
    putOctal(b, 100, 8, static_cast<std::uint64_t>(mode) & 07777);
    putOctal(b, 108, 8, 0);
    putOctal(b, 116, 8, 0);
    if (size < octalSizeLimit) {
        putOctal(b, 124, 12, static_cast<std::uint64_t>(size));
    } else {
        // The top bit marks base-256; the eleven bytes after it hold the size, lowest byte last.
        // For 8 GiB, which is 2^33, byte 131 is 2 and the others are 0.
        b[124] = 0x80;
        auto value = static_cast<std::uint64_t>(size);
        for (std::size_t i = 135; i >= 125; --i) {
            b[i] = static_cast<std::uint8_t>(value & 0xff);
            value >>= 8;
        }
    }
    putOctal(b, 136, 12, static_cast<std::uint64_t>(std::clamp<std::int64_t>(mtime, 0, maxOctal11)));
    b[156] = static_cast<std::uint8_t>(typeflag);
    // Six bytes, so the terminating zero of the magic is copied too; the version "00" follows.
    std::memcpy(b + 257, "ustar", 6);
    b[263] = '0';
    b[264] = '0';
    std::copy_n(prefix.begin(), std::min<std::size_t>(prefix.size(), 155), b + 345);
    // The checksum counts its own field as eight spaces, so this comes after all other fields are
    // filled. The sum is at most 512 * 255 = 130560, which fits the six octal digits, followed by
    // a zero and a space.
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < blockSize; ++i)
        sum += b[i];
    putOctal(b, 148, 7, sum);
    b[154] = 0;
    b[155] = ' ';
}

} // namespace

// ---- failures

LocalFileError::LocalFileError(QString message, QString path, int osError)
    : _message(std::move(message))
    , _path(std::move(path))
    , _osError(osError) {
    // Built once here, so that what() can hand out a lasting pointer without allocating.
    _what = _message.toStdString();
    if (_osError != 0)
        _what += ": " + osMessage().toStdString();
    if (!_path.isEmpty())
        _what += " (" + _path.toStdString() + ")";
}

QString LocalFileError::osMessage() const {
    return _osError == 0 ? QString() : osText(_osError);
}

TarFormatException::TarFormatException(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

DataFormatError::DataFormatError(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

namespace {
// Being noreturn, it lets callers use an optional right after the check that calls it.
[[noreturn]] void damaged() {
    throw TarFormatException(QStringLiteral("The archive is damaged."));
}
} // namespace

// ---- the format

namespace tar_detail {

Bytes headerBlocks(const QString& name, std::int64_t size, int mode, bool isDirectory, std::int64_t mtime) {
    const QByteArray utf8 = name.toUtf8();
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                         static_cast<std::size_t>(utf8.size()));
    // Lengths count UTF-8 bytes, not characters, as the header fields do.
    const std::size_t n = bytes.size();
    const char typeflag = isDirectory ? '5' : '0';
    Bytes out;
    if (n <= 100) {
        appendHeader(out, bytes, {}, size, mode, typeflag, mtime);
        return out;
    }
    // The rightmost slash that leaves a prefix of at most 155 bytes and a name of 1 to 100 bytes.
    for (std::size_t i = n - 1; i >= 1; --i) {
        // In a 120-byte name with its last slash at index 60, the prefix takes 60 bytes and the
        // name 59. The slash itself is not stored; headerName puts it back. A folder's trailing
        // slash leaves no name after it, so the search moves on to the left.
        const std::size_t after = n - i - 1;
        if (bytes[i] == '/' && i <= 155 && after >= 1 && after <= 100) {
            appendHeader(out, bytes.subspan(i + 1), bytes.first(i), size, mode, typeflag, mtime);
            return out;
        }
    }
    static constexpr char longLink[] = "././@LongLink";
    // The record's size counts a terminating zero, hence n + 1; the zero-filled resize below
    // supplies that byte and the padding up to a full block.
    appendHeader(out, asBytes(longLink), {}, static_cast<std::int64_t>(n + 1), fileMode, 'L', mtime);
    const std::size_t at = out.size();
    out.resize(at + roundUpToBlock(n + 1), 0);
    std::memcpy(out.data() + at, bytes.data(), n);
    // The name is cut to its first 100 bytes here; a reader that knows the long-name record takes
    // the full one from there.
    appendHeader(out, bytes.first(100), {}, size, mode, typeflag, mtime);
    return out;
}

void verifyChecksum(ByteView block) {
    // A block of zeros has no stored checksum and fails here, so the end of the archive must be
    // recognized before this is called.
    const std::optional<std::uint64_t> stored = parseOctal(trimmed(untilZero(block.subspan(148, 8))));
    if (!stored)
        damaged();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < blockSize; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : block[i];
    if (sum != *stored)
        damaged();
}

std::int64_t headerSize(ByteView block) {
    if (block[124] & 0x80) {
        // Base-256, most significant byte first. Sizes of 2^63 and more cannot be real and would not fit.
        std::uint64_t value = 0;
        for (std::size_t i = 125; i <= 135; ++i) {
            // Checked before each shift: a value below 2^55 stays below 2^63 after moving up by
            // eight bits, so no high bits are lost unnoticed.
            if (value >> 55)
                damaged();
            value = (value << 8) | block[i];
        }
        if (value >> 63)
            damaged();
        return static_cast<std::int64_t>(value);
    }
    // A blank field counts as size 0 rather than as damage.
    const ByteView text = trimmed(untilZero(block.subspan(124, 12)));
    if (text.empty())
        return 0;
    const std::optional<std::uint64_t> value = parseOctal(text);
    if (!value)
        damaged();
    return static_cast<std::int64_t>(*value); // at most twelve octal digits
}

QString headerName(ByteView block) {
    const ByteView name = untilZero(block.first(100));
    // Compares five bytes and not the one after them, since GNU tar writes a space there where
    // POSIX has a zero.
    if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
        const ByteView prefix = untilZero(block.subspan(345, 155));
        if (!prefix.empty())
            return lossyUtf8(prefix) + QLatin1Char('/') + lossyUtf8(name);
    }
    return lossyUtf8(name);
}

// Each record reads "length key=value" plus a newline, and the length counts the whole record,
// itself included: in "12 path=a/b" with its newline, the text is the 8 bytes after the blank. The
// first path found is returned. Malformed records end the search with none, except for a non-ASCII
// length, which throws.
std::optional<QString> paxPath(ByteView data) {
    std::size_t position = 0;
    while (true) {
        const auto blank = std::find(data.begin() + static_cast<std::ptrdiff_t>(position), data.end(), ' ');
        if (blank == data.end())
            return std::nullopt;
        const auto blankAt = static_cast<std::size_t>(blank - data.begin());
        const ByteView digits = data.subspan(position, blankAt - position);
        if (std::any_of(digits.begin(), digits.end(), [](std::uint8_t c) { return c >= 0x80; }))
            throw DataFormatError(QStringLiteral("A pax record length is not ASCII text."));
        if (digits.empty())
            return std::nullopt;
        std::uint64_t length = 0;
        for (std::uint8_t c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            length = length * 10 + (c - '0');
            // Tested at each digit, so a long run of digits cannot overflow the length.
            if (length > data.size())
                return std::nullopt; // the record would end beyond the data
        }
        if (length < 1 || position + length > data.size())
            return std::nullopt;
        const std::size_t end = position + length;
        if (end - 1 < blankAt + 1)
            return std::nullopt; // shorter than its own length field
        const ByteView text = data.subspan(blankAt + 1, end - 1 - (blankAt + 1));
        static constexpr char key[] = "path=";
        if (text.size() >= 5 && std::memcmp(text.data(), key, 5) == 0)
            return lossyUtf8(text.subspan(5));
        position = end;
    }
}

std::optional<std::vector<std::string>> safeTarget(const QString& name) {
    // The leading slash must be caught before the split, which drops empty parts and would turn
    // "/a" into "a". Backslash and colon separate folders and drives on Windows.
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':')) || name.contains(QChar(0)) ||
        name.startsWith(QLatin1Char('/')))
        return std::nullopt;
    std::vector<std::string> parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        // Refused even where the path would stay inside, as in "a/../b"; "a//./b/" on the other
        // hand gives a and b.
        if (part == QLatin1String(".."))
            return std::nullopt;
        parts.push_back(part.toStdString());
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

} // namespace tar_detail

} // namespace zelvon
