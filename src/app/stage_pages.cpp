/*
 * Maps each application stage to the widget that fills the window for it. The table is built once
 * and holds maker functions, not widgets, so each call of a maker gives a new page owned by the
 * parent passed in. Lookup is by position, which ties the order of the rows to the numeric order
 * of AppStage.
 */
#include "app/stage_pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "features/shell/home_shell.h"
#include "features/sign_in/approval_screens.h"
#include "features/sign_in/auth_screen.h"
#include "features/sign_in/device_setup_screen.h"
#include "features/sign_in/lock_screen.h"
#include "widgets/splash.h"

namespace zelvon {

const std::vector<StagePage>& stagePages() {
    // Only the signedOut row has a catchUp, which lets its page be made before its stage comes.
    // Its static_cast is valid because the same row's maker built the widget as an AuthScreen; the
    // two must change together.
    static const std::vector<StagePage> pages = {
        {AppStage::loading, QStringLiteral("splash"),
         [](AppState&, QWidget* parent) -> QWidget* { return new Splash(parent); }},
        {AppStage::signedOut, QStringLiteral("authScreen"),
         [](AppState& state, QWidget* parent) -> QWidget* { return new AuthScreen(state, parent); },
         [](QWidget* page) { static_cast<AuthScreen*>(page)->refresh(); }},
        {AppStage::setupDevice, QStringLiteral("deviceSetupScreen"),
         [](AppState& state, QWidget* parent) -> QWidget* { return new DeviceSetupScreen(state, parent); }},
        {AppStage::pendingApproval, QStringLiteral("pendingApprovalScreen"),
         [](AppState& state, QWidget* parent) -> QWidget* { return new PendingApprovalScreen(state, parent); }},
        {AppStage::confirmAccountKey, QStringLiteral("confirmAccountKeyScreen"),
         [](AppState& state, QWidget* parent) -> QWidget* { return new ConfirmAccountKeyScreen(state, parent); }},
        {AppStage::recoveryCode, QStringLiteral("recoveryCodeScreen"),
         [](AppState& state, QWidget* parent) -> QWidget* { return new RecoveryCodeScreen(state, parent); }},
        {AppStage::locked, QStringLiteral("lockScreen"),
         [](AppState& state, QWidget* parent) -> QWidget* { return new LockScreen(state, parent); }},
        {AppStage::ready, QStringLiteral("homeShell"),
         [](AppState& state, QWidget* parent) -> QWidget* { return new HomeShell(state, parent); }},
    };
    return pages;
}

// The stage's number is the row's index: loading at index 0 gives the splash, ready at index 7 the
// home shell. A stage added in the middle of the enum without a row at the same place would shift
// the later pages. A number past the last row makes at() throw std::out_of_range.
const StagePage& stagePage(AppStage stage) {
    return stagePages().at(static_cast<std::size_t>(stage));
}

PlaceholderPage::PlaceholderPage(const QString& objectName, const QString& title, QWidget* parent)
    : QWidget(parent) {
    setObjectName(objectName);
    setProperty("page", true);
    setAccessibleName(title);
    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("placeholderTitle"));
    heading->setProperty("textStyle", QStringLiteral("headline"));
    // Plain text keeps a title that contains markup from being rendered as rich text.
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    // Equal stretches above and below the heading keep it vertically centred at any window height.
    layout->addStretch();
    layout->addWidget(heading);
    layout->addStretch();
}

} // namespace zelvon
