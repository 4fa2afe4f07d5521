/*
 * Shows an import while it runs and after it has ended, reading from one ImportController. Both
 * views build their widgets once with empty texts, and refresh() fills them in, so a change in the
 * controller becomes visible only after the next refresh() call. The progress view takes its
 * counts from the runner and sends a stop back through the controller. The summary view turns the
 * outcome and the plan into lines and rebuilds its two lists on each refresh. Both views keep a
 * reference to the controller, which therefore has to outlive their use of it.
 */
#include "features/import/import_steps.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"
#include "widgets/transfer_files.h"

namespace zelvon {

namespace {

// Empties a holder before its lines are built again. Deleting a layout item does not delete the
// widget it manages, so both are deleted. The widgets go at once, not through deleteLater(), so a
// search of the holder's children right afterwards finds no old lines. The holder must already
// have a layout.
void stepClear(QWidget* holder) {
    QLayout* layout = holder->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

} // namespace

// Rounds to whole seconds first, then rounds minutes up. 74 items take 59.2 s, which becomes 59
// and reads "less than a minute"; 75 take exactly 60 s and give "about 1 min"; 76 take 60.8 s,
// which becomes 61, and (61 + 59) / 60 gives "about 2 min". A negative count is treated as zero.
QString importTimeLeft(int remaining) {
    const long long seconds = std::llround(static_cast<double>(std::max(0, remaining)) * 800.0 / 1000.0);
    if (seconds >= 60)
        return QStringLiteral("about ") + QString::number((seconds + 59) / 60) + QStringLiteral(" min");
    return QStringLiteral("less than a minute");
}

// Adds a line only for a count above zero, so the list can be empty. The plan may be null; then
// only the lines from the outcome appear.
QStringList importResultLines(const ImportOutcome& outcome, const ImportPlan* plan) {
    QStringList lines;
    if (outcome.added > 0)
        lines << transferPlural(outcome.added, "item") + QStringLiteral(" added.");
    if (outcome.updated > 0)
        lines << transferPlural(outcome.updated, "existing login") + QStringLiteral(" updated.");
    if (outcome.authenticators > 0)
        lines << transferPlural(outcome.authenticators, "authenticator code") + QStringLiteral(" set up.");
    if (outcome.skippedDuplicates > 0)
        lines << transferPlural(outcome.skippedDuplicates, "login") + QStringLiteral(" already in the vault, skipped.");
    // Appears only when the run ended early. The advice to use "Skip" lets a second import pass
    // over the logins that the first one already saved.
    if (outcome.status != ImportRunStatus::done && outcome.notReached() > 0)
        lines << transferPlural(outcome.notReached(), "item was", "items were") +
                     QStringLiteral(" not imported yet. Import the same file again with \"Skip\" for duplicates to add "
                                    "them.");
    // These lines describe what the plan left aside, so they do not depend on how far the run got.
    if (plan) {
        if (plan->skippedCards > 0)
            lines << transferPlural(plan->skippedCards, "card or identity", "cards and identities") +
                         QStringLiteral(" not imported (the option was off).");
        if (plan->attachments > 0)
            lines << transferPlural(plan->attachments, "attachment") +
                         QStringLiteral(" not imported: Zelvon does not import files.");
        if (plan->passkeys > 0)
            lines << transferPlural(plan->passkeys, "passkey") +
                         QStringLiteral(" not imported: create new passkeys from Zelvon.");
        if (plan->folders > 0)
            lines << QStringLiteral("Folders are kept in each item's \"Folder\" field.");
        // The number counts warnings, not entries, and the sentence says so. The same field
        // changes the wording of the delete reminder in the summary.
        if (plan->readerLeftOut > 0)
            lines << transferPlural(plan->readerLeftOut, "warning") +
                         QStringLiteral(" before the import named entries or values of the file that were not "
                                        "imported: they are only in the export file.");
    }
    return lines;
}

// ---- Progress ----

ImportProgressView::ImportProgressView(ImportController& controller, QWidget* parent)
    : QWidget(parent)
    , _controller(controller) {
    setObjectName(QStringLiteral("importProgress"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::none);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("importProgressBar"));
    _bar->setAccessibleName(QStringLiteral("Import progress"));
    _bar->setTextVisible(false);
    _bar->setFixedHeight(4);
    layout->addWidget(_bar);
    _milestones = new ProgressMilestones(QStringLiteral("Import"), 0, 0, this);
    layout->addWidget(_milestones);
    // The button's callback holds a guarded pointer instead of the reference, so a click after the
    // controller is gone does nothing.
    QPointer<ImportController> alive = &controller;
    _state =
        new EmptyState(tintedIcon(Icon::download), QString(), QString(), this, QStringLiteral("Stop import"), [alive] {
            if (alive)
                alive->cancel();
        });
    _state->setObjectName(QStringLiteral("importProgressState"));
    // The two labels belong to the EmptyState and are found by their object names. refresh() uses
    // both without a null check, so these names must match the ones EmptyState gives them.
    _title = _state->findChild<QLabel*>(QStringLiteral("emptyTitle"));
    _message = _state->findChild<QLabel*>(QStringLiteral("emptyMessage"));
    // The button is fetched from _state, so this has to come after _state is created.
    stopButton()->setObjectName(QStringLiteral("stopImportButton"));
    layout->addWidget(_state, 1);
}

QPushButton* ImportProgressView::stopButton() const {
    return _state->actionButton();
}

// Without a runner both counts are zero, so the title reads "0 of 0" and the estimate "less than a
// minute".
void ImportProgressView::refresh() {
    const std::shared_ptr<ImportRunner>& runner = _controller.runner();
    const int done = runner ? runner->processed() : 0;
    const int total = runner ? runner->total() : 0;
    showRunProgress(_bar, _milestones, done, total);
    _title->setText(QStringLiteral("Importing… ") + QString::number(done) + QStringLiteral(" of ") +
                    QString::number(total));
    // The estimate is worked out from the items left, not from the time elapsed, so it does not
    // react to a run that is slower than planned.
    _message->setText(
        QStringLiteral("Each item is encrypted on this device, then saved, at a pace the server allows (") +
        importTimeLeft(total - done) +
        QStringLiteral(" left). Keep the app open and unlocked: if the vault locks, the import stops and "
                       "what was saved stays saved."));
}

// ---- Summary ----

ImportSummaryView::ImportSummaryView(ImportController& controller, QWidget* parent, std::function<void()> done)
    : QWidget(parent)
    , _controller(controller) {
    setObjectName(QStringLiteral("importSummary"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    _body = new PageBody(this);
    _body->setObjectName(QStringLiteral("importSummaryBody"));
    layout->addWidget(_body);
    QWidget* column = _body->column();

    auto* head = new QWidget(column);
    auto* headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(margins(space::none, space::s));
    headRow->setSpacing(space::m);
    _icon = new QLabel(head);
    _icon->setFixedSize(32, 32);
    headRow->addWidget(_icon);
    _title = new Heading(QString(), head);
    _title->setObjectName(QStringLiteral("importSummaryTitle"));
    _title->setProperty("textStyle", QStringLiteral("headline"));
    // The region wraps the title, so the region goes into the row in place of the label itself.
    _titleRegion = new LiveRegion(_title, QString(), false, head);
    headRow->addWidget(_titleRegion, 1);
    _body->addChild(head);

    _results = new QWidget(column);
    _results->setObjectName(QStringLiteral("importResults"));
    auto* results = new QVBoxLayout(_results);
    results->setContentsMargins(margins(space::none));
    results->setSpacing(space::xs);
    _body->addChild(_results);

    // Only the heading inside the section title is kept as a member. refresh() reaches the section
    // through the heading's parent when it has to hide it.
    auto* notSavedTitle = new SectionTitle(QString(), column);
    _notSavedTitle = notSavedTitle->heading();
    _notSavedTitle->setObjectName(QStringLiteral("importNotSavedTitle"));
    _body->addChild(notSavedTitle);
    _notSaved = new QWidget(column);
    _notSaved->setObjectName(QStringLiteral("importNotSaved"));
    auto* notSaved = new QVBoxLayout(_notSaved);
    notSaved->setContentsMargins(margins(space::none));
    notSaved->setSpacing(space::xxs);
    _body->addChild(_notSaved);
    _more = settingsLabel(QString(), column, QStringLiteral("muted"));
    _more->setObjectName(QStringLiteral("importNotSavedMore"));
    _body->addChild(_more);

    auto* card = new QFrame(column);
    card->setObjectName(QStringLiteral("importDeleteCard"));
    card->setProperty("card", true);
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(margins(space::l, space::m));
    cardRow->setSpacing(space::m);
    auto* bin = new QLabel(card);
    setIconPixmap(bin, symbolIcon(Symbol::bin, bin), 22);
    cardRow->addWidget(bin, 0, Qt::AlignTop);
    // The label has to stay a direct child of the card: refresh() gets the card back as this
    // label's parent and casts it to QFrame.
    _reminder = settingsLabel(QString(), card);
    _reminder->setObjectName(QStringLiteral("importDeleteReminder"));
    cardRow->addWidget(_reminder, 1);
    _body->addChild(card);

    auto* actions = new QWidget(column);
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(space::none, space::s, space::none, space::none);
    actionRow->addStretch(1);
    _done = new QPushButton(QStringLiteral("Done"), actions);
    _done->setObjectName(QStringLiteral("importDoneButton"));
    _done->setProperty("filled", true);
    _done->setMinimumSize(96, 40);
    // The callback is moved into the connection, which then owns it. An empty function is allowed
    // and makes the button do nothing.
    connect(_done, &QPushButton::clicked, this, [done = std::move(done)] {
        if (done)
            done();
    });
    actionRow->addWidget(_done);
    _body->addChild(actions);
}

// Without an outcome nothing is touched, so the view keeps whatever it showed before.
void ImportSummaryView::refresh() {
    if (!_controller.outcome())
        return;
    const ImportOutcome& outcome = *_controller.outcome();
    QString title;
    Symbol symbol = Symbol::close;
    switch (outcome.status) {
    case ImportRunStatus::done:
        title = QStringLiteral("Import finished");
        symbol = Symbol::check;
        break;
    case ImportRunStatus::cancelled:
        title = QStringLiteral("Import stopped");
        symbol = Symbol::hourglass;
        break;
    case ImportRunStatus::locked:
        title = QStringLiteral("The vault locked");
        symbol = Symbol::lock;
        break;
    // Any status not named above is presented as a run that ended because of errors.
    default:
        title = QStringLiteral("Import stopped after errors");
        symbol = Symbol::close;
        break;
    }
    setIconPixmap(_icon, symbolIcon(symbol, _icon), 32);
    _title->setText(title);
    // The live region gets the title as its message too, as setting the label's text is a separate
    // step.
    _titleRegion->setMessage(title);

    stepClear(_results);
    // Points into the plan the controller holds, without a copy, and is used only during this
    // call.
    const ImportPlan* plan = _controller.plan() ? &*_controller.plan() : nullptr;
    for (const QString& line : importResultLines(outcome, plan)) {
        auto* label = settingsLabel(line, _results);
        label->setObjectName(QStringLiteral("importResultLine"));
        _results->layout()->addWidget(label);
    }

    // Gathers pointers to the outcome's own entries, so the outcome must not change until the
    // lines are built. The order decides what the limit cuts off: failures come first, then skips,
    // then authenticator notes. With 30 failures, 25 skips and 10 notes, the 50 lines hold all the
    // failures and 20 skips, and the last line says "…and 15 more."
    std::vector<const ImportFailure*> entries;
    for (const auto* list : {&outcome.failures, &outcome.skips, &outcome.authenticatorNotes})
        for (const ImportFailure& failure : *list)
            entries.push_back(&failure);
    stepClear(_notSaved);
    const auto count = static_cast<int>(entries.size());
    // Hides the whole section title, not just the heading's text, when everything was saved.
    _notSavedTitle->parentWidget()->setVisible(count > 0);
    // Shows the full count, including entries beyond the limit.
    _notSavedTitle->setText(QStringLiteral("Not saved (") + QString::number(count) + QStringLiteral(")"));
    for (int i = 0; i < count && i < shownFailures; ++i) {
        const ImportFailure& entry = *entries[static_cast<std::size_t>(i)];
        auto* label = settingsLabel(entry.where + QStringLiteral(": ") + entry.message, _notSaved);
        label->setObjectName(QStringLiteral("importNotSavedLine"));
        label->setProperty("state", QStringLiteral("error"));
        _notSaved->layout()->addWidget(label);
    }
    _notSaved->setVisible(count > 0);
    // With exactly 50 entries the line stays hidden. Its text is set regardless, and for 50 or
    // fewer the number in it is zero or negative, so the visibility has to follow the same limit
    // as the loop.
    _more->setVisible(count > shownFailures);
    _more->setText(QStringLiteral("…and ") + QString::number(count - shownFailures) + QStringLiteral(" more."));

    // The cast is unchecked and relies on the constructor having put the reminder directly into
    // the card's frame.
    transferHighlightCard(static_cast<QFrame*>(_reminder->parentWidget()));
    // What was not imported is still only in the file: it is kept until the user has copied that over.
    const bool leftOut = plan && plan->readerLeftOut > 0;
    _reminder->setText((leftOut ? QStringLiteral("Once you have copied over what was not imported, delete the export "
                                                 "file \"")
                                : QStringLiteral("Now delete the export file \"")) +
                       _controller.fileName() +
                       QStringLiteral("\" and empty your trash: it holds your passwords in plain text. Also delete any "
                                      "copy in Downloads, cloud storage or email."));
}

// Reads the texts back from the labels, so it returns what the last refresh() showed, not the
// controller's present state. The lines are found by the object name that refresh() gives them.
QStringList ImportSummaryView::resultTexts() const {
    QStringList out;
    for (QLabel* label : _results->findChildren<QLabel*>(QStringLiteral("importResultLine")))
        out << label->text();
    return out;
}

// Holds at most shownFailures lines; the entries beyond that exist only as the number in the
// "more" line.
QStringList ImportSummaryView::notSavedTexts() const {
    QStringList out;
    for (QLabel* label : _notSaved->findChildren<QLabel*>(QStringLiteral("importNotSavedLine")))
        out << label->text();
    return out;
}

} // namespace zelvon
