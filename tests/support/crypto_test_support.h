// Helpers shared by the tests of the cryptographic modules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/encoding.h"

namespace zelvon::test {

// The code name and message of a CryptoError.
using Failure = std::pair<std::string, std::string>;

// What failureOf answers for an action that raises nothing.
inline const Failure noFailure{"", "(no failure)"};

// The failure the action raises, or noFailure.
template <typename F> Failure failureOf(F&& action) {
    try {
        action();
    } catch (const CryptoError& e) {
        return {e.codeName(), e.message().toStdString()};
    }
    return noFailure;
}

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes filled(std::uint8_t value, std::size_t size) {
    return Bytes(size, value);
}

// A random source that hands out the given draws in order; a draw of another size fails the test's call.
inline std::function<Bytes(std::size_t)> fixedRandom(std::vector<Bytes> draws) {
    auto queue = std::make_shared<std::vector<Bytes>>(std::move(draws));
    return [queue](std::size_t n) {
        if (queue->empty() || queue->front().size() != n)
            throw std::logic_error("unexpected draw");
        Bytes next = queue->front();
        queue->erase(queue->begin());
        return next;
    };
}

} // namespace zelvon::test
