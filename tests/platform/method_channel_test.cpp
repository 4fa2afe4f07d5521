/*
 * Joins two messengers in one process, each holding the other's port, so that a call sent on one
 * side runs a handler on the other and its answer comes back through the event loop. MethodChannel
 * adds method names, arguments and error answers on top of the plain bytes a ChannelMessenger
 * carries; both ends of a channel meet by using the same name. A test sets up the answering side,
 * starts a call, then processes events until the answer lands in a local the callback captured by
 * reference. The last two tests destroy one messenger while replies are still owed.
 */
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/channel_messenger.h"
#include "platform/method_channel.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::processEventsUntil;
using test::runTask;

// Two sides joined only by their C ports, as the runner and the module are.
struct TwoSides {
    // Held by pointer so that a test can destroy one side with reset() while the other lives on.
    std::unique_ptr<ChannelMessenger> runner = std::make_unique<ChannelMessenger>();
    std::unique_ptr<ChannelMessenger> module = std::make_unique<ChannelMessenger>();
    // Members are built before the constructor body runs, so both ports exist when they are
    // exchanged.
    TwoSides() {
        runner->connectPeer(module->port());
        module->connectPeer(runner->port());
    }
};

TEST(MethodChannel, CallsAHandlerOnTheOtherSideAndGetsItsResult) {
    TwoSides sides;
    MethodChannel host(*sides.runner, "zelvon/quick_access");
    // Takes a copy of the call, because the reference the handler gets is only known to be good
    // while the handler runs.
    std::optional<MethodCall> seen;
    host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        seen = call;
        result.success(ChannelMap{{"tray", true}, {"hotKey", false}});
    });
    MethodChannel app(*sides.module, "zelvon/quick_access");

    // 1 << 40 does not fit in 32 bits, so the comparison with seen->arguments below fails if the
    // number is narrowed on its way across.
    const ChannelValue answer = runTask(app.call("capabilities", ChannelMap{{"n", std::int64_t{1} << 40}}));
    EXPECT_EQ(answer, ChannelValue(ChannelMap{{"tray", true}, {"hotKey", false}}));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "capabilities");
    EXPECT_EQ(seen->arguments, ChannelValue(ChannelMap{{"n", std::int64_t{1} << 40}}));
}

TEST(MethodChannel, AnswersNotImplementedWithoutAHandlerOrForAnUnknownMethod) {
    TwoSides sides;
    MethodChannel app(*sides.module, "zelvon/secure_clipboard");
    // Nothing on the runner's side listens on this name yet. call() turns the not-implemented
    // answer into an exception.
    EXPECT_THROW(runTask(app.call("copySecret", ChannelMap{{"text", "x"}})), MissingChannelHandler);

    MethodChannel host(*sides.runner, "zelvon/secure_clipboard");
    host.setMethodCallHandler([](const MethodCall&, MethodResult result) { result.notImplemented(); });
    EXPECT_THROW(runTask(app.call("paste")), MissingChannelHandler);

    // The same answer through the callback form.
    std::optional<MethodResponse> response;
    // The handler set above belongs to another channel name, so this call finds none.
    MethodChannel other(*sides.module, "zelvon/windows_passkeys");
    other.invokeMethod("status", {}, [&](const MethodResponse& r) { response = r; });
    ASSERT_TRUE(processEventsUntil([&] { return response.has_value(); }));
    EXPECT_TRUE(response->isNotImplemented());
}

TEST(MethodChannel, CarriesErrorAnswersAndHandlerFailures) {
    TwoSides sides;
    MethodChannel host(*sides.runner, "zelvon/windows_passkeys");
    // A handler can fail in two ways: an explicit error() passes its code, message and details on,
    // while an exception that leaves the handler is answered with the code "error" and its what()
    // text as the message.
    host.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
        if (call.method == "register")
            result.error("refused", "The platform refused.", ChannelList{std::int32_t{5}});
        else
            throw std::runtime_error("boom");
    });
    MethodChannel app(*sides.module, "zelvon/windows_passkeys");
    try {
        runTask(app.call("register"));
        // Reached only when the call returns normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const ChannelMethodError& e) {
        // The parentheses around the expected value keep the macro from splitting the braced list
        // at its commas.
        EXPECT_EQ(e.error(), (MethodError{"refused", "The platform refused.", ChannelList{std::int32_t{5}}}));
    }
    try {
        runTask(app.call("status"));
        ADD_FAILURE() << "no error";
    } catch (const ChannelMethodError& e) {
        EXPECT_EQ(e.error().code, "error");
        EXPECT_EQ(e.error().message, "boom");
    }
}

TEST(MethodChannel, AHandlerMayAnswerLaterAndADroppedResultAnswersNotImplemented) {
    TwoSides sides;
    MethodChannel host(*sides.runner, "zelvon/windows_passkeys");
    std::optional<MethodResult> kept;
    // Keeping a copy of the result leaves the call open after the handler returns. For another
    // method, such as "forgotten" below, the last copy goes away unanswered, and that itself
    // answers not implemented.
    host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        if (call.method == "verifyUser")
            kept = result;
    });
    MethodChannel app(*sides.module, "zelvon/windows_passkeys");

    auto later = test::startTask(app.call("verifyUser"));
    ASSERT_TRUE(processEventsUntil([&] { return kept.has_value(); }));
    // One more round of events gives an answer sent too early the chance to arrive before the
    // check that the call is still open.
    test::processEvents();
    EXPECT_FALSE(later->done);
    kept->success(ChannelMap{{"outcome", "verified"}});
    // Only the first answer counts, so get() below still returns the map and not this text.
    kept->success("a second answer is dropped");
    ASSERT_TRUE(processEventsUntil([&] { return later->done; }));
    EXPECT_EQ(later->get(), ChannelValue(ChannelMap{{"outcome", "verified"}}));

    EXPECT_THROW(runTask(app.call("forgotten")), MissingChannelHandler);
}

