// Pieces shared by the sources of the tar writer and reader (not part of the interface).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include <QFuture>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>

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

// Work run on a worker thread hands its result or its failure back through its future. (The future is
// awaited by name: GCC 12 destroys temporaries of a co_await expression twice.)
template <typename T> struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;

    T take() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <typename T, typename Work> QFuture<WorkerOutcome<T>> startOnWorker(Work work) {
    return QtConcurrent::run([work = std::move(work)]() mutable {
        WorkerOutcome<T> outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

} // namespace zelvon::tar_detail
