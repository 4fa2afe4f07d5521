// What the tests of the shared views share: a shown window, time that moves only when told, announcements
// that are recorded, and a clipboard in memory.
#pragma once

#include <memory>

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/clipboard.h"
#include "support/run_task.h"
#include "widgets/accessibility.h"
#include "widgets/secure_clipboard.h"
#include "widgets/snack_bar.h"

namespace zelvon::test {

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setDefault(&clock);
        Announcer::setCurrent(&announcer);
        Clipboard::setDefault(&clipboard);
        SecureClipboard::setGlobal(&secureClipboard);
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
        view = new QWidget(window.get());
        view->show();
    }

    void TearDown() override {
        window.reset();
        SecureClipboard::setGlobal(nullptr);
        Clipboard::setDefault(nullptr);
        Announcer::setCurrent(nullptr);
        Clock::setDefault(nullptr);
    }

    SnackBar* snackBar() const { return window->findChild<SnackBar*>(QStringLiteral("snackBar")); }
    // The text of the bar while it shows, else empty.
    QString shownMessage() const {
        SnackBar* bar = snackBar();
        return bar && bar->isVisible() ? bar->text() : QString();
    }

    ManualClock clock;
    RecordingAnnouncer announcer;
    MemoryClipboard clipboard;
    SecureClipboard secureClipboard{clipboard, clock};
    std::unique_ptr<QWidget> window;
    QWidget* view = nullptr;
};

} // namespace zelvon::test
