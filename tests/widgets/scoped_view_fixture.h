// What the tests of views over an opened account share, whichever account fixture they start from: the manual clock,
// a recording announcer and a memory clipboard installed as the program's own, a scope that shows one view as the
// shell holds it, and waiting while the clock moves.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "support/run_task.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/field_tiles.h"
#include "widgets/secure_clipboard.h"
#include "widgets/snack_bar.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {

template <typename AccountFixture> class ScopedViewTest : public AccountFixture {
protected:
    RecordingAnnouncer announcer;
    MemoryClipboard clipboard;
    SecureClipboard secureClipboard{clipboard, this->clock};
    std::unique_ptr<AppScope> scope;

    void SetUp() override {
        AccountFixture::SetUp();
        Clock::setDefault(&this->clock);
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
        AccountFixture::TearDown();
    }

    // Lets the busy pauses, timers and server answers run, the clock moving, until the condition holds.
    template <typename Pred> bool settle(Pred&& condition) {
        return processEventsUntil(
            [&] {
                this->clock.advance(std::chrono::milliseconds(50));
                return condition();
            },
            std::chrono::seconds(60));
    }
    // A few turns of the event loop with the clock moving, for work whose end shows nothing.
    void settleTurns(int turns = 20) {
        for (int i = 0; i < turns; ++i) {
            this->clock.advance(std::chrono::milliseconds(50));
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

    // The text of the snack bar on show (the last one made), empty when none shows.
    QString message() const {
        SnackBar* bar = nullptr;
        for (SnackBar* found : scope->findChildren<SnackBar*>(QStringLiteral("snackBar")))
            if (found->isVisible())
                bar = found;
        return bar ? bar->text() : QString();
    }

    // Reveals the tile and answers what it shows.
    QString reveal(SecretTile* shown) {
        QTest::mouseClick(shown->toggleButton(), Qt::LeftButton);
        EXPECT_TRUE(settle([&] { return shown->isRevealed(); }));
        return shown->valueLabel()->text();
    }
};

} // namespace zelvon::test
