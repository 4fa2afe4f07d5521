// Small pieces that the device set-up, approval-wait, account-key and recovery-code screens share.
#pragma once

#include <QCoroTask>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace zelvon {

class AppState;
class Heading;

// The screen's title: a heading in the headline style.
Heading* setupStageTitle(const QString& text, QWidget* parent);
// A wrapped plain text in the secondary text colour.
QLabel* setupStageText(const QString& text, QWidget* parent);
// The same in the small text size.
QLabel* setupStageSmallText(const QString& text, QWidget* parent);
// A 20 by 20 progress indicator centred on the button, hidden until the screen is busy; read as the label.
QProgressBar* setupStageProgress(const QString& label, QPushButton* button);
// Signs the device out (revoking it and erasing its keys) through the state's sign-out.
QCoro::Task<> signOutDuringSetup(AppState& state);

} // namespace zelvon
