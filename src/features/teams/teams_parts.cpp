/*
 * Builds the small widgets and texts that the Teams pages share, and runs their dialogs. A dialog
 * goes through three steps in order: teamsPrepareDialog gives it a column layout with a heading,
 * teamsDialogButtons adds the button row to that column, and teamsAwaitDialog opens it and hands
 * back the result. The text functions turn records into words and keep no state.
 */
#include "features/teams/teams_parts.h"

#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace zelvon {

TeamsCard::TeamsCard(QWidget* parent, int padding)
    : QFrame(parent)
    , _column(new QVBoxLayout(this)) {
    setProperty("card", true);
    _column->setContentsMargins(margins(padding));
    _column->setSpacing(space::s);
}

QString teamsRoleLabel(OrgRole role) {
    switch (role) {
    case OrgRole::owner:
        return QStringLiteral("Owner");
    case OrgRole::admin:
        return QStringLiteral("Admin");
    case OrgRole::member:
        break;
    }
    // Placed after the switch so that a value outside the three enumerators also gets a text.
    return QStringLiteral("Member");
}

QString teamsGroupName(const Group& group) {
    return group.everyone ? QStringLiteral("Everyone") : group.name;
}

QString teamsDisplayName(const Member& member) {
    return member.name.isEmpty() ? member.email : member.name;
}

QString teamsFingerprintLabel(const QString& fingerprint) {
    QStringList characters;
    for (const QChar character : fingerprint)
        characters.append(QString(character));
    return QStringLiteral("Fingerprint ") + characters.join(QLatin1Char(' '));
}

TeamsFingerprint::TeamsFingerprint(const QString& fingerprint, QWidget* parent)
    : QLabel(fingerprint, parent) {
    setObjectName(QStringLiteral("fingerprint"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(monospaceFont(13));
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setAccessibleName(teamsFingerprintLabel(fingerprint));
}

// Climbs from the view through its parents to the nearest widget whose "teamsPage" property is
// true. An unset property reads as false, so ordinary widgets are passed over; a null view gives
// null back.
QWidget* teamsGuardContext(QWidget* view) {
    for (QWidget* at = view; at; at = at->parentWidget())
        if (at->property("teamsPage").toBool())
            return at;
    return view;
}

QCoro::Task<std::optional<QString>> teamsLocalPassword(QWidget* context, QString confirmLabel, QString message) {
    AppState* state = &AppScope::read(context);
    // The kind of secret is read through a callback and not copied here, so the AppState has to
    // outlive the question.
    auto asking = promptLocalPassword(
        context, [state] { return state->localSecretKind; }, confirmLabel, message,
        QStringLiteral("Confirm with your local password"));
    std::optional<QString> answer = co_await asking;
    co_return answer;
}

void teamsPrepareDialog(QDialog* dialog, const QString& title, int width) {
    dialog->setWindowTitle(title);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAccessibleName(title);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(space::xl, space::l + space::xs, space::xl, space::l);
    column->setSpacing(space::m);
    auto* heading = new Heading(title, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setProperty("textStyle", QStringLiteral("subtitle"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    dialog->setMinimumWidth(width);
}

QPushButton* teamsDialogButtons(QDialog* dialog, QVBoxLayout* column, const QString& confirmLabel,
                                const QString& confirmName) {
    auto* confirmButton = new QPushButton(confirmLabel, dialog);
    confirmButton->setObjectName(confirmName);
    confirmButton->setDefault(true);
    column->addLayout(dialogButtonRow(dialogCancelButton(dialog), confirmButton));
    return confirmButton;
}

QCoro::Task<int> teamsAwaitDialog(QDialog* dialog) {
    QPointer<QDialog> alive = dialog;
    dialog->open();
    // A timeout of -1 ms waits without limit. An empty result, as when the dialog is destroyed
    // first, becomes Rejected below.
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    // The deletion is deferred, so a caller that resumes from this task can still read the
    // dialog's fields, but only until control returns to the event loop.
    if (alive)
        alive->deleteLater();
    co_return result.value_or(QDialog::Rejected);
}

} // namespace zelvon
