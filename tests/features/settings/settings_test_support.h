// The settings screens over a signed-in, unlocked account on the demo server: the state made as the core tests
// make it, an application scope holding the settings destination, time that moves only when told, recorded
// announcements and a clipboard in memory.
#pragma once

#include <memory>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/refresh_account_fixture.h"
#include "features/settings/settings_screen.h"
#include "platform/clipboard.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/secure_clipboard.h"
#include "widgets/snack_bar.h"

namespace zelvon::test {

inline const QString kSettingsLoginPassword = QStringLiteral("login password");

class SettingsScreenTest : public RefreshAccountFixture {
protected:
    RecordingAnnouncer announcer;
    MemoryClipboard clipboard;
    SecureClipboard secureClipboard{clipboard, clock};
    AppState* state = nullptr;
    std::unique_ptr<AppScope> scope;
    SettingsScreen* screen = nullptr;

    void SetUp() override {
        Clock::setDefault(&clock);
        Announcer::setCurrent(&announcer);
        Clipboard::setDefault(&clipboard);
        SecureClipboard::setGlobal(&secureClipboard);
    }
    void TearDown() override {
        scope.reset();
        SecureClipboard::setGlobal(nullptr);
        Clipboard::setDefault(nullptr);
        Announcer::setCurrent(nullptr);
        Clock::setDefault(nullptr);
    }

    // The account open (over the options given) and the settings shown.
    void show(QSize size = {1000, 800}, AppStateOptions options = {}) {
        state = &openAccount(std::move(options));
        state->devices = runTask(api->devices());
        for (const Device& device : state->devices)
            if (device.id == deviceId)
                state->device = device;
        scope = std::make_unique<AppScope>(*state);
        auto* layout = new QVBoxLayout(scope.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new SettingsScreen(*state, scope.get());
        layout->addWidget(screen);
        scope->resize(size);
        scope->show();
        settle();
    }

    // Lets queued work run and the 50 ms waits pass.
    void settle() {
        processEvents();
        clock.advance(std::chrono::milliseconds(50));
        processEvents();
    }

    template <typename T = QWidget> T* find(const char* name) const {
        T* found = scope->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }
    // The shown widget of that name (several pages may hold one).
    template <typename T = QWidget> T* shown(const char* name) const {
        for (T* widget : scope->findChildren<T*>(QString::fromLatin1(name)))
            if (widget->isVisible())
                return widget;
        ADD_FAILURE() << "nothing shown named " << name;
        return nullptr;
    }
    void click(const char* name) {
        QPushButton* button = shown<QPushButton>(name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << name << " is disabled";
        button->click();
    }
    // Waits for the condition while time moves on in small steps.
    bool waitUntil(const std::function<bool()>& condition) {
        return processEventsUntil([&] {
            clock.advance(std::chrono::milliseconds(10));
            return condition();
        });
    }
    // The dialog of that name once it is open.
    QDialog* dialog(const char* name) {
        QDialog* found = nullptr;
        waitUntil([&] {
            found = scope->findChild<QDialog*>(QString::fromLatin1(name));
            return found && found->isVisible();
        });
        EXPECT_NE(found, nullptr) << "no dialog " << name;
        return found;
    }
    QString snackText() const {
        auto* bar = scope->findChild<SnackBar*>(QStringLiteral("snackBar"));
        return bar && bar->isVisible() ? bar->text() : QString();
    }
};

} // namespace zelvon::test
