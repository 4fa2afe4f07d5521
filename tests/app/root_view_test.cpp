// The root view over a real state on the demo fixture: the page of each stage, activity for the idle lock, the
// scope's two ways to the state, and the theme the user chose.
#include <chrono>
#include <functional>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/stage_pages.h"
#include "app/zelvon_app.h"
#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/idle_lock.h"
#include "core/demo/mock_zelvon_api.h"
#include "support/run_task.h"
#include "widgets/app_scope.h"
#include "widgets/theme.h"

namespace zelvon {
namespace {

using test::processEvents;

class RootView : public ::testing::Test {
protected:
    ManualClock clock;
    QTemporaryDir profile;
    AppState state{AppStateOptions{
        .clock = &clock,
        .secretStore = std::make_shared<MemorySecretStore>(),
        .biometricStore = std::make_shared<MemoryBiometricStore>(),
        .openSettings = [path = profile.filePath(
                             QStringLiteral("settings.ini"))] { return std::make_unique<FileSettingsStore>(path); },
        .seedDemoData = false,
    }};
    std::unique_ptr<ZelvonApp> root = std::make_unique<ZelvonApp>(state);

    void SetUp() override {
        root->resize(1280, 720);
        root->show();
    }

    QString shownPage() const { return root->currentPage() ? root->currentPage()->objectName() : QString(); }
};

TEST_F(RootView, ShowsTheSplashUntilBootSetsAStage) {
    EXPECT_EQ(shownPage(), QStringLiteral("splash"));
    auto boot = test::startTask(state.boot());
    processEvents();
    ASSERT_TRUE(test::processEventsUntil([&] { return boot->done; }));
    EXPECT_EQ(state.stage, AppStage::signedOut);
    ASSERT_TRUE(test::processEventsUntil([&] { return shownPage() == QStringLiteral("authScreen"); }));
}

// Once the splash is drawn, the sign-in page is made ahead, hidden; the stage boot sets then decides: signed out
// shows that same page, brought up to the state as it was when the stage came; any other stage drops it.
TEST_F(RootView, TheSignInPageMadeWhileTheStateLoadsIsShownOrDroppedByTheNextStage) {
    const struct {
        AppStage next;
        bool shownAhead;
    } cases[] = {{AppStage::signedOut, true}, {AppStage::locked, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(appStageName(c.next)));
        state.setStage(AppStage::loading);
        root = std::make_unique<ZelvonApp>(state);
        root->resize(1280, 720);
        root->show();
        ASSERT_TRUE(test::processEventsUntil([&] { return root->findChild<QWidget*>(QStringLiteral("authScreen")); }));
        QPointer<QWidget> ahead = root->findChild<QWidget*>(QStringLiteral("authScreen"));
        EXPECT_EQ(shownPage(), QStringLiteral("splash"));
        EXPECT_FALSE(ahead->isVisible());

        state.error = QStringLiteral("The encryption library could not be loaded.");
        state.setStage(c.next);
        processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(shownPage(), stagePage(c.next).objectName);
        EXPECT_EQ(root->currentPage() == ahead.data() && ahead, c.shownAhead);
        EXPECT_EQ(ahead.isNull(), !c.shownAhead);
        if (c.shownAhead) {
            auto* error = root->currentPage()->findChild<QLabel*>(QStringLiteral("authError"));
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(error->isVisible());
            EXPECT_EQ(error->text(), *state.error);
        }
        EXPECT_EQ(root->findChildren<QWidget*>(QStringLiteral("authScreen")).size(), c.shownAhead ? 1 : 0);
        state.error.reset();
    }
}

TEST_F(RootView, ShowsOnePageForEachStageFromTheOneTable) {
    ASSERT_EQ(stagePages().size(), static_cast<std::size_t>(kAppStageCount));
    for (int index = 0; index < kAppStageCount; ++index) {
        const auto stage = static_cast<AppStage>(index);
        EXPECT_EQ(stagePages()[index].stage, stage);
        state.setStage(stage);
        processEvents();
        SCOPED_TRACE(qPrintable(appStageName(stage)));
        EXPECT_EQ(shownPage(), stagePage(stage).objectName);
        EXPECT_EQ(root->shownStage(), stage);
        EXPECT_TRUE(root->currentPage()->isVisible());
    }
}

TEST_F(RootView, AStageChangeDropsThePageWithItsOpenDialog) {
    state.setStage(AppStage::locked);
    processEvents();
    QPointer<QWidget> lockPage = root->currentPage();
    auto* confirm = new QDialog(lockPage);
    confirm->setWindowModality(Qt::WindowModal);
    bool answered = false;
    QObject::connect(confirm, &QDialog::finished, [&](int result) { answered = result == QDialog::Rejected; });
    confirm->show();
    QPointer<QDialog> dialog = confirm;

    // A notification that keeps the stage keeps the page and its dialog.
    state.notify();
    processEvents();
    EXPECT_EQ(root->currentPage(), lockPage.data());
    EXPECT_TRUE(dialog && dialog->isVisible());

    state.setStage(AppStage::signedOut);
    processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(lockPage.isNull());
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(answered); // whoever waited for the dialog hears that it ended
    EXPECT_EQ(shownPage(), QStringLiteral("authScreen"));
}

TEST_F(RootView, KeysPressesAndWheelTurnsCountAsActivityButMovesDoNot) {
    IdleLock& idle = state.part<IdleLock>();
    state.setStage(AppStage::ready);
    processEvents();
    // Activity starts the idle-lock timer again: each step below starts from a stopped timer and tells whether the
    // event started it.
    const auto noted = [&](const std::function<void()>& event) {
        state.setAutoLockMinutes(0);
        state.autoLockMinutes = 5;
        EXPECT_FALSE(idle.autoLockPending());
        event();
        return idle.autoLockPending();
    };
    auto* field = new QLineEdit(root->currentPage());
    field->setObjectName(QStringLiteral("probeField"));
    field->show();
    field->setFocus();
    processEvents();

    // A key held down: every repeat counts, and the keystrokes still reach the field.
    EXPECT_TRUE(noted([&] { QTest::keyPress(field, Qt::Key_A); }));
    EXPECT_TRUE(noted([&] { QTest::keyPress(field, Qt::Key_A, Qt::NoModifier, -1); }));
    EXPECT_TRUE(noted([&] {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true);
        QApplication::sendEvent(field, &repeat);
    }));
    EXPECT_TRUE(noted([&] { QTest::keyRelease(field, Qt::Key_A); }));
    EXPECT_EQ(field->text(), QStringLiteral("aaa"));

