/*
 * Builds the titles, texts and busy indicator that several set-up screens use, and passes their
 * sign-out on to the app state. The widgets are owned by the parent or button they are given.
 */
#include "features/sign_in/setup_screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "core/app_state/app_state.h"
#include "core/app_state/unlock_lock.h"
#include "widgets/accessibility.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace zelvon {

Heading* setupStageTitle(const QString& text, QWidget* parent) {
    auto* title = new Heading(text, parent);
    title->setProperty("textStyle", QStringLiteral("headline"));
    title->setWordWrap(true);
    return title;
}

QLabel* setupStageText(const QString& text, QWidget* parent) {
    return plainTextLabel(text, parent, nullptr, "muted");
}

// The theme's size is multiplied by 0.75 and written with one decimal, so a size of 12 becomes
// "font-size: 9.0pt;".
QLabel* setupStageSmallText(const QString& text, QWidget* parent) {
    QLabel* label = setupStageText(text, parent);
    // Style sheets set every widget's font size, so the smaller size is given the same way.
    label->setStyleSheet(
        QStringLiteral("font-size: %1pt;").arg(currentTheme().text(TextStyle::bodySmall).size * 0.75, 0, 'f', 1));
    return label;
}

QProgressBar* setupStageProgress(const QString& label, QPushButton* button) {
    auto* progress = new QProgressBar(button);
    progress->setObjectName(QStringLiteral("busyIndicator"));
    // An empty range makes Qt show activity without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(20, 20);
    progress->setAccessibleName(label);
    progress->hide();
    // The layout is installed on the button itself, so the button must not have one already.
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(margins(space::none));
    layout->addWidget(progress, 0, Qt::AlignCenter);
    return progress;
}

// The state is held by reference across the wait and must outlive the task.
QCoro::Task<> signOutDuringSetup(AppState& state) {
    auto logout = state.part<UnlockLock>().logout();
    co_await logout;
}

} // namespace zelvon
