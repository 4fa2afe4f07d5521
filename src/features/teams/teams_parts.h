// The small pieces the Teams pages share: cards, plain-text labels, role words, the fingerprint view that people
// compare aloud, and the local-password question asked before changes of membership and approval.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QFrame>
#include <QLabel>
#include <QString>

#include "core/records/server_records.h"
#include "widgets/theme.h"

class QDialog;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

// A framed card with a column of children, padded as given.
class TeamsCard : public QFrame {
    Q_OBJECT
public:
    explicit TeamsCard(QWidget* parent = nullptr, int padding = space::l);
    QVBoxLayout* column() const { return _column; }

private:
    QVBoxLayout* _column;
};

// "Owner", "Admin", "Member".
QString teamsRoleLabel(OrgRole role);
// "Everyone" for the organization's all-members group, else the group's name.
QString teamsGroupName(const Group& group);
// The member's name, or the e-mail when the name is empty.
QString teamsDisplayName(const Member& member);

// What a screen reader hears for a fingerprint: "Fingerprint " and every character, the blanks included,
// separated by one blank.
QString teamsFingerprintLabel(const QString& fingerprint);

// A fingerprint or safety number: selectable, monospace, read out character by character.
class TeamsFingerprint final : public QLabel {
    Q_OBJECT
public:
    explicit TeamsFingerprint(const QString& fingerprint, QWidget* parent = nullptr);
};

// Where an action's messages show: the Teams page that holds the view (rows and cards may go away when the
// action changes them), else the view itself.
QWidget* teamsGuardContext(QWidget* view);

// Asks for the local password or PIN of this device under the title "Confirm with your local password"; answers
// the text as typed, or nothing when cancelled.
QCoro::Task<std::optional<QString>> teamsLocalPassword(QWidget* context, QString confirmLabel, QString message);

// Prepares a window-modal dialog of the context's window with the title, as a heading at its top.
void teamsPrepareDialog(QDialog* dialog, const QString& title, int width);
// "Cancel" (rejects) and the filled confirm button at the end of a row; answers the confirm button.
QPushButton* teamsDialogButtons(QDialog* dialog, QVBoxLayout* column, const QString& confirmLabel,
                                const QString& confirmName = QStringLiteral("confirmButton"));
// Shows the dialog and waits until it is finished; answers its result (rejected when it went away). The dialog is
// deleted later.
QCoro::Task<int> teamsAwaitDialog(QDialog* dialog);

} // namespace zelvon