TEST(MethodChannel, NeverAnswersInsideTheCall) {
    TwoSides sides;
    MethodChannel host(*sides.runner, "zelvon/quick_access");
    host.setMethodCallHandler([](const MethodCall&, MethodResult result) { result.success(true); });
    MethodChannel app(*sides.module, "zelvon/quick_access");
    bool answered = false;
    app.invokeMethod("showTray", {}, [&](const MethodResponse& r) { answered = r.isSuccess(); });
    // Checked before events are processed: the handler answers at once, so true here would mean
    // the callback ran inside invokeMethod().
    EXPECT_FALSE(answered);
    ASSERT_TRUE(processEventsUntil([&] { return answered; }));

    // A messenger without a peer also answers through the event loop, with empty bytes, which
    // stand for not implemented.
    ChannelMessenger alone;
    bool aloneAnswered = false;
    alone.send("zelvon/quick_access", {0x00}, [&](const Bytes& a) { aloneAnswered = a.empty(); });
    EXPECT_FALSE(aloneAnswered);
    ASSERT_TRUE(processEventsUntil([&] { return aloneAnswered; }));
}

TEST(MethodChannel, AnswersACallThatCannotBeReadWithAnError) {
    TwoSides sides;
    MethodChannel host(*sides.runner, "zelvon/quick_access");
    bool called = false;
    host.setMethodCallHandler([&](const MethodCall&, MethodResult) { called = true; });
    std::optional<MethodResponse> response;
    // Sent below the method layer, so the bytes reach the host channel without having been encoded
    // as a call. The host fails to read them and answers an error envelope itself, before its
    // handler is involved.
    sides.module->send("zelvon/quick_access", {0x03, 0x01},
                       [&](const Bytes& answer) { response = StandardMethodCodec::decodeEnvelope(answer); });
    ASSERT_TRUE(processEventsUntil([&] { return response.has_value(); }));
    ASSERT_TRUE(response->isError());
    EXPECT_EQ(response->error().code, "malformed_call");
    EXPECT_FALSE(called);

    // An answer that cannot be read reaches a caller as a codec failure.
    sides.runner->setMessageHandler("zelvon/bad", [](const Bytes&, ChannelReply reply) { reply.send(Bytes{0x07}); });
    MethodChannel bad(*sides.module, "zelvon/bad");
    EXPECT_THROW(runTask(bad.call("x")), ChannelCodecError);
}

TEST(ChannelMessenger, ASideThatGoesAwayAnswersWhatItOwesAndWhatItWaitsFor) {
    TwoSides sides;
    // The module keeps a call from the runner unanswered, and waits for one the runner keeps.
    std::optional<ChannelReply> moduleKeeps;
    sides.module->setMessageHandler("zelvon/module", [&](const Bytes&, ChannelReply r) { moduleKeeps = r; });
    std::optional<ChannelReply> runnerKeeps;
    sides.runner->setMessageHandler("zelvon/runner", [&](const Bytes&, ChannelReply r) { runnerKeeps = r; });

    std::optional<Bytes> runnerGot;
    sides.runner->send("zelvon/module", {0x00}, [&](const Bytes& a) { runnerGot = a; });
    bool moduleCallbackRan = false;
    sides.module->send("zelvon/runner", {0x00}, [&](const Bytes&) { moduleCallbackRan = true; });
    // Both messages must have arrived before the module goes; otherwise the test would cover
    // undelivered messages and not unanswered ones.
    ASSERT_TRUE(processEventsUntil([&] { return moduleKeeps && runnerKeeps; }));

    // moduleKeeps still holds its reply here, so the empty answer the runner gets comes from the
    // messenger's end and not from a dropped reply.
    sides.module.reset();
    ASSERT_TRUE(processEventsUntil([&] { return runnerGot.has_value(); }));
    EXPECT_TRUE(runnerGot->empty());
    EXPECT_FALSE(sides.runner->hasPeer());
    // The runner can no longer answer the gone module; its answer is dropped, not delivered.
    EXPECT_TRUE(runnerKeeps->answered());
    runnerKeeps->send(Bytes{0x00, 0x00});
    // Released before events are processed, so that a callback set off by this or by the late send
    // above would have run by the check below.
    moduleKeeps.reset();
    test::processEvents();
    EXPECT_FALSE(moduleCallbackRan);

    // Later calls answer not implemented.
    std::optional<Bytes> after;
    sides.runner->send("zelvon/module", {0x00}, [&](const Bytes& a) { after = a; });
    ASSERT_TRUE(processEventsUntil([&] { return after.has_value(); }));
    EXPECT_TRUE(after->empty());
}

TEST(ChannelMessenger, CallsWaitingForTheOtherSideAnswerNotImplementedWhenItGoes) {
    TwoSides sides;
    std::optional<ChannelReply> kept;
    sides.runner->setMessageHandler("zelvon/runner", [&](const Bytes&, ChannelReply r) { kept = r; });
    MethodChannel app(*sides.module, "zelvon/runner");
    // Started without waiting, since the runner keeps the reply and the call cannot finish while
    // both sides live.
    auto waiting = test::startTask(app.call("slow"));
    ASSERT_TRUE(processEventsUntil([&] { return kept.has_value(); }));
    // The kept reply outlives its messenger; the messenger's end alone must finish the waiting
    // call.
    sides.runner.reset();
    ASSERT_TRUE(processEventsUntil([&] { return waiting->done; }));
    EXPECT_THROW(waiting->get(), MissingChannelHandler);
}

} // namespace
} // namespace zelvon
