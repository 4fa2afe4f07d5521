// The program's one door to libsodium: the loader, random bytes, BLAKE2b, guarded secret memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoroTask>
#include <QFuture>

#include "crypto/encoding.h"

namespace zelvon {

// Sizes of XChaCha20-Poly1305-IETF, the one AEAD of envelopes and the request channel.
inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;

// Raised by every primitive used before loadSodium() has completed. Deliberately not a CryptoError.
class SodiumNotLoaded : public std::logic_error {
public:
    SodiumNotLoaded()
        : std::logic_error("loadSodium() has not completed") {}
};

// The library could not be initialised. The load is not retried.
class SodiumLoadError : public std::runtime_error {
public:
    SodiumLoadError()
        : std::runtime_error("libsodium could not be initialised") {}
};

// libsodium refused its input (a key or seed of the wrong length reached the library).
class SodiumError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads a library once: concurrent callers share one pending load; a failed load stays failed.
class LibraryLoader {
public:
    enum class State { notLoaded, loading, loaded, failed };

    // init runs on a worker thread and answers whether the library is usable.
    explicit LibraryLoader(std::function<bool()> init);

    QCoro::Task<> load();
    // Runs the load on the calling thread (tools, fuzzers and benchmarks that have no event loop).
    bool loadNow();

    State state() const { return _state.load(); }
    bool isLoaded() const { return _state.load() == State::loaded; }

private:
    std::function<bool()> _init;
    std::atomic<State> _state{State::notLoaded};
    QFuture<bool> _pending;
};

// Asynchronous; one load per process, shared by concurrent callers. Raises SodiumLoadError on failure.
QCoro::Task<> loadSodium();
// Synchronous load for programs without an event loop; answers whether libsodium is usable.
bool loadSodiumNow();
bool sodiumLoaded();
// Raises SodiumNotLoaded unless the load has completed.
void requireSodium();

// n fresh random bytes.
Bytes randomBytes(std::size_t n);
// Uniform random integer in [0, upperBound).
std::uint32_t randomUniform(std::uint32_t upperBound);
// Unkeyed BLAKE2b of the given output length (16..64).
Bytes blake2b(ByteView message, std::size_t outputLength);
// Keyed BLAKE2b of the given output length (16..64) with a key of 16..64 bytes. Leaves no copy of the message.
Bytes keyedBlake2b(ByteView message, ByteView key, std::size_t outputLength);
// The key id of a public key: unpadded base64url of its 16-byte BLAKE2b hash (22 characters).
std::string fingerprint(ByteView publicKey);

// A wipeable holder of secret bytes in libsodium's guarded (locked) memory.
// Once wiped, every access fails with CryptoError key_wiped; the memory reads as zeros until the holder dies.
class Secret {
public:
    // A zero-filled secret of the given size.
    explicit Secret(std::size_t size);
    static Secret copyOf(ByteView bytes);
    // Moves the bytes into guarded memory and wipes the given buffer.
    static Secret takeOver(Bytes&& bytes);

    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    std::span<const std::uint8_t> bytes() const;
    std::span<std::uint8_t> mutableBytes();
    std::size_t size() const { return _size; }
    bool isWiped() const { return _wiped; }
    // Marks the secret wiped, then overwrites it with zeros.
    void wipeNow();

private:
    void release();
    std::uint8_t* _data = nullptr;
    std::size_t _size = 0;
    bool _wiped = true;
};

[[noreturn]] void failKeyWiped();

namespace detail {
// A guarded copy of a key for the length of one call. A short key goes into a guarded slot kept by the thread
// (no allocation and no lock per call); a longer key, or one lent while the slot is in use, into a Secret of its
// own. The copy is zeroed when the loan ends.
class GuardedKeyLoan {
public:
    explicit GuardedKeyLoan(ByteView key);
    ~GuardedKeyLoan();
    GuardedKeyLoan(const GuardedKeyLoan&) = delete;
    GuardedKeyLoan& operator=(const GuardedKeyLoan&) = delete;

    ByteView bytes() const { return _bytes; }

private:
    std::optional<Secret> _own;
    bool _threadSlot = false;
    ByteView _bytes;
};
} // namespace detail

// Runs an action with a guarded copy of the key; the copy is zeroed when the action returns or raises.
template <typename F> decltype(auto) withKey(ByteView key, F&& action) {
    detail::GuardedKeyLoan guarded(key);
    return std::forward<F>(action)(guarded.bytes());
}

// A key that already lives in guarded memory is handed over as it is.
template <typename F> decltype(auto) withKey(const Secret& key, F&& action) {
    return std::forward<F>(action)(key.bytes());
}

} // namespace zelvon
