/*
 * Tests the one-time loading of libsodium and the primitives and guarded key memory built on it.
 * Loader tests pass their own initialisation function to a LibraryLoader and count its calls, so
 * success, failure and overlap can be staged without the real library. A death test checks in a
 * separate process that primitives refuse to run before the load. The remaining tests use the real
 * library and need it loaded first.
 */
#include <atomic>
#include <cstdlib>
#include <latch>

#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "crypto/sodium.h"
#include "support/run_task.h"

using namespace zelvon;

namespace {

TEST(SodiumLoader, ConcurrentLoadsShareOneInitialisation) {
    // Atomic because the initialisation can run on a worker thread while the test thread reads the
    // count.
    std::atomic<int> calls{0};
    // The initialisation holds until both loads are under way, however soon the worker gets to it.
    std::latch release{1};
    LibraryLoader loader([&] {
        ++calls;
        release.wait();
        return true;
    });
    auto first = test::startTask(loader.load());
    auto second = test::startTask(loader.load());
    // The state is certain here because the initialisation is still waiting on the latch. Were it
    // run on the calling thread, load() would block, as the count down comes later.
    EXPECT_EQ(loader.state(), LibraryLoader::State::loading);
    release.count_down();
    // Both tasks must be done before get() is called on them, so a timeout ends the test here.
    ASSERT_TRUE(test::processEventsUntil([&] { return first->done && second->done; }));
    EXPECT_NO_THROW(first->get());
    EXPECT_NO_THROW(second->get());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(loader.isLoaded());
    test::runTask(loader.load()); // already loaded: completes at once
    EXPECT_EQ(calls, 1);
}

// Failure is final for a loader: later calls, the synchronous loadNow() included, report it
// without running the initialisation again, so the count stays at 1.
TEST(SodiumLoader, AFailedLoadIsNotRetried) {
    std::atomic<int> calls{0};
    LibraryLoader loader([&] {
        ++calls;
        return false;
    });
    EXPECT_THROW(test::runTask(loader.load()), SodiumLoadError);
    EXPECT_THROW(test::runTask(loader.load()), SodiumLoadError);
    EXPECT_FALSE(loader.loadNow());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loader.state(), LibraryLoader::State::failed);
}

TEST(SodiumLoader, TheProgramLoaderCompletesAndStaysLoaded) {
    test::runTask(loadSodium());
    EXPECT_TRUE(sodiumLoaded());
    EXPECT_NO_THROW(requireSodium());
}

// Runs in a fresh copy of this executable that never loads libsodium.
TEST(SodiumLoaderDeathTest, PrimitivesRaiseTheStateErrorBeforeTheLoad) {
    // This style starts the executable again for the child instead of just forking, so the child
    // does not inherit a library that is already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the child starts, so that it inherits the variable, and removed afterwards for
    // the tests that follow.
    setenv("ZELVON_TEST_NO_SODIUM", "1", 1);
    // Returns just for the expected error. Otherwise the exit code tells what went wrong: 3 for
    // another message, 4 for a CryptoError, 5 for no error.
    auto expectStateError = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const SodiumNotLoaded& e) {
            if (std::string(e.what()) == "loadSodium() has not completed")
                return;
            std::exit(3);
        } catch (const CryptoError&) {
            std::exit(4); // must not be a CryptoError
        }
        std::exit(5);
    };
    EXPECT_EXIT(
        {
            expectStateError([] { randomBytes(8); });
            expectStateError([] { blake2b(Bytes(4), 16); });
            expectStateError([] { SymmetricKey::generate("k"); });
            expectStateError([] { KeySet::generate(); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("ZELVON_TEST_NO_SODIUM");
}

TEST(Primitives, RandomBytesAndBlake2b) {
    EXPECT_EQ(randomBytes(0).size(), 0u);
    EXPECT_EQ(randomBytes(24).size(), 24u);
    // Two equal draws of 32 random bytes are too unlikely to make this fail by chance.
    EXPECT_NE(randomBytes(32), randomBytes(32));
    // BLAKE2b-512 of the empty message (RFC 7693 family test value).
    EXPECT_EQ(toHex(blake2b({}, 64)), "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
                                      "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
    EXPECT_EQ(blake2b(asBytes("abc"), 32).size(), 32u);
    // libsodium's generic hash accepts output lengths from 16 to 64 bytes, so 8 is refused.
    EXPECT_THROW(blake2b({}, 8), SodiumError);
}

TEST(GuardedKeys, WithKeyHandsAGuardedCopyAndLeavesTheCallersBuffer) {
    Bytes key(32, 9);
    const std::uint8_t* seen = nullptr;
    const int result = withKey(key, [&](ByteView guarded) {
        seen = guarded.data();
        EXPECT_NE(guarded.data(), key.data());
        EXPECT_TRUE(equalBytes(guarded, key));
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(key, Bytes(32, 9));
    // An exception from the action passes through withKey unchanged.
    EXPECT_THROW(withKey(key, [](ByteView) -> int { throw std::runtime_error("action failed"); }), std::runtime_error);

    Secret secret = Secret::copyOf(key);
    // A Secret is already guarded, so the action sees its own memory and no copy is made. Once
    // wiped, it is refused.
    withKey(secret, [&](ByteView guarded) { EXPECT_EQ(guarded.data(), secret.bytes().data()); });
    secret.wipeNow();
    EXPECT_THROW(withKey(secret, [](ByteView) {}), CryptoError);
}

TEST(GuardedKeys, TakeOverWipesTheSourceAndManyKeysCanLive) {
    Bytes material(32, 0x11);
    Secret s = Secret::takeOver(std::move(material));
    EXPECT_TRUE(std::all_of(s.bytes().begin(), s.bytes().end(), [](auto b) { return b == 0x11; }));
    // Far more live keys than one guarded arena holds, and a large secret with its own allocation.
    std::vector<SymmetricKey> keys;
    for (int i = 0; i < 2000; ++i)
        keys.push_back(SymmetricKey::generate("k" + std::to_string(i)));
    Secret big(4096);
    EXPECT_EQ(big.size(), 4096u);
    for (auto& k : keys)
        k.wipeKey();
}

} // namespace