    EXPECT_FALSE(noted([&] {
        QTest::mouseMove(root->currentPage(), QPoint(30, 30));
        QTest::mouseMove(root->currentPage(), QPoint(60, 90));
    }));

    // The press counts, not the release.
    EXPECT_TRUE(noted([&] { QTest::mousePress(root->currentPage(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40)); }));
    EXPECT_FALSE(
        noted([&] { QTest::mouseRelease(root->currentPage(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40)); }));

    EXPECT_TRUE(noted([&] {
        QWheelEvent wheel(QPointF(50, 50), root->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(root->currentPage(), &wheel);
    }));
}

TEST_F(RootView, TheLifecycleReachesTheStateAndTheDesktopNeverCoversTheWindow) {
    IdleLock& idle = state.part<IdleLock>();
    const TimePoint hidden = clock.now();
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationHidden);
    EXPECT_EQ(idle.backgroundedAt(), hidden);
    // Losing the focus is no new stay in the background: the time of the first one is kept.
    clock.advance(std::chrono::seconds(30));
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(idle.backgroundedAt(), hidden);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(idle.backgroundedAt());
    clock.advance(std::chrono::seconds(30));
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationSuspended);
    EXPECT_EQ(idle.backgroundedAt(), clock.now());
    EXPECT_FALSE(root->findChild<QWidget*>(QStringLiteral("privacyCover"))->isVisible());
}

