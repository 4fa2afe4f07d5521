/*
 * Drives the in-memory and platform secret stores and the device seal through their coroutines,
 * with runTask carrying each one to its end. The memory stores are written to and read back
 * directly, while the platform biometric store has to refuse the copy. The seal talks to a native
 * side over a method channel; here a scripted invoker plays that side, so a test sets its answer
 * first, then calls destroy or forgetDevice and looks at the error code or the flags left behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device/device_seal.h"
#include "core/device/secret_store.h"
#include "support/run_task.h"

using namespace zelvon;
using zelvon::test::runTask;

namespace {

// (The platform store meets the real Secret Service in secret_service_test.cpp.)
TEST(SecretStore, MemoryStoreReadsWritesReplacesAndDeletes) {
    MemorySecretStore store;
    // An absent key is an ordinary result: reading gives nullopt and removing does nothing,
    // neither throws.
    EXPECT_EQ(runTask(store.read("zelvon.never")), std::nullopt);
    EXPECT_NO_THROW(runTask(store.remove("zelvon.never")));

    runTask(store.write("zelvon.a", "first"));
    runTask(store.write("zelvon.b", "other"));
    // Writing an existing key replaces its value, so "second" comes back; the later removal of
    // zelvon.a must leave zelvon.b alone.
    runTask(store.write("zelvon.a", "second"));
    EXPECT_EQ(runTask(store.read("zelvon.a")), "second");
    runTask(store.remove("zelvon.a"));
    EXPECT_EQ(runTask(store.read("zelvon.a")), std::nullopt);
    EXPECT_EQ(runTask(store.read("zelvon.b")), "other");
}

TEST(BiometricStore, MemoryStoreKeepsOneCopyAndAnswersItsFlag) {
    MemoryBiometricStore demo; // the demo's store: unavailable
    EXPECT_FALSE(runTask(demo.isAvailable()));

    MemoryBiometricStore store(true);
    EXPECT_TRUE(runTask(store.isAvailable()));
    EXPECT_EQ(runTask(store.read()), std::nullopt);
    runTask(store.write("copy-1"));
    // There is a single slot and no key, so the second write overwrites the first.
    runTask(store.write("copy-2"));
    EXPECT_EQ(runTask(store.read()), "copy-2");
    runTask(store.remove());
    EXPECT_EQ(runTask(store.read()), std::nullopt);
    EXPECT_NO_THROW(runTask(store.remove()));
}

TEST(BiometricStore, PlatformStoreIsUnavailableAndNeverKeepsTheCopy) {
    PlatformBiometricStore store;
    EXPECT_FALSE(runTask(store.isAvailable()));
    EXPECT_EQ(runTask(store.read()), std::nullopt);
    EXPECT_NO_THROW(runTask(store.remove()));
    try {
        // Refusing by exception matters: a silent return would let a caller believe the copy had
        // been kept.
        runTask(store.write("master-key-copy"));
        FAIL() << "the copy was accepted";
    } catch (const SecretStoreError& error) {
        EXPECT_EQ(error.code(), "unavailable");
    }
}

// The native side of the device seal channel, as the tests need it.
class ScriptedInvoker final : public MethodInvoker {
public:
    // Run once per call, so a test can swap it between calls. The default null counts as success;
    // a lambda that throws makes the awaited call fail with that exception.
    std::function<Json()> answer = [] { return Json(nullptr); };
    std::vector<std::pair<std::string, std::string>> calls;

    QCoro::Task<Json> invokeMethod(std::string channel, std::string method, Json) override {
        // Recorded before the answer runs, so a call that ends in an exception is still listed.
        calls.emplace_back(channel, method);
        co_return answer();
    }
};

// Gives nullopt on success and the code on a DeviceSealException. Other exceptions pass through,
// which is why the transport failure below is checked without this helper.
std::optional<std::string> sealFailure(DeviceSeal& seal) {
    try {
        runTask(seal.destroy());
        return std::nullopt;
    } catch (const DeviceSealException& error) {
        return error.code();
    }
}

TEST(DeviceSeal, DestroyGoesOverTheChannelAndMapsItsFailures) {
    // Having no invoker and having one that does not handle the call both end in "unavailable".
    MethodChannelDeviceSeal noNativeSide;
    EXPECT_EQ(sealFailure(noNativeSide), "unavailable");

    ScriptedInvoker invoker;
    MethodChannelDeviceSeal seal(&invoker);
    EXPECT_EQ(sealFailure(seal), std::nullopt);
    ASSERT_EQ(invoker.calls.size(), 1u);
    EXPECT_EQ(invoker.calls[0], std::make_pair(std::string("zelvon/device_seal"), std::string("destroy")));

    invoker.answer = []() -> Json { throw ChannelNotHandled("zelvon/device_seal", "destroy"); };
    EXPECT_EQ(sealFailure(seal), "unavailable");
    invoker.answer = []() -> Json { throw ChannelCallError("key_invalidated", "The key is gone"); };
    EXPECT_EQ(sealFailure(seal), "key_invalidated");
    // Only channel errors become a DeviceSealException; this one must arrive with its own type.
    invoker.answer = []() -> Json { throw std::runtime_error("transport broke"); };
    EXPECT_THROW(runTask(seal.destroy()), std::runtime_error);
}

TEST(DeviceSeal, ExceptionText) {
    EXPECT_EQ(DeviceSealException("unavailable").message(), QStringLiteral("Device seal error: unavailable"));
    EXPECT_STREQ(DeviceSealException("busy").what(), "Device seal error: busy");
}

// A device-sealed store whose values stay in memory; only forgetting the device matters here.
class SealedMemoryStore final : public DeviceSealedStore {
public:
    using DeviceSealedStore::DeviceSealedStore;
    // Puts both flags in a state that a reset visibly changes.
    void markReady() {
        setHardwareBound(true);
        setDeviceKeyReady(true);
    }
    QCoro::Task<std::optional<std::string>> read(std::string key) override { co_return co_await _inner.read(key); }
    QCoro::Task<> write(std::string key, std::string value) override { co_await _inner.write(key, value); }
    QCoro::Task<> remove(std::string key) override { co_await _inner.remove(key); }

private:
    MemorySecretStore _inner;
};

TEST(DeviceSealedStore, ForgetDeviceResetsUnlessTheNativeSideFails) {
    // Declared before the store because the seal gets only a raw pointer to it.
    auto invoker = std::make_shared<ScriptedInvoker>();
    SealedMemoryStore store(std::make_shared<MethodChannelDeviceSeal>(invoker.get()));

    store.markReady();
    // An absent native side holds no key to destroy, so forgetting succeeds. hardwareBound goes
    // back to nullopt, meaning not known, rather than to false.
    invoker->answer = []() -> Json { throw ChannelNotHandled("zelvon/device_seal", "destroy"); };
    EXPECT_NO_THROW(runTask(store.forgetDevice()));
    EXPECT_EQ(store.hardwareBound(), std::nullopt);
    EXPECT_FALSE(store.deviceKeyReady());

    store.markReady();
    // A real failure may leave the key in place, so the exception reaches the caller and both
    // flags keep their values.
    invoker->answer = []() -> Json { throw ChannelCallError("keystore_error"); };
    EXPECT_THROW(runTask(store.forgetDevice()), DeviceSealException);
    EXPECT_EQ(store.hardwareBound(), std::optional<bool>(true));
    EXPECT_TRUE(store.deviceKeyReady());

    // No markReady here: the flags kept by the failed attempt are what this retry clears.
    invoker->answer = [] { return Json(nullptr); };
    EXPECT_NO_THROW(runTask(store.forgetDevice()));
    EXPECT_FALSE(store.deviceKeyReady());
}

} // namespace
