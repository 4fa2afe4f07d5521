// What the tests of the trash, history, request and approval views share: an opened account on the demo server
// with a manual clock, a scope that shows one view as the shell holds it, and small finders for what the user sees.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/app_state/requests_fixture.h"
#include "support/run_task.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/field_tiles.h"
#include "widgets/page_parts.h"
#include "widgets/secure_clipboard.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {

class VaultPagesTest : public RequestsFixture {
protected:
    RecordingAnnouncer announcer;
    MemoryClipboard clipboard;
    SecureClipboard secureClipboard{clipboard, clock};
    std::unique_ptr<AppScope> scope;

    void SetUp() override {
        RequestsFixture::SetUp();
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
        RequestsFixture::TearDown();
    }

    // Lets the busy pauses, timers and server answers run until the condition holds.
    template <typename Pred> bool settle(Pred&& condition) {
        return processEventsUntil(
            [&] {
                clock.advance(std::chrono::milliseconds(50));
                return condition();
            },
            std::chrono::seconds(60));
    }
    // A few turns of the event loop with the clock moving, for work whose end shows nothing.
    void settleTurns(int turns = 20) {
        for (int i = 0; i < turns; ++i) {
            clock.advance(std::chrono::milliseconds(50));
            processEvents();
        }
    }

    // The view in a shown scope of the state, as the shell holds it.
    template <typename View, typename... Args> View* show(AppState& state, Args&&... args) {
        scope = std::make_unique<AppScope>(state);
        scope->resize(1100, 900);
        auto* layout = new QVBoxLayout(scope.get());
        auto* view = new View(std::forward<Args>(args)..., scope.get());
        layout->addWidget(view);
        scope->show();
        settle([] { return true; });
        return view;
    }

    QString message() {
        SnackBar* bar = nullptr;
        for (SnackBar* found : scope->findChildren<SnackBar*>(QStringLiteral("snackBar")))
            if (found->isVisible())
                bar = found;
        return bar ? bar->text() : QString();
    }

    // The shown dialog with the object name, waiting for it to open.
    QDialog* dialog(const char* name) {
        QDialog* shown = nullptr;
        settle([&] {
            shown = nullptr;
            for (QDialog* found : scope->findChildren<QDialog*>(QString::fromLatin1(name)))
                if (found->isVisible())
                    shown = found;
            return shown != nullptr;
        });
        return shown;
    }

    template <typename T = QWidget> static T* named(QWidget* parent, const char* name) {
        for (T* found : parent->findChildren<T*>(QString::fromLatin1(name)))
            if (found->isVisible())
                return found;
        return nullptr;
    }

    // The visible buttons or labels with the text.
    template <typename T> static std::vector<T*> withText(QWidget* parent, const QString& text) {
        std::vector<T*> out;
        for (T* found : parent->findChildren<T*>())
            if (found->isVisible() && found->text() == text)
                out.push_back(found);
        return out;
    }
    static bool shows(QWidget* parent, const QString& text) { return !withText<QLabel>(parent, text).empty(); }

    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Answers the confirmation with the button; answers its title and message, one per line.
    QString confirmWith(const char* button = "confirmButton") {
        QDialog* asked = dialog("confirmDialog");
        EXPECT_NE(asked, nullptr);
        if (!asked)
            return QString();
        const QString text = asked->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text() + QLatin1Char('\n') +
                             asked->findChild<QLabel*>(QStringLiteral("dialogMessage"))->text();
        QTest::mouseClick(asked->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
        return text;
    }

    // Reveals the tile and answers what it shows.
    QString reveal(SecretTile* shown) {
        QTest::mouseClick(shown->toggleButton(), Qt::LeftButton);
        EXPECT_TRUE(settle([&] { return shown->isRevealed(); }));
        return shown->valueLabel()->text();
    }
};

} // namespace zelvon::test
