/*
 * Checks how a failure becomes a sentence, how guard() runs an action and reports its outcome in
 * the snack bar, and how BusyState wraps work with a short wait and disabled controls. The actions
 * are small coroutines that fail, succeed, wait on the clock or note that they began. Time moves
 * when a test advances the manual clock, which lets it stop inside a wait and hide or delete the
 * view there. Outcomes are read from the returned bool, the bar's text and the recorded
 * announcements.
 */
#include <stdexcept>

#include <QPushButton>
#include <gtest/gtest.h>

#include "core/api/api_exception.h"
#include "core/device/device_seal.h"
#include "core/device/keyring_data.h"
#include "crypto/encoding.h"
#include "widget_test_support.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/snack_bar.h"

namespace zelvon {
namespace {

using test::runTask;
using test::startTask;

// A failure kind of another part of the program, with its sentence installed the way that part does it.
struct ApprovalIncompleteForTest : std::exception {
    long long approved;
    long long required;
    ApprovalIncompleteForTest(long long a, long long r)
        : approved(a)
        , required(r) {}
};

QCoro::Task<> failWith(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    // Not reached, but it makes the function a coroutine, so the failure is kept in the task and
    // comes out when that is awaited, not from the call.
    co_return;
}

QCoro::Task<> succeed() {
    co_return;
}

QCoro::Task<> waitOn(ManualClock& clock, std::chrono::seconds delay) {
    co_await clock.sleep(delay);
}

TEST(DescribeError, GivesTheSentenceOfEachFailureKind) {
    // A static, so the sentence is installed once per process even when the test is repeated.
    static const bool installed = [] {
        addFailureSentence([](const std::exception_ptr& failure) -> std::optional<QString> {
            try {
                // Rethrowing is the way to learn the type inside an exception_ptr.
                std::rethrow_exception(failure);
            } catch (const ApprovalIncompleteForTest& e) {
                return approvalIncompleteSentence(e.approved, e.required);
            } catch (...) {
                // No value means the failure belongs to someone else; the other rows still get
                // their sentences with this handler installed.
                return std::nullopt;
            }
        });
        return true;
    }();
    (void)installed;
    struct Case {
        const char* name;
        std::exception_ptr failure;
        QString sentence;
    };
    // An ApiException's own text is shown as it is, but the inner texts of CryptoError and
    // logic_error are not. The 29 seconds left are worded as 30, so nobody is told too short a
    // time. The thrown 42 is not a std::exception and gets the general sentence.
    const Case cases[] = {
        {"server failure", std::make_exception_ptr(ApiException(QStringLiteral("The server is busy."))),
         QStringLiteral("The server is busy.")},
        {"approval incomplete", std::make_exception_ptr(ApprovalIncompleteForTest(1, 3)),
         QStringLiteral("Approved by 1 of 3 so far. It opens once 3 approvers have agreed.")},
        {"locked out", std::make_exception_ptr(LockedOut(std::chrono::seconds(29))),
         QStringLiteral("Too many attempts. Try again in 30 seconds.")},
        {"wrong password", std::make_exception_ptr(WrongPassword()), QStringLiteral("That password is not correct.")},
        {"key wiped", std::make_exception_ptr(CryptoError(CryptoErrorCode::keyWiped, QStringLiteral("x"))),
         QStringLiteral("The vault locked before this finished. Unlock and try again.")},
        {"decrypt failed", std::make_exception_ptr(CryptoError(CryptoErrorCode::decryptFailed, QStringLiteral("x"))),
         QStringLiteral("Something went wrong. Please try again.")},
        {"device seal", std::make_exception_ptr(DeviceSealException("unavailable")),
         QStringLiteral("This device's secure storage could not be used just now. Make sure the computer is unlocked "
                        "and try again.")},
        {"programming failure", std::make_exception_ptr(std::logic_error("index out of range")),
         QStringLiteral("Something went wrong. Please try again.")},
        {"not even an exception", std::make_exception_ptr(42),
         QStringLiteral("Something went wrong. Please try again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describeError(c.failure), c.sentence);
    }
    EXPECT_EQ(describeError(WrongPassword()), QStringLiteral("That password is not correct."));
}

using Guard = test::ViewTest;

TEST_F(Guard, ShowsAFailingActionsSentenceInTheSnackBarAndAnswersNo) {
    const auto failure = std::make_exception_ptr(CryptoError(CryptoErrorCode::keyWiped, QStringLiteral("wiped")));
    // guard() catches the failure and answers false; the success text Saved must not appear.
    const bool ok = runTask(guard(
        view, [failure] { return failWith(failure); }, QStringLiteral("Saved")));
    EXPECT_FALSE(ok);
    EXPECT_EQ(shownMessage(), QStringLiteral("The vault locked before this finished. Unlock and try again."));
    EXPECT_TRUE(snackBar()->isError());
    EXPECT_EQ(snackBar()->property("error").toBool(), true);
    ASSERT_EQ(announcer.announcements.size(), 1u);
    EXPECT_TRUE(announcer.announcements[0].assertive);
    EXPECT_EQ(announcer.announcements[0].window, window.get());
}

TEST_F(Guard, ShowsTheSuccessTextPolitelyOnlyWhenOneIsGiven) {
    EXPECT_TRUE(runTask(guard(view, [] { return succeed(); })));
    EXPECT_EQ(shownMessage(), QString());
    EXPECT_TRUE(announcer.announcements.empty());

    EXPECT_TRUE(runTask(guard(
        view, [] { return succeed(); }, QStringLiteral("Saved"))));
    EXPECT_EQ(shownMessage(), QStringLiteral("Saved"));
    EXPECT_FALSE(snackBar()->isError());
    ASSERT_EQ(announcer.announcements.size(), 1u);
    EXPECT_FALSE(announcer.announcements[0].assertive);
}

TEST_F(Guard, AViewHiddenDuringTheActionGetsNoMessageButTheAnswerStillComes) {
    auto out = startTask(guard(
        view, [this] { return waitOn(clock, std::chrono::seconds(1)); }, QStringLiteral("Done")));
    // startTask has run the action as far as its sleep, so the view goes away halfway through.
    view->hide();
    clock.advance(std::chrono::seconds(1));
    // Advancing the clock resumes the waiting task directly, so no event loop run comes before
    // this check.
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(out->get());
    EXPECT_EQ(shownMessage(), QString());
    EXPECT_TRUE(announcer.announcements.empty());
}

TEST_F(Guard, ANewMessageReplacesTheShowingOneAndEachLastsFourSeconds) {
    showMessage(view, QStringLiteral("First"));
    clock.advance(std::chrono::seconds(3));
    showMessage(view, QStringLiteral("Second"), true);
    EXPECT_EQ(shownMessage(), QStringLiteral("Second"));
    EXPECT_EQ(window->findChildren<SnackBar*>().size(), 1);
    // The first message's time is over, but the second keeps its full 4 seconds.
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(shownMessage(), QStringLiteral("Second"));
    // Second came at 3 seconds, so its time is up at 3 + 4 = 7, which the clock reaches here with
    // 3 + 2 + 2.
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(shownMessage(), QString());
    EXPECT_EQ(announcer.messages(), (QStringList{QStringLiteral("First"), QStringLiteral("Second")}));
}

TEST_F(Guard, TheBarIsNarrowerThanANarrowWindowAndOtherwiseHasTheThemeWidth) {
    // 470 - 24 = 446 leaves 12 pixels on each side. The two wider windows give 420, placed at x 30
    // and 430, so the bar in the smallest window is the widest.
    for (const auto& [windowWidth, barWidth] : {std::pair{470, 446}, std::pair{480, 420}, std::pair{1280, 420}}) {
        SCOPED_TRACE(windowWidth);
        window->resize(windowWidth, 600);
        showMessage(view, QStringLiteral("Copied"));
        EXPECT_EQ(snackBar()->width(), barWidth);
        EXPECT_EQ(snackBar()->x(), (windowWidth - barWidth) / 2);
    }
}

QCoro::Task<> noteStart(bool* started) {
    *started = true;
    co_return;
}

TEST_F(Guard, BusyStateSetsTheFlagAndDisablesButtonsBeforeTheWorkStarts) {
    auto* button = new QPushButton(QStringLiteral("Save"), view);
    auto* indicator = new QWidget(view);
    BusyState busy(view, clock);
    busy.addControl(button);
    busy.setIndicator(indicator);
    // isVisibleTo() asks about the indicator's state relative to the view, whether or not the view
    // is on screen.
    EXPECT_FALSE(indicator->isVisibleTo(view));
    bool started = false;
    auto out = startTask(busy.run([&started] { return noteStart(&started); }, QStringLiteral("Saved")));
    // run() has set all this before its first wait, so a second click cannot start the work again
    // while the event loop goes on.
    EXPECT_TRUE(busy.busy());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(indicator->isVisibleTo(view));
    EXPECT_FALSE(started);
    // A second run while busy is refused.
    EXPECT_FALSE(runTask(busy.run([&started] { return noteStart(&started); })));

    clock.advance(std::chrono::milliseconds(49));
    EXPECT_FALSE(started);
    // 49 + 1 completes the 50 milliseconds that run() waits before it calls the work.
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(out->get());
    EXPECT_TRUE(started);
    EXPECT_FALSE(busy.busy());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(indicator->isVisibleTo(view));
    EXPECT_EQ(shownMessage(), QStringLiteral("Saved"));
}

TEST_F(Guard, BusyStateDoesNotStartTheWorkOfAViewHiddenDuringTheWait) {
    auto* button = new QPushButton(QStringLiteral("Save"), view);
    auto* busy = new BusyState(view, clock);
    busy->addControl(button);
    bool started = false;
    auto out = startTask(busy->run([&started] { return noteStart(&started); }, QStringLiteral("Saved")));
    view->hide();
    clock.advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(out->done);
    // False, because the work never began; a view hidden during a guard() action, as tested above,
    // still gets true.
    EXPECT_FALSE(out->get());
    EXPECT_FALSE(started);
    EXPECT_FALSE(busy->busy());
    EXPECT_EQ(shownMessage(), QString());

    // A view deleted during the wait: nothing runs and nothing breaks.
    auto* other = new QWidget(window.get());
    other->show();
    auto* otherBusy = new BusyState(other, clock);
    auto gone = startTask(otherBusy->run([&started] { return noteStart(&started); }));
    // The wait is still pending when the view goes. Once the clock ends it below, run() must find
    // the view gone and answer false through the result object, which does not depend on the view.
    delete other;
    clock.advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(gone->done);
    EXPECT_FALSE(gone->get());
    EXPECT_FALSE(started);
}

} // namespace
} // namespace zelvon