TEST_F(RootView, InstallsTheClipboardHook) {
    ASSERT_TRUE(static_cast<bool>(state.clearClipboardHook));
    state.clearClipboardHook(); // a no-op until the clipboard service installs itself
}

// A view that reads the state through its scope.
TEST_F(RootView, AViewThatDependsOnTheScopeRefreshesOncePerTurnAndAReaderNever) {
    auto* dependent = new QWidget(root->currentPage());
    auto* reader = new QWidget(root->currentPage());
    int refreshes = 0;
    AppState& seen = AppScope::of(dependent, [&] { ++refreshes; });
    EXPECT_EQ(&seen, &state);
    EXPECT_EQ(&AppScope::read(reader), &state);

    state.notify();
    state.notify();
    state.setNavIndex(2);
    EXPECT_EQ(refreshes, 0);
    processEvents();
    EXPECT_EQ(refreshes, 1);

    QWidget outside;
    EXPECT_THROW(AppScope::read(&outside), std::logic_error);
}

TEST_F(RootView, FollowsTheThemeModeTheUserChose) {
    setSystemPrefersDark(false);
    state.setThemeMode(ThemeMode::system);
    processEvents();
    EXPECT_EQ(&currentTheme(), &buildTheme(Brightness::light));
    state.setThemeMode(ThemeMode::dark);
    // At once, before the screens' own refreshes run: they draw in the new theme's colours.
    EXPECT_EQ(&currentTheme(), &buildTheme(Brightness::dark));
    processEvents();
    EXPECT_EQ(&currentTheme(), &buildTheme(Brightness::dark));
    EXPECT_EQ(qApp->palette().color(QPalette::Window), QColor(QStringLiteral("#0A0F1A")));
    state.setThemeMode(ThemeMode::light);
    processEvents();
    EXPECT_EQ(qApp->palette().color(QPalette::Window), QColor(QStringLiteral("#F6F8FB")));

    setSystemPrefersDark(true);
    state.setThemeMode(ThemeMode::system);
    processEvents();
    EXPECT_EQ(&currentTheme(), &buildTheme(Brightness::dark));
    setSystemPrefersDark(false);
}

// The share of the picture's pixels in the colour.
double shareOfColour(const QImage& image, const QColor& colour) {
    qint64 count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y).rgb() == colour.rgb();
    return double(count) / double(image.width() * image.height());
}

TEST_F(RootView, ChoosingAThemeRepaintsTheOpenPageAtOnce) {
    state.api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    state.baseUrl = QStringLiteral("demo");
    state.setThemeMode(ThemeMode::light);
    state.setNavIndex(3);
    state.setStage(AppStage::ready);
    QApplication::setActiveWindow(root.get());
    ASSERT_TRUE(test::processEventsUntil([&] { return root->findChild<QPushButton*>(QStringLiteral("themeDark")); }));
    auto* dark = root->findChild<QPushButton*>(QStringLiteral("themeDark"));
    ASSERT_TRUE(dark->isVisible());
    processEvents();

    // What the window shows is its backing store, not a fresh drawing: a page left unpainted keeps its old colours
    // there.
    const auto shown = [&] { return root->screen()->grabWindow(root->winId()).toImage(); };
    const QColor lightSurface = buildTheme(Brightness::light).color(ColorRole::surface);
    const QColor darkSurface = buildTheme(Brightness::dark).color(ColorRole::surface);
    ASSERT_GT(shareOfColour(shown(), lightSurface), 0.2);

    QTest::mouseClick(dark, Qt::LeftButton);
    processEvents();
    EXPECT_EQ(state.themeMode, ThemeMode::dark);
    EXPECT_TRUE(dark->isChecked());
    const QImage after = shown();
    EXPECT_LT(shareOfColour(after, lightSurface), 0.001);
    EXPECT_GT(shareOfColour(after, darkSurface), 0.2);
}

} // namespace
} // namespace zelvon
