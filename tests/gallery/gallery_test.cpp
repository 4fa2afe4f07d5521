// The screen gallery: every page of the program drawn in the light and the dark theme, at the window's size
// and at the narrow size, into PNG files under the build folder (build/gallery/), fed from the demo server.
// A page that cannot be reached fails the test.
//
// A new screen adds itself with one row in galleryPages(): a name for the files, how to reach the page from a
// booted state on the demo server, and the object name of the widget that must then be shown.
#include <functional>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/theme.h"
#include "app/zelvon_app.h"
#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/demo/mock_zelvon_api.h"
#include "features/bridge/fill_consents.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

// What a row may use to reach its page.
struct GalleryContext {
    AppState& state;
    ZelvonApp& root;
    ManualClock& clock;
};

struct GalleryPage {
    // The file name's stem.
    const char* name;
    // Brings the state (and the views) to the page.
    std::function<void(GalleryContext&)> reach;
    // The object name of the widget that shows the page.
    const char* objectName;
};

void enterStage(GalleryContext& context, AppStage stage) {
    context.state.setStage(stage);
}

// The demo server's account, as the demo entry leaves the state once it is signed in.
void useDemoServer(GalleryContext& context) {
    context.state.api = std::make_shared<MockZelvonApi>(context.clock, Microseconds::zero());
    context.state.baseUrl = QStringLiteral("demo");
}

const std::vector<GalleryPage>& galleryPages() {
    static const std::vector<GalleryPage> pages = {
        {"splash", [](GalleryContext& c) { enterStage(c, AppStage::loading); }, "splash"},
        {"sign_in", [](GalleryContext& c) { enterStage(c, AppStage::signedOut); }, "authScreen"},
        {"sign_in_problem",
         [](GalleryContext& c) {
             c.state.error = QStringLiteral(
                 "The keys stored here were saved for a different device, or this computer's security chip no longer "
                 "has the key that protects them. They cannot be opened here.");
             c.state.sealProblem = SealProblem::otherDevice;
             enterStage(c, AppStage::signedOut);
         },
         "authScreen"},
        {"create_account",
         [](GalleryContext& c) {
             enterStage(c, AppStage::signedOut);
             test::processEvents();
             c.root.findChild<QPushButton*>(QStringLiteral("switchModeButton"))->click();
             c.root.findChild<QLineEdit*>(QStringLiteral("passwordField"))->setText(QStringLiteral("horse battery"));
         },
         "authScreen"},
        {"device_setup",
         [](GalleryContext& c) {
             useDemoServer(c);
             enterStage(c, AppStage::setupDevice);
         },
         "deviceSetupScreen"},
        {"pending_approval",
         [](GalleryContext& c) {
             useDemoServer(c);
             enterStage(c, AppStage::pendingApproval);
         },
         "pendingApprovalScreen"},
        {"confirm_account_key",
         [](GalleryContext& c) {
             useDemoServer(c);
             enterStage(c, AppStage::confirmAccountKey);
         },
         "confirmAccountKeyScreen"},
        {"recovery_code",
         [](GalleryContext& c) {
             useDemoServer(c);
             enterStage(c, AppStage::recoveryCode);
         },
         "recoveryCodeScreen"},
        {"lock", [](GalleryContext& c) { enterStage(c, AppStage::locked); }, "lockScreen"},
        {"home",
         [](GalleryContext& c) {
             useDemoServer(c);
             enterStage(c, AppStage::ready);
         },
         "homeShell"},
        {"home_requests",
         [](GalleryContext& c) {
             useDemoServer(c);
             enterStage(c, AppStage::ready);
             // A browser extension asking to be paired, and a fill request waiting for an answer.
             c.state.extensionRequest = QStringLiteral("jmkcbofgkhbnbkdpnfiobpkodgnnbmaa");
             c.state._fillConsents = std::make_shared<FillConsents>([state = &c.state] { state->notify(); }, c.clock);
             test::startTask(c.state._fillConsents->ask([] { return false; }, QStringLiteral("jmkcbofgkhbnbkdpnfio"),
                                                        QStringLiteral("i1"), QStringLiteral("Company mail"),
                                                        BridgeAsk::fill, QStringLiteral("mail.example.com:443"),
                                                        std::nullopt, QStringLiteral("ada@example.com")));
             c.state.notify();
         },
         "homeShell"},
    };
    return pages;
}

struct GallerySize {
    const char* name;
    QSize size;
};

constexpr GallerySize kSizes[] = {{"wide", QSize(1280, 720)}, {"narrow", QSize(600, 800)}};

QString galleryFolder() {
    // Test programs live in build/tests; the gallery goes beside them in build/gallery.
    QDir build(QCoreApplication::applicationDirPath());
    build.cdUp();
    return build.filePath(QStringLiteral("gallery"));
}

class Gallery : public ::testing::TestWithParam<Brightness> {};

TEST_P(Gallery, DrawsEveryPage) {
    const Brightness brightness = GetParam();
    const char* themeName = brightness == Brightness::dark ? "dark" : "light";
    const QString folder = galleryFolder();
    ASSERT_TRUE(QDir().mkpath(folder));

    for (const GalleryPage& page : galleryPages()) {
        SCOPED_TRACE(page.name);
        ManualClock clock;
        QTemporaryDir profile;
        AppState state(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [path = profile.filePath(
                                 QStringLiteral("settings.ini"))] { return std::make_unique<FileSettingsStore>(path); },
        });
        if (std::string_view(page.name) != "splash")
            test::runTask(state.boot());
        state.setThemeMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
        ZelvonApp root(state);
        GalleryContext context{state, root, clock};
        page.reach(context);
        test::processEvents();

        QWidget* shown = root.currentPage();
        QWidget* target = shown && shown->objectName() == QLatin1String(page.objectName)
                              ? shown
                              : root.findChild<QWidget*>(QString::fromLatin1(page.objectName));
        ASSERT_NE(target, nullptr) << "the page " << page.objectName << " could not be reached";
        ASSERT_TRUE(target->isVisibleTo(&root)) << "the page " << page.objectName << " is not shown";
        EXPECT_EQ(&currentTheme(), &buildTheme(brightness));

        for (const GallerySize& size : kSizes) {
            root.resize(size.size);
            root.show();
            test::processEvents();
            const QImage image = root.grab().toImage();
            ASSERT_EQ(image.size(), size.size * image.devicePixelRatio());
            const QString file =
                QDir(folder).filePath(QStringLiteral("%1_%2_%3.png")
                                          .arg(QString::fromLatin1(page.name), QString::fromLatin1(themeName),
                                               QString::fromLatin1(size.name)));
            ASSERT_TRUE(image.save(file)) << qPrintable(file);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, Gallery, ::testing::Values(Brightness::light, Brightness::dark),
                         [](const auto& info) { return info.param == Brightness::dark ? "dark" : "light"; });

} // namespace
} // namespace zelvon
