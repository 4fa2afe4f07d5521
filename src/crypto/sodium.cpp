#include "crypto/sodium.h"

#include <mutex>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <sodium.h>

namespace zelvon {

LibraryLoader::LibraryLoader(std::function<bool()> init)
    : init_(std::move(init)) {}

QCoro::Task<> LibraryLoader::load() {
    if (state_ == State::loaded)
        co_return;
    if (state_ == State::notLoaded) {
        state_ = State::loading;
        pending_ = QtConcurrent::run(init_);
    }
    if (state_ == State::loading) {
        QFuture<bool> pending = pending_;
        const bool ok = co_await pending;
        // The first caller to resume records the outcome; the others find it recorded.
        State expected = State::loading;
        state_.compare_exchange_strong(expected, ok ? State::loaded : State::failed);
    }
    if (state_ == State::failed)
        throw SodiumLoadError();
}

bool LibraryLoader::loadNow() {
    State expected = State::notLoaded;
    if (state_.compare_exchange_strong(expected, State::loading)) {
        state_ = init_() ? State::loaded : State::failed;
    } else if (expected == State::loading) {
        // An asynchronous load is under way: its outcome is ours too.
        const bool ok = pending_.result();
        expected = State::loading;
        state_.compare_exchange_strong(expected, ok ? State::loaded : State::failed);
    }
    return state_ == State::loaded;
}

namespace {

LibraryLoader& sodiumLoader() {
    static LibraryLoader loader([] {
        // The full build is needed: Argon2id, X25519 scalar multiplication and Ed25519 seed key pairs.
        return sodium_init() >= 0 && crypto_pwhash_alg_argon2id13() == crypto_pwhash_ALG_ARGON2ID13;
    });
    return loader;
}

// Small secrets (keys, seeds) are carved out of guarded arenas so that each key does not cost an mmap
// with guard pages; larger ones get their own sodium_malloc. Slots are zeroed when they are returned.
class GuardedPool {
public:
    static constexpr std::size_t kSlot = 64;
    static constexpr std::size_t kSlotsPerArena = 256;

    static GuardedPool& instance() {
        static GuardedPool pool;
        return pool;
    }

    std::uint8_t* allocate(std::size_t size) {
        if (size > kSlot) {
            auto* p = static_cast<std::uint8_t*>(sodium_malloc(size));
            if (!p)
                throw std::bad_alloc();
            sodium_memzero(p, size);
            return p;
        }
        std::lock_guard lock(mutex_);
        if (free_.empty()) {
            auto* arena = static_cast<std::uint8_t*>(sodium_malloc(kSlot * kSlotsPerArena));
            if (!arena)
                throw std::bad_alloc();
            sodium_memzero(arena, kSlot * kSlotsPerArena);
            arenas_.push_back(arena);
            for (std::size_t i = kSlotsPerArena; i-- > 0;)
                free_.push_back(arena + i * kSlot);
        }
        std::uint8_t* p = free_.back();
        free_.pop_back();
        return p;
    }

    void release(std::uint8_t* p, std::size_t size) {
        if (size > kSlot) {
            sodium_free(p); // zeroes before it unmaps
            return;
        }
        sodium_memzero(p, kSlot);
        std::lock_guard lock(mutex_);
        free_.push_back(p);
    }

private:
    std::mutex mutex_;
    std::vector<std::uint8_t*> arenas_; // never returned: bounded by the peak number of live keys
    std::vector<std::uint8_t*> free_;
};

} // namespace

QCoro::Task<> loadSodium() {
    return sodiumLoader().load();
}

bool loadSodiumNow() {
    return sodiumLoader().loadNow();
}

bool sodiumLoaded() {
    return sodiumLoader().isLoaded();
}

void requireSodium() {
    if (!sodiumLoader().isLoaded())
        throw SodiumNotLoaded();
}

Bytes randomBytes(std::size_t n) {
    requireSodium();
    Bytes out(n);
    if (n)
        randombytes_buf(out.data(), n);
    return out;
}

std::uint32_t randomUniform(std::uint32_t upperBound) {
    requireSodium();
    return randombytes_uniform(upperBound);
}

Bytes blake2b(ByteView message, std::size_t outputLength) {
    requireSodium();
    if (outputLength < crypto_generichash_BYTES_MIN || outputLength > crypto_generichash_BYTES_MAX)
        throw SodiumError("BLAKE2b output length out of range");
    Bytes out(outputLength);
    crypto_generichash(out.data(), out.size(), message.data(), message.size(), nullptr, 0);
    return out;
}

std::string fingerprint(ByteView publicKey) {
    return toBase64Url(blake2b(publicKey, 16));
}

void failKeyWiped() {
    fail(CryptoErrorCode::keyWiped, "This key was wiped when the vault locked");
}

Secret::Secret(std::size_t size) {
    requireSodium();
    data_ = GuardedPool::instance().allocate(size == 0 ? 1 : size);
    size_ = size;
    wiped_ = false;
}

Secret Secret::copyOf(ByteView bytes) {
    Secret s(bytes.size());
    if (!bytes.empty())
        std::copy(bytes.begin(), bytes.end(), s.data_);
    return s;
}

Secret Secret::takeOver(Bytes&& bytes) {
    Bytes taken = std::move(bytes);
    WipeOnExit guard{&taken, &bytes};
    return copyOf(taken);
}

Secret::Secret(Secret&& other) noexcept
    : data_(other.data_)
    , size_(other.size_)
    , wiped_(other.wiped_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.wiped_ = true;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        wiped_ = other.wiped_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.wiped_ = true;
    }
    return *this;
}

Secret::~Secret() {
    release();
}

void Secret::release() {
    if (data_)
        GuardedPool::instance().release(data_, size_ == 0 ? 1 : size_);
    data_ = nullptr;
}

std::span<const std::uint8_t> Secret::bytes() const {
    if (wiped_)
        failKeyWiped();
    return {data_, size_};
}

std::span<std::uint8_t> Secret::mutableBytes() {
    if (wiped_)
        failKeyWiped();
    return {data_, size_};
}

void Secret::wipeNow() {
    wiped_ = true;
    if (data_ && size_)
        sodium_memzero(data_, size_);
}

} // namespace zelvon
