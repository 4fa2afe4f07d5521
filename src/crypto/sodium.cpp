/*
 * Loads libsodium once per process and wraps its random numbers, hashes and guarded memory. A
 * load, awaited or blocking, must have succeeded first: the random and hash functions, Secret's
 * sizing constructor and key loans check this through requireSodium and throw otherwise. Secret
 * takes its memory from GuardedPool and gives it back on destruction. GuardedKeyLoan copies a key
 * into a Secret kept per thread, so brief uses of a key usually need no new allocation.
 */
#include "crypto/sodium.h"

#include <mutex>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <sodium.h>

// A mismatch with the library's sizes stops the build.
static_assert(zelvon::kAeadKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(zelvon::kAeadNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(zelvon::kAeadTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace zelvon {

LibraryLoader::LibraryLoader(std::function<bool()> init)
    : _init(std::move(init)) {}

// Moves the state from notLoaded through loading to loaded or failed. The initializer runs on a
// pool thread while callers wait without blocking. A failure is final: later calls throw without
// another try.
QCoro::Task<> LibraryLoader::load() {
    if (_state == State::loaded)
        co_return;
    if (_state == State::notLoaded) {
        _state = State::loading;
        _pending = QtConcurrent::run(_init);
    }
    if (_state == State::loading) {
        // This copy shares its result with _pending and lives in the coroutine frame across the
        // suspension.
        QFuture<bool> pending = _pending;
        const bool ok = co_await pending;
        // The first caller to resume records the outcome; the others find it recorded.
        State expected = State::loading;
        _state.compare_exchange_strong(expected, ok ? State::loaded : State::failed);
    }
    if (_state == State::failed)
        throw SodiumLoadError();
}

bool LibraryLoader::loadNow() {
    State expected = State::notLoaded;
    // On failure the exchange writes the state it found into expected, which the else branch
    // tests. When that is loaded or failed, neither branch runs and the state is simply reported.
    if (_state.compare_exchange_strong(expected, State::loading)) {
        _state = _init() ? State::loaded : State::failed;
    } else if (expected == State::loading) {
        // An asynchronous load is under way: its outcome is ours too.
        const bool ok = _pending.result();
        expected = State::loading;
        _state.compare_exchange_strong(expected, ok ? State::loaded : State::failed);
    }
    return _state == State::loaded;
}

namespace {

LibraryLoader& sodiumLoader() {
    // sodium_init answers 0 the first time, 1 when the library was already set up and -1 on
    // failure, hence >= 0.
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

    // Never destroyed: threads hand their slots back when they end, which may be after static destruction began.
    static GuardedPool& instance() {
        static GuardedPool* pool = new GuardedPool;
        return *pool;
    }

    std::uint8_t* allocate(std::size_t size) {
        if (size > kSlot) {
            auto* p = static_cast<std::uint8_t*>(sodium_malloc(size));
            if (!p)
                throw std::bad_alloc();
            // sodium_malloc fills new memory with a non-zero pattern; callers of allocate get
            // zeros on both paths.
            sodium_memzero(p, size);
            return p;
        }
        std::lock_guard lock(_mutex);
        if (_free.empty()) {
            // One arena is 64 * 256 = 16384 bytes, so 256 small secrets share one set of guard
            // pages.
            auto* arena = static_cast<std::uint8_t*>(sodium_malloc(kSlot * kSlotsPerArena));
            if (!arena)
                throw std::bad_alloc();
            sodium_memzero(arena, kSlot * kSlotsPerArena);
            _arenas.push_back(arena);
            // Pushed from the last slot to the first, so that pop_back hands out the lowest
            // address first.
            for (std::size_t i = kSlotsPerArena; i-- > 0;)
                _free.push_back(arena + i * kSlot);
        }
        std::uint8_t* p = _free.back();
        _free.pop_back();
        return p;
    }

    // size must be the one given to allocate, since it alone decides whether p is a slot or a
    // separate allocation.
    void release(std::uint8_t* p, std::size_t size) {
        if (size > kSlot) {
            sodium_free(p); // zeroes before it unmaps
            return;
        }
        // Clears the full slot, whatever part was used, before another thread can receive it. No
        // lock is needed yet, as the slot still belongs to the caller.
        sodium_memzero(p, kSlot);
        std::lock_guard lock(_mutex);
        _free.push_back(p);
    }

private:
    std::mutex _mutex;
    std::vector<std::uint8_t*> _arenas; // never returned: bounded by the peak number of live keys
    std::vector<std::uint8_t*> _free;
};

// The guarded slot each thread lends to withKey, made on first use and handed back when the thread ends.
struct ThreadKeySlot {
    Secret secret{GuardedPool::kSlot};
    bool lent = false;
};

// The thread_local pointer starts empty, so threads that borrow no key take no slot.
std::unique_ptr<ThreadKeySlot>& threadKeySlot() {
    thread_local std::unique_ptr<ThreadKeySlot> slot;
    return slot;
}

} // namespace

detail::GuardedKeyLoan::GuardedKeyLoan(ByteView key) {
    requireSodium();
    if (key.size() <= GuardedPool::kSlot) {
        std::unique_ptr<ThreadKeySlot>& slot = threadKeySlot();
        if (!slot)
            slot = std::make_unique<ThreadKeySlot>();
        // A second loan on the same thread, made while the first is alive, must not overwrite the
        // lent slot; it falls through to a copy of its own, as do keys over 64 bytes.
        if (!slot->lent) {
            const std::span<std::uint8_t> room = slot->secret.mutableBytes();
            std::copy(key.begin(), key.end(), room.begin());
            slot->lent = true;
            _threadSlot = true;
            _bytes = room.first(key.size());
            return;
        }
    }
    _own.emplace(Secret::copyOf(key));
    _bytes = _own->bytes();
}

detail::GuardedKeyLoan::~GuardedKeyLoan() {
    // Without the thread slot, the loan's own Secret cleans up after itself.
    if (!_threadSlot)
        return;
    // Looks up the slot of the current thread, so a loan must end on the thread that made it.
    ThreadKeySlot& slot = *threadKeySlot();
    // The key is cleared before the slot is marked free. The const_cast is valid because _bytes
    // views the writable memory of the slot.
    if (!_bytes.empty())
        sodium_memzero(const_cast<std::uint8_t*>(_bytes.data()), _bytes.size());
    slot.lent = false;
}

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
    // Draws evenly below upperBound, without the bias that a plain remainder would bring.
    return randombytes_uniform(upperBound);
}

Bytes blake2b(ByteView message, std::size_t outputLength) {
    requireSodium();
    // libsodium accepts 16 to 64 bytes of output; checking first turns a bad length into an
    // exception, as the result of the call below is not looked at.
    if (outputLength < crypto_generichash_BYTES_MIN || outputLength > crypto_generichash_BYTES_MAX)
        throw SodiumError("BLAKE2b output length out of range");
    Bytes out(outputLength);
    crypto_generichash(out.data(), out.size(), message.data(), message.size(), nullptr, 0);
    return out;
}

Bytes keyedBlake2b(ByteView message, ByteView key, std::size_t outputLength) {
    requireSodium();
    if (outputLength < crypto_generichash_BYTES_MIN || outputLength > crypto_generichash_BYTES_MAX)
        throw SodiumError("BLAKE2b output length out of range");
    if (key.size() < crypto_generichash_KEYBYTES_MIN || key.size() > crypto_generichash_KEYBYTES_MAX)
        throw SodiumError("BLAKE2b key length out of range");
    Bytes out(outputLength);
    // One call: the hashing state lives on libsodium's stack, never on the heap.
    crypto_generichash(out.data(), out.size(), message.data(), message.size(), key.data(), key.size());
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
    // An empty secret still takes one byte, so _data is not null; release() passes the same
    // adjusted size.
    _data = GuardedPool::instance().allocate(size == 0 ? 1 : size);
    _size = size;
    _wiped = false;
}

Secret Secret::copyOf(ByteView bytes) {
    Secret s(bytes.size());
    if (!bytes.empty())
        std::copy(bytes.begin(), bytes.end(), s._data);
    return s;
}

Secret Secret::takeOver(Bytes&& bytes) {
    Bytes taken = std::move(bytes);
    // Covers both vectors, and also the case that copyOf throws.
    WipeOnExit guard{&taken, &bytes};
    return copyOf(taken);
}

Secret::Secret(Secret&& other) noexcept
    : _data(other._data)
    , _size(other._size)
    , _wiped(other._wiped) {
    // The source ends up as a wiped key: its destructor frees nothing, and asking it for bytes
    // fails instead of giving a null span.
    other._data = nullptr;
    other._size = 0;
    other._wiped = true;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    // Without this test, assigning a secret to itself would return its memory to the pool and lose
    // the key.
    if (this != &other) {
        release();
        _data = other._data;
        _size = other._size;
        _wiped = other._wiped;
        other._data = nullptr;
        other._size = 0;
        other._wiped = true;
    }
    return *this;
}

Secret::~Secret() {
    release();
}

void Secret::release() {
    if (_data)
        GuardedPool::instance().release(_data, _size == 0 ? 1 : _size);
    // Keeps a second release from returning the same memory twice.
    _data = nullptr;
}

std::span<const std::uint8_t> Secret::bytes() const {
    if (_wiped)
        failKeyWiped();
    return {_data, _size};
}

std::span<std::uint8_t> Secret::mutableBytes() {
    if (_wiped)
        failKeyWiped();
    return {_data, _size};
}

void Secret::wipeNow() {
    // The memory is kept until destruction, so spans handed out earlier then see zeros rather than
    // a slot reused for another key.
    _wiped = true;
    if (_data && _size)
        sodium_memzero(_data, _size);
}

} // namespace zelvon
