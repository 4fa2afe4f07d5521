#include <memory>

#include <gtest/gtest.h>

#include "core/passkeys/platform_passkey_signer.h"
#include "crypto/p256.h"
#include "platform/channel_messenger.h"
#include "platform/method_channel.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::runTask;

// The program's side and a native side joined by their ports; the native side answers "zelvon/p256" only
// when a test installs a handler.
class PlatformSignerTest : public ::testing::Test {
protected:
    PlatformSignerTest() {
        native->connectPeer(program->port());
        program->connectPeer(native->port());
    }

    std::unique_ptr<ChannelMessenger> native = std::make_unique<ChannelMessenger>();
    std::unique_ptr<ChannelMessenger> program = std::make_unique<ChannelMessenger>();
    MethodChannel nativeSide{*native, PlatformPasskeySigner::channelName};
    int nativeCalls = 0;
};

TEST_F(PlatformSignerTest, WithoutANativeSideTheSoftwareSignerServesForGood) {
    PlatformPasskeySigner signer(*program);
    const P256KeyPair pair = runTask(signer.generate());
    EXPECT_FALSE(signer.nativeAvailable());
    EXPECT_EQ(pair.x.size(), 32u);
    const Bytes message{1, 2, 3};
    // The software signer's nonces are deterministic: the same key and message give its exact signature.
    EXPECT_EQ(runTask(signer.sign(pair.pkcs8, message)), SoftwarePasskeySigner::signMessage(pair.pkcs8, message));

    // A native side that appears later is never asked again.
    nativeSide.setMethodCallHandler([this](const MethodCall&, MethodResult result) {
        ++nativeCalls;
        result.success(Bytes{9});
    });
    EXPECT_NE(runTask(signer.sign(pair.pkcs8, message)), Bytes{9});
    EXPECT_EQ(nativeCalls, 0);
}

TEST_F(PlatformSignerTest, UsesTheNativeAnswersAndFallsBackOnNull) {
    const P256KeyPair nativePair = SoftwarePasskeySigner::generateKeyPair();
    MethodCall lastCall;
    bool answerNull = false;
    nativeSide.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        ++nativeCalls;
        lastCall = call;
        if (answerNull)
            result.success();
        else if (call.method == "generate")
            result.success(ChannelMap{{"pkcs8", nativePair.pkcs8}, {"x", nativePair.x}, {"y", nativePair.y}});
        else
            result.success(Bytes{0x30, 0x06});
    });
    PlatformPasskeySigner signer(*program);

    const P256KeyPair pair = runTask(signer.generate());
    EXPECT_EQ(pair.pkcs8, nativePair.pkcs8);
    EXPECT_EQ(pair.y, nativePair.y);
    EXPECT_EQ(runTask(signer.sign(pair.pkcs8, Bytes{7})), (Bytes{0x30, 0x06}));
    EXPECT_EQ(lastCall.method, "sign");
    EXPECT_EQ(lastCall.arguments, ChannelValue(ChannelMap{{"pkcs8", nativePair.pkcs8}, {"message", Bytes{7}}}));

    // Null means "not here this time": the software signer answers, and the native side stays in use.
    answerNull = true;
    EXPECT_EQ(runTask(signer.sign(pair.pkcs8, Bytes{7})), SoftwarePasskeySigner::signMessage(pair.pkcs8, Bytes{7}));
    EXPECT_EQ(runTask(signer.generate()).x.size(), 32u);
    EXPECT_TRUE(signer.nativeAvailable());
    EXPECT_EQ(nativeCalls, 4);
}

TEST_F(PlatformSignerTest, NativeFailuresAndIncompleteKeysFailTheCall) {
    nativeSide.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
        if (call.method == "generate")
            result.success(ChannelMap{{"pkcs8", Bytes{1}}, {"x", Bytes(32, 2)}});
        else
            result.error("keystore_locked", "The key store is locked");
    });
    PlatformPasskeySigner signer(*program);
    EXPECT_THROW(runTask(signer.generate()), SignerError);
    try {
        runTask(signer.sign(Bytes{1}, Bytes{2}));
        ADD_FAILURE() << "a platform error must fail the call";
    } catch (const SignerError& error) {
        EXPECT_NE(std::string(error.what()).find("keystore_locked"), std::string::npos);
    }
    // An error is not a missing platform: the native side stays in use.
    EXPECT_TRUE(signer.nativeAvailable());
}

} // namespace
} // namespace zelvon
