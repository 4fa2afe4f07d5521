// Pieces shared by the sources of the tar writer and reader (not part of the interface).
#pragma once

#include <algorithm>
#include <cstdint>

#include <QString>

#include "crypto/encoding.h"

namespace zelvon::tar_detail {

inline constexpr std::size_t blockSize = 512;
inline constexpr int fileMode = 0644;
inline constexpr int folderMode = 0755;

inline std::uint64_t roundUpToBlock(std::uint64_t size) {
    return (size + blockSize - 1) / blockSize * blockSize;
}

// UTF-8 with malformed sequences replaced.
inline QString lossyUtf8(ByteView bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

inline ByteView untilZero(ByteView field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t(0));
    return field.first(static_cast<std::size_t>(end - field.begin()));
}

} // namespace zelvon::tar_detail
