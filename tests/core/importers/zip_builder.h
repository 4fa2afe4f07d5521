// Builds ZIP archives for the tests, honest or broken on purpose: every field the reader checks can be set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "crypto/encoding.h"

namespace zelvon::test {

// Windows bits passed as a negative number make zlib emit bare deflate data, without the zlib
// header and checksum, which is the form ZIP method 8 stores.
inline Bytes rawDeflate(const Bytes& data, int level = Z_DEFAULT_COMPRESSION) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst-case output size, so the single Z_FINISH call below can reach
    // Z_STREAM_END; data that does not compress may come out longer than it went in.
    Bytes out(deflateBound(&s, static_cast<uLong>(data.size())));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    // Cuts the buffer from the worst-case size to what was written; the leftover bytes would
    // otherwise count as compressed data.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// A long run of one byte, deflated without holding it: the compressed bytes and the CRC-32 of the run.
inline std::pair<Bytes, std::uint32_t> deflateRun(std::uint8_t byte, std::size_t size) {
    z_stream s{};
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // One 1 MiB block is fed again and again, so memory use depends on the compressed size and not
    // on the length of the run.
    const Bytes chunk(1 << 20, byte);
    Bytes out;
    Bytes buffer(1 << 16);
    // With a null buffer crc32_z returns the starting value, which each step below extends.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    std::size_t left = size;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        const std::size_t step = std::min(left, chunk.size());
        s.next_in = const_cast<Bytef*>(chunk.data());
        s.avail_in = static_cast<uInt>(step);
        crc = static_cast<std::uint32_t>(crc32_z(crc, chunk.data(), step));
        left -= step;
        // The last block must carry Z_FINISH, or the stream gets no end and the outer loop would
        // not stop. A run of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the third with Z_FINISH; a run
        // of zero bytes finishes in the first pass.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means deflate may hold more, so it is drained before the next block
        // replaces the input.
        do {
            s.next_out = buffer.data();
            s.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&s, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - s.avail_out));
        } while (s.avail_out == 0);
    }
    deflateEnd(&s);
    return {out, crc};
}

inline std::uint32_t crcOf(const Bytes& data) {
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size()));
}

// The optional values change what the headers declare, not the data written, except for
// compressed, which replaces the data itself. CRC and size are still taken from data then, so a
// test can pair any stream with any claim.
struct ZipMember {
    std::string name;         // raw bytes of the name
    Bytes data;               // uncompressed content
    std::uint16_t method = 8; // 0 stored, 8 deflated, anything else stored as given
    std::uint16_t flags = 0;
    std::optional<Bytes> compressed;   // the member's data as written (default: from method)
    std::optional<std::uint32_t> size; // declared sizes and CRC (default: the true ones)
    std::optional<std::uint32_t> compressedSize;
    std::optional<std::uint32_t> crc;
    // Goes to the directory entry alone; the local header stays where it is.
    std::optional<std::uint32_t> localOffset;
    std::string localExtra; // extra field of the local header only
};

// Overrides for the end record. The directory is written right behind the members whatever offset
// or size is declared here.
struct ZipLayout {
    std::string comment;                     // the archive comment
    std::string trailing;                    // bytes after the end record (not counted as comment)
    std::optional<std::uint16_t> entryCount; // in the end record
    std::optional<std::uint32_t> directoryOffset;
    std::optional<std::uint32_t> directorySize;
};

// Little-endian, low byte first, as ZIP numbers are. Higher bits are dropped: 0x12345 is written
// as 45 23, so a name of 65536 bytes would be declared with length 0.
inline void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low half first: 0x04034B50 becomes 50 4B 03 04, the "PK" signature.
inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline void putText(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

// One pass fills two buffers: local headers with their data go to out, the matching central
// entries to directory, which is appended once the members are complete.
inline Bytes buildZip(const std::vector<ZipMember>& members, const ZipLayout& layout = {}) {
    Bytes out;
    Bytes directory;
    for (const ZipMember& m : members) {
        // Bytes given by the test win over the method, so method 8 can be declared over data that
        // is not deflate.
        const Bytes stored = m.compressed ? *m.compressed : (m.method == 8 ? rawDeflate(m.data) : m.data);
        const std::uint32_t crc = m.crc.value_or(crcOf(m.data));
        const std::uint32_t size = m.size.value_or(static_cast<std::uint32_t>(m.data.size()));
        const std::uint32_t compressedSize = m.compressedSize.value_or(static_cast<std::uint32_t>(stored.size()));
        // Taken before the header is written, since the directory must point at its first byte. A
        // first member named "a" with 5 stored bytes takes 30 + 1 + 5 bytes, so the second starts
        // at 36.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034B50);
        put16(out, 20);
        put16(out, m.flags);
        put16(out, m.method);
        put32(out, 0); // time and date
        put32(out, crc);
        put32(out, compressedSize);
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(m.name.size()));
        put16(out, static_cast<std::uint32_t>(m.localExtra.size()));
        putText(out, m.name);
        putText(out, m.localExtra);
        out.insert(out.end(), stored.begin(), stored.end());

        put32(directory, 0x02014B50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, m.flags);
        put16(directory, m.method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, compressedSize);
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(m.name.size()));
        // Zero even when localExtra is set, so a reader that finds the data by the directory's
        // lengths lands in the wrong place.
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, m.localOffset.value_or(offset));
        putText(directory, m.name);
    }
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    const std::uint16_t count = layout.entryCount.value_or(static_cast<std::uint16_t>(members.size()));
    // Entries on this disk, then entries in total: an overridden count changes both.
    put16(out, count);
    put16(out, count);
    put32(out, layout.directorySize.value_or(static_cast<std::uint32_t>(directory.size())));
    put32(out, layout.directoryOffset.value_or(directoryOffset));
    put16(out, static_cast<std::uint32_t>(layout.comment.size()));
    putText(out, layout.comment);
    putText(out, layout.trailing);
    return out;
}

} // namespace zelvon::test
