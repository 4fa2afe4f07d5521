/*
 * Asks for, runs and shows a password scan: a page with a stack of three views (progress, empty
 * state, report) and the dialog that comes before a scan. startScan opens the dialog, hands the
 * choice about team vaults to HealthScan and waits for the report. _refresh picks the view from
 * HealthScan's state, and _buildReport lays the report out as cards whose item rows open a page
 * with that item's detail. Coroutines and row callbacks can outlive a closed page, so they hold it
 * through QPointer and test it before use.
 */
#include "features/health/vault_health_screen.h"

#include <QCheckBox>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "base/counted_words.h"
#include "core/app_state/health_scan.h"
#include "core/app_state/item_queries.h"
#include "core/items/password_tools.h"
#include "features/health/health_views.h"
#include "features/vault/vault_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/health_parts.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"
#include "widgets/transfer_files.h"

namespace zelvon {

namespace {

// Sets a property for style sheet rules to select on. Qt does not evaluate those rules again when
// a dynamic property changes, so the unpolish and polish are what make the new look appear. An
// empty string clears the mark.
void healthMarkError(QLabel* label, bool error) {
    label->setProperty("state", error ? QStringLiteral("error") : QString());
    label->style()->unpolish(label);
    label->style()->polish(label);
}

// A one-line label that cuts its text with an ellipsis instead of growing.
class HealthElidedLabel final : public QLabel {
public:
    HealthElidedLabel(const QString& text, QWidget* parent)
        : QLabel(text, parent) {
        // Item names are free text, so anything in them that looks like markup is shown as typed.
        setTextFormat(Qt::PlainText);
        // Ignored lets the layout shrink the label below its text width; with the usual policy a
        // long name would widen the whole row. The tooltip keeps the full text within reach.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(text);
    }

protected:
    // Replaces QLabel's own drawing. The cut is worked out at each paint from the current width,
    // so it follows a resize, while text() stays whole. The pen has to take the label's palette
    // colour by hand.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

// One clickable row of an item card.
class HealthItemRow final : public QFrame {
public:
    HealthItemRow(std::function<void()> open, QWidget* parent)
        : QFrame(parent)
        , _open(std::move(open)) {
        // A QFrame has no pointer shape, focus or button role by itself, so the row is given all
        // three to behave and be announced like a button.
        setObjectName(QStringLiteral("healthItemRow"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleRole(this, QAccessible::Button);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A release outside the row does nothing, so a press can be taken back by dragging away
        // before letting go, as with a normal button.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _open();
        QFrame::mouseReleaseEvent(event);
    }
    // Return, Enter and Space open the row and end here. Other keys go on to QFrame, whose default
    // handling leaves them to the parent.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            _open();
            return;
        }
        QFrame::keyPressEvent(event);
    }

private:
    // Must hold a function: neither handler tests it, and calling an empty std::function throws.
    std::function<void()> _open;
};

// The layout has to stay a QVBoxLayout, because _buildReport casts card->layout() to that type
// without a check.
QFrame* healthCard(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setProperty("card", true);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(margins(space::none, space::xs));
    column->setSpacing(space::none);
    return card;
}

// The card of one count: the value large, the label below; one node for screen readers.
QFrame* healthCountCard(const QString& label, const QString& value, bool marked, QWidget* parent) {
    auto* card = new QFrame(parent);
    // The label becomes part of the object name, so the card for Weak is found as healthCountWeak.
    // A new wording of the label changes that name too.
    card->setObjectName(QStringLiteral("healthCount") + label);
    card->setProperty("card", true);
    card->setFixedWidth(120);
    // The card takes Tab focus although it has no action, so that a keyboard user can reach it and
    // hear one phrase such as "Weak: 3".
    card->setAccessibleName(label + QStringLiteral(": ") + value);
    card->setFocusPolicy(Qt::TabFocus);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(margins(space::m, space::s + space::xxs));
    column->setSpacing(space::xxs);
    auto* number = settingsLabel(value, card, QStringLiteral("headline"));
    number->setObjectName(QStringLiteral("countValue"));
    number->setWordWrap(false);
    healthMarkError(number, marked);
    column->addWidget(number);
    auto* caption = settingsLabel(label, card, QStringLiteral("muted"));
    caption->setObjectName(QStringLiteral("countLabel"));
    column->addWidget(caption);
    return card;
}

// What the item card shows at the end of a row: a text (muted or in the error colour) or a chevron.
struct HealthRowEnd {
    QString text;
    bool error = false;
};

// The switch has no default branch, so a compiler that warns about unhandled enum values points at
// a reason added without a text. The strings must stay Latin-1, because _buildReport reads them
// with fromLatin1. A value outside the enum gives an empty text.
const char* healthSkipText(HealthSkip reason) {
    switch (reason) {
    case HealthSkip::approvalGated:
        return "Need approval to open";
    case HealthSkip::cannotView:
        return "Fill-only (you cannot see the password)";
    case HealthSkip::notAPassword:
        return "Passkeys, SSH keys, codes, notes and API keys";
    case HealthSkip::noPassword:
        return "Logins without a password";
    case HealthSkip::couldNotOpen:
        return "Could not be opened";
    }
    return "";
}

} // namespace

// Passes a factory instead of a finished page, which leaves the moment of creation to
// openTransferPage. The factory ignores the state it is given, since the page gets its own through
// its HealthWatch.
QCoro::Task<> openVaultHealth(QWidget* context) {
    auto opening = openTransferPage(context, [](AppState&) -> SettingsSubPage* { return new VaultHealthScreen; });
    co_await opening;
}

// ---- The scan dialog ----

HealthScanDialog::HealthScanDialog(AppState& state, QWidget* parent)
    : QDialog(parent)
    , _state(state) {
    setObjectName(QStringLiteral("healthScanDialog"));
    setWindowTitle(QStringLiteral("Scan passwords?"));
    // Blocks the window the dialog belongs to, not the whole application. startScan shows it with
    // open(), which returns at once, and then waits for finished without a nested event loop.
    setWindowModality(Qt::WindowModal);
    setAccessibleName(windowTitle());
    // The labels are limited to 440 and the dialog to 48 more, 488 in all, which leaves room
    // beside the text for the layout's margins.
    setMaximumWidth(440 + 48);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(space::m);
    auto* title = new Heading(QStringLiteral("Scan passwords?"), this);
    title->setObjectName(QStringLiteral("dialogTitle"));
    title->setProperty("textStyle", QStringLiteral("title"));
    layout->addWidget(title);
    _summary = settingsLabel(QString(), this);
    _summary->setObjectName(QStringLiteral("scanSummary"));
    _summary->setMaximumWidth(440);
    layout->addWidget(_summary);
    _others = settingsLabel(QString(), this, QStringLiteral("muted"));
    _others->setObjectName(QStringLiteral("scanOthers"));
    _others->setMaximumWidth(440);
    layout->addWidget(_others);
    _breach = settingsLabel(QString(), this, QStringLiteral("muted"));
    _breach->setObjectName(QStringLiteral("scanBreachNote"));
    _breach->setMaximumWidth(440);
    layout->addWidget(_breach);
    _teams = new QCheckBox(QStringLiteral("Include shared team vaults"), this);
    _teams->setObjectName(QStringLiteral("includeTeamsBox"));
    connect(_teams, &QCheckBox::toggled, this, [this](bool on) { setIncludeTeams(on); });
    layout->addWidget(_teams);

    auto* cancel = dialogCancelButton(this);
    _start = new QPushButton(QStringLiteral("Start scan"), this);
    _start->setObjectName(QStringLiteral("startScanButton"));
    _start->setProperty("filled", true);
    _start->setMinimumSize(64, 40);
    // Enter starts the scan from the keyboard. The click runs accept(), which ends the dialog with
    // the Accepted code that startScan looks for.
    _start->setDefault(true);
    connect(_start, &QPushButton::clicked, this, &QDialog::accept);
    layout->addLayout(dialogButtonRow(cancel, _start));
    // Fills the labels that were made empty and also touches _teams and _start, so it must stay
    // after the last widget is made.
    _update();
}

// Reached from a click on the box and from direct calls. After a click the box already agrees;
// after a direct call it is set here with its signals blocked, as toggled would otherwise call
// this method again. The counts are worked out anew in both cases.
void HealthScanDialog::setIncludeTeams(bool include) {
    _includeTeams = include;
    if (_teams->isChecked() != include) {
        const QSignalBlocker block(_teams);
        _teams->setChecked(include);
    }
    _update();
}

void HealthScanDialog::_update() {
    // With no keyring data there is no personal vault to compare with, so each item counts as
    // outside it. Nothing is then in scope until the team box is ticked, and the start button
    // stays off until then.
    const std::optional<QString> personal =
        _state.keyringData ? _state.keyringData->personalVaultId : std::optional<QString>();
    int inScope = 0;
    int toOpen = 0;
    bool outside = false;
    for (const VaultItem& item : _state.items) {
        const bool isPersonal = personal && item.vaultId == *personal;
        // Noted before the scope test, so that team items left out of the counts still make the
        // checkbox appear.
        outside = outside || !isPersonal;
        if (!_includeTeams && !isPersonal)
            continue;
        // inScope counts the items the choice covers, toOpen those for which healthSkipFor gives
        // no reason to skip. With five personal items of which two are skipped, and three team
        // items while the box is unticked, inScope is 5, toOpen is 3 and the line below speaks of
        // 2 others.
        ++inScope;
        if (!healthSkipFor(item))
            ++toOpen;
    }
    // The text follows the box: the remark about team admins is added while team vaults are
    // included. The duration in brackets is worked out from toOpen, so skipped items do not
    // lengthen it.
    _summary->setText(QStringLiteral("This opens ") + QString::number(toOpen) +
                      (toOpen == 1 ? QStringLiteral(" password") : QStringLiteral(" passwords")) +
                      QStringLiteral(" once each, one at a time (") + healthScanDuration(toOpen) +
                      QStringLiteral(").") +
                      // The demo server records no opening.
                      (_state.isDemo() ? QString()
                                       : QStringLiteral(" Every opening is recorded in the access log, just like "
                                                        "viewing it") +
                                             (_includeTeams ? QStringLiteral(", and team admins see openings of team "
                                                                             "items")
                                                            : QString()) +
                                             QStringLiteral(".")) +
                      QStringLiteral(" Passwords are checked on this device and forgotten straight away; only the "
                                     "findings are kept, encrypted."));
    const int others = inScope - toOpen;
    _others->setText(countedWords(others, u"other item") +
                     (others == 1 ? QStringLiteral(" is") : QStringLiteral(" are")) +
                     QStringLiteral(" not opened: approval-gated and fill-only items, passkeys, SSH keys, codes, notes "
                                    "and API keys."));
    HealthScan& health = _state.part<HealthScan>();
    // The demo is tested first, so its note wins whatever the stored breach setting says.
    if (_state.isDemo())
        _breach->setText(QStringLiteral("Breach results are simulated in the demo; nothing is sent."));
    else if (health.breachCheckEnabled())
        _breach->setText(QStringLiteral("Breach check is on: for each password, the first 5 characters of its SHA-1 "
                                        "hash go to Have I Been Pwned."));
    else
        _breach->setText(QStringLiteral("Breach check is off (Settings), so nothing goes to any other service."));
    // Without an item outside the personal vault the box would change nothing, so it is hidden.
    // With nothing to open the scan cannot be started; ticking the box may enable the button
    // again, since setIncludeTeams comes back here.
    _teams->setVisible(outside);
    _start->setEnabled(toOpen > 0);
}

// ---- The page ----

VaultHealthScreen::VaultHealthScreen(QWidget* parent)
    : SettingsSubPage(QStringLiteral("Vault health"), parent)
    , _watch(new HealthWatch(this, [this] { _refresh(); })) {
    setObjectName(QStringLiteral("vaultHealthScreen"));
    _scanAgain = withIcon(new QPushButton(QStringLiteral("Scan again"), this), Icon::refresh);
    _scanAgain->setObjectName(QStringLiteral("scanAgainButton"));
    _scanAgain->setProperty("flat", true);
    // Hidden until _refresh finds a report. Before that, the empty state has the button for the
    // first scan.
    _scanAgain->setVisible(false);
    connect(_scanAgain, &QPushButton::clicked, this, [this] { startViewTask(this, startScan()); });
    // The bar is looked up by its object name. If none is found or it has no layout, the button
    // remains a child of the page without a place in the bar.
    if (auto* bar = findChild<QWidget*>(QStringLiteral("topBar")); bar && bar->layout())
        bar->layout()->addWidget(_scanAgain);

    // The three pages added below are what _refresh switches between and what shownBody tells
    // apart by pointer.
    _stack = new QStackedWidget(this);
    content()->addWidget(_stack, 1);

    // The progress view.
    _progress = new QWidget(_stack);
    _progress->setObjectName(QStringLiteral("healthProgress"));
    auto* progressOuter = new QVBoxLayout(_progress);
    progressOuter->setContentsMargins(margins(space::xxl));
    // One part of the spare height goes above the block and two parts, added at the end, go below.
    // With 300 pixels to spare the block sits 100 down from the margin, above the middle.
    progressOuter->addStretch(1);
    auto* progressBlock = new QWidget(_progress);
    progressBlock->setMaximumWidth(360);
    auto* progressColumn = new QVBoxLayout(progressBlock);
    progressColumn->setSpacing(space::m);
    auto* checking = new Heading(QStringLiteral("Checking passwords"), progressBlock);
    checking->setProperty("textStyle", QStringLiteral("title"));
    checking->setAlignment(Qt::AlignCenter);
    progressColumn->addWidget(checking);
    _bar = new QProgressBar(progressBlock);
    _bar->setObjectName(QStringLiteral("strengthBar"));
    _bar->setProperty("role", QStringLiteral("primary"));
    _bar->setFixedHeight(6);
    _bar->setTextVisible(false);
    _bar->setAccessibleName(QStringLiteral("Scan progress"));
    progressColumn->addWidget(_bar);
    // Starts with zero counts; the real ones arrive through showRunProgress in _refresh.
    _milestones = new ProgressMilestones(QStringLiteral("Health scan"), 0, 0, progressBlock);
    progressColumn->addWidget(_milestones);
    _progressText = settingsLabel(QString(), progressBlock, QStringLiteral("muted"));
    _progressText->setObjectName(QStringLiteral("progressText"));
    _progressText->setAlignment(Qt::AlignCenter);
    progressColumn->addWidget(_progressText);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), progressBlock);
    cancel->setObjectName(QStringLiteral("cancelScanButton"));
    cancel->setMinimumSize(96, 40);
    cancel->setProperty("outlined", true);
    // Asks the scan to stop and changes nothing on the page itself. The view is left to _refresh,
    // and the message about the stop to startScan once its wait ends. The state is looked up at
    // the click instead of being captured here.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (AppState* state = _watch->attach())
            state->part<HealthScan>().cancelHealthScan();
    });
    progressColumn->addWidget(cancel, 0, Qt::AlignHCenter);
    // The block takes up to its maximum width, the two stretches share the rest.
    auto* centred = new QHBoxLayout;
    // With stretches of 1, 100 and 1 the block gets nearly the whole width until it reaches 360.
    // In a row of 560 the remaining 200 are then split evenly, about 100 on each side.
    centred->addStretch(1);
    centred->addWidget(progressBlock, 100);
    centred->addStretch(1);
    progressOuter->addLayout(centred);
    progressOuter->addStretch(2);
    _stack->addWidget(_progress);

    // The empty state, made again when its message changes.
    _emptyHolder = new QWidget(_stack);
    auto* emptyLayout = new QVBoxLayout(_emptyHolder);
    emptyLayout->setContentsMargins(margins(space::none));
    _stack->addWidget(_emptyHolder);

    _report = new PageBody(_stack);
    _report->setObjectName(QStringLiteral("healthReport"));
    _stack->addWidget(_report);
    // Has to come after all three pages are added, because it switches between them. While the
    // watch has no state it brings up the empty holder, still without a message.
    _refresh();
}

void VaultHealthScreen::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    AppState* state = _watch->attach();
    if (!state)
        return;
    // The flag is set once a state is there, so a show without one leaves the load to a later
    // show, and coming back to the page does not start it again. The _refresh below does not wait
    // for the load: it draws what HealthScan holds now.
    if (!_loadStarted) {
        _loadStarted = true;
        startViewTask(this, state->part<HealthScan>().loadHealthReport());
    }
    _refresh();
}

// Whatever is neither progress nor report counts as empty, which includes the page before it has a
// state.
QString VaultHealthScreen::shownBody() const {
    if (_stack->currentWidget() == _progress)
        return QStringLiteral("progress");
    if (_stack->currentWidget() == _report)
        return QStringLiteral("report");
    return QStringLiteral("empty");
}

// Asks, scans and then tells the outcome. After each wait the page may be destroyed or out of
// view, so self is tested first and isStillShown(this) second; the other order could use a
// destroyed page. If the page is gone by the time the scan ends, no message is shown.
QCoro::Task<> VaultHealthScreen::startScan() {
    AppState* state = _watch->attach();
    if (!state)
        co_return;
    QPointer<VaultHealthScreen> self = this;
    auto* dialog = new HealthScanDialog(*state, window());
    // The dialog is a child of the window and can be destroyed along with it while the answer is
    // awaited; alive then turns null.
    QPointer<HealthScanDialog> alive = dialog;
    dialog->open();
    // The -1 sets no time limit, so the question can stand open as long as the user likes.
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    // The choice is read before the dialog is released. deleteLater is used because this coroutine
    // may be running inside the dialog's own finished signal, where an immediate delete would
    // destroy the sender in the middle of it.
    const bool include = alive && alive->includeTeams();
    if (alive)
        alive->deleteLater();
    // A missing result counts as Rejected, so the scan needs an explicit confirmation.
    if (!self || !isStillShown(this) || result.value_or(QDialog::Rejected) != QDialog::Accepted)
        co_return;

    HealthScan& health = state->part<HealthScan>();
    std::optional<HealthReport> report;
    // The scan can end with a report, without one, or with an exception. An exception is shown as
    // an error and ends the method here; an end without a report is sorted out below.
    try {
        auto scanning = health.startHealthScan(include);
        report = co_await scanning;
    } catch (...) {
        if (self && isStillShown(this))
            showMessage(this, describeError(std::current_exception()), true);
        co_return;
    }
    if (!self || !isStillShown(this))
        co_return;
    // Read after the scan, so it describes the outcome. An error goes first; the stop message
    // needs a scanner whose status is cancelled. With no report and neither of these, nothing is
    // said.
    const VaultHealthState& vault = health.vaultHealth();
    if (vault.error)
        showMessage(this, *vault.error, true);
    else if (!report && vault.scanner && vault.scanner->status() == HealthScanStatus::cancelled)
        showMessage(this, QStringLiteral("Scan stopped. Nothing was saved."));
    if (report) {
        // The progress (and its milestones) is gone by now: say that the scan is done, and go to the report.
        const int total = vault.scanner ? vault.scanner->total() : 0;
        announce(this, ProgressMilestones::messageFor(QStringLiteral("Health scan"), total, total));
        // The report must be built and in front before the focus moves, since a control on a
        // hidden page of the stack cannot take it.
        _refresh();
        focusFirstControl(_report);
    }
}

// Picks the page in a fixed order: no state, a running scan, no report, a report. It reads state()
// and leaves attaching to showEvent, startScan and the cancel button. It can be called repeatedly,
// because the empty state and the report are made again only when their contents differ.
void VaultHealthScreen::_refresh() {
    AppState* state = _watch->state();
    if (!state) {
        _stack->setCurrentWidget(_emptyHolder);
        return;
    }
    HealthScan& health = state->part<HealthScan>();
    const VaultHealthState& vault = health.vaultHealth();
    const bool running = vault.scanner && vault.scanner->status() == HealthScanStatus::running;
    // During a scan an earlier report is treated as absent. That also hides the Scan again button,
    // so a second scan cannot be started from it meanwhile.
    const std::optional<HealthReport> report = running ? std::nullopt : health.healthReport();
    _scanAgain->setVisible(!running && report.has_value());

    if (running) {
        const int done = vault.scanner->done();
        const int total = vault.scanner->total();
        showRunProgress(_bar, _milestones, done, total);
        // After 12 of 40 passwords the line begins "12 of 40.", with the same two numbers that
        // drive the bar.
        _progressText->setText(QString::number(done) + QStringLiteral(" of ") + QString::number(total) +
                               QStringLiteral(". Paced to stay well under the server's limits."));
        _stack->setCurrentWidget(_progress);
        return;
    }
    if (!report) {
        const QString message =
            QStringLiteral("A scan looks for weak, reused and old passwords") +
            (health.breachCheckAvailable() ? QStringLiteral(", and passwords found in known breaches") : QString()) +
            (state->isDemo() ? QStringLiteral(". It opens each password once.")
                             : QStringLiteral(". It opens each password once, and each opening is recorded in the "
                                              "access log."));
        // Made again when the wording differs, for example once breach checks become available.
        // Otherwise repeated refreshes would replace the button while the user is pointing at it
        // or has the focus on it. Deleting a widget also takes it out of its layout, and deleting
        // null does nothing.
        if (!_empty || message != _emptyMessage) {
            delete _empty;
            _emptyMessage = message;
            _empty = new EmptyState(tintedIcon(Icon::shieldCheck), QStringLiteral("No health report yet"), message,
                                    _emptyHolder, QStringLiteral("Scan passwords"),
                                    [this] { startViewTask(this, startScan()); });
            _empty->setObjectName(QStringLiteral("healthEmpty"));
            // The message runs over several lines: it is given the height it needs at the block's width.
            if (auto* text = _empty->findChild<QLabel*>(QStringLiteral("emptyMessage"))) {
                constexpr int width = EmptyState::maxWidth - 40;
                // heightForWidth measures with the current font, and a style sheet's font is
                // applied by polishing, so this has to come first. A height measured earlier could
                // be too small and cut the last line.
                text->ensurePolished();
                text->setFixedWidth(width);
                text->setMinimumHeight(text->heightForWidth(width));
            }
            _emptyHolder->layout()->addWidget(_empty);
        }
        _stack->setCurrentWidget(_emptyHolder);
        return;
    }
    _buildReport(*state);
    _stack->setCurrentWidget(_report);
}

void VaultHealthScreen::_buildReport(AppState& state) {
    HealthScan& health = state.part<HealthScan>();
    const std::optional<HealthReport> current = health.healthReport();
    if (!current)
        return;
    // Refers into the local optional, so current has to stay in place until the end of the method.
    const HealthReport& report = *current;
    const TimePoint now = state.clock().now();
    const int changed = health.healthChangedSinceScan();

    // Built again only when something it shows changed.
    QString signature = QString::fromStdString(report.toJson().dump()) + QString::number(changed) +
                        healthAgo(report.at, now) + (state.isDemo() ? u'd' : u'-');
    // Names and subtitles stand in the rows, so they belong to the signature like the report
    // itself. The text of healthAgo is in it too, which rebuilds the page when the wording of the
    // age changes and not at each tick of the clock. Anything further the report comes to show
    // must be added, or a change in it leaves old rows standing.
    for (const VaultItem& item : state.items)
        signature += item.id + item.name + item.vaultId + item.subtitle();
    if (signature == _reportShown)
        return;
    _reportShown = signature;

    QWidget* column = _report->column();
    auto* layout = static_cast<QVBoxLayout*>(column->layout());
    // takeAt hands over the layout item but does not free its widget, so each is released
    // separately. The widgets go with deleteLater because a refresh may be set off while one of
    // them is still handling an event.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    layout->setSpacing(space::s);

    // The simulated flag matters only together with breach; a report made without the check reads
    // "breach check off" either way.
    const QString breachPart = report.breach && report.simulated ? QStringLiteral("breach results simulated (demo)")
                               : report.breach                   ? QStringLiteral("checked against Have I Been Pwned")
                                                                 : QStringLiteral("breach check off");
    const QString dot = QStringLiteral(" · ");
    auto* summary = settingsLabel(
        QStringLiteral("Scanned ") + healthAgo(report.at, now) + dot +
            (report.teams ? QStringLiteral("personal and team vaults") : QStringLiteral("personal vault")) + dot +
            breachPart + dot + QString::number(report.entries.size()) + QStringLiteral(" checked"),
        column, QStringLiteral("muted"));
    summary->setObjectName(QStringLiteral("reportSummary"));
    _report->addChild(summary);
    if (changed > 0) {
        // One item needs a sentence of its own, because the verb and the pronoun change along with
        // the noun.
        auto* changedLine =
            settingsLabel(countedWords(changed, u"item") +
                              (changed == 1 ? QStringLiteral(" was changed or deleted since and is left out. Scan "
                                                             "again to include it.")
                                            : QStringLiteral(" were changed or deleted since and are left out. Scan "
                                                             "again to include them.")),
                          column, QStringLiteral("muted"));
        changedLine->setObjectName(QStringLiteral("changedSince"));
        _report->addChild(changedLine);
    }

    // These lists are taken once and serve the counts, the test for no problems and the sections,
    // so the three agree. old(now) gets the same moment as the age texts.
    const std::vector<ItemHealth> breached = report.breached();
    const std::vector<ItemHealth> unavailable = report.breachUnavailable();
    const auto reused = report.reused();
    const std::vector<ItemHealth> weak = report.weak();
    const std::vector<ItemHealth> old = report.old(now);

    auto* counts = new QWidget(column);
    counts->setObjectName(QStringLiteral("healthCounts"));
    auto* countRow = new QHBoxLayout(counts);
    countRow->setContentsMargins(margins(space::none, space::xs));
    countRow->setSpacing(space::s);
    // The word "off" tells a scan without the breach check apart from one that found nothing,
    // which shows 0.
    countRow->addWidget(healthCountCard(QStringLiteral("Breached"),
                                        report.breach ? QString::number(breached.size()) : QStringLiteral("off"),
                                        !breached.empty(), counts));
    // The number comes from reusedItems() and not from reused.size(), which would give the number
    // of groups.
    countRow->addWidget(
        healthCountCard(QStringLiteral("Reused"), QString::number(report.reusedItems()), !reused.empty(), counts));
    countRow->addWidget(healthCountCard(QStringLiteral("Weak"), QString::number(weak.size()), !weak.empty(), counts));
    countRow->addWidget(healthCountCard(QStringLiteral("Old"), QString::number(old.size()), !old.empty(), counts));
    countRow->addStretch(1);
    _report->addChild(counts);

    // Entries that could not be checked for breaches do not prevent this card; they get their own
    // section further down.
    if (breached.empty() && reused.empty() && weak.empty() && old.empty()) {
        QFrame* fine = healthCard(column);
        fine->setObjectName(QStringLiteral("noProblemsCard"));
        auto* row = new QHBoxLayout;
        row->setContentsMargins(margins(space::l, space::m));
        row->setSpacing(space::l);
        auto* icon = new QLabel(fine);
        setIconPixmap(icon, Icon::shieldCheck, 24);
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->addWidget(settingsLabel(QStringLiteral("No problems found"), fine, QStringLiteral("subtitle")));
        texts->addWidget(settingsLabel(report.breach ? QStringLiteral("Nothing checked is weak, reused, old or in a "
                                                                      "known breach.")
                                                     : QStringLiteral("Nothing checked is weak, reused or old. Turn on "
                                                                      "the breach check in Settings to look for "
                                                                      "breached passwords too."),
                                       fine, QStringLiteral("muted")));
        row->addLayout(texts, 1);
        static_cast<QVBoxLayout*>(fine->layout())->addLayout(row);
        _report->addChild(fine);
    }

    // Unset without keyring data. No item can then be recognised as personal, so each row shows
    // its vault.
    const std::optional<QString> personal =
        state.keyringData ? state.keyringData->personalVaultId : std::optional<QString>();
    QPointer<VaultHealthScreen> self = this;
    // One card of rows for the entries whose items are still listed.
    const auto addCard = [&](const QString& heading, const std::vector<ItemHealth>& entries,
                             const std::function<std::optional<HealthRowEnd>(const ItemHealth&)>& endOf) {
        // An empty heading adds no title, and endOf decides per entry what stands at the end of
        // its row. The lambda captures the locals by reference, so it must not be kept beyond this
        // call.
        QFrame* card = healthCard(column);
        card->setObjectName(QStringLiteral("healthItems"));
        auto* cardColumn = static_cast<QVBoxLayout*>(card->layout());
        if (!heading.isEmpty()) {
            auto* title = new Heading(heading, card);
            title->setProperty("textStyle", QStringLiteral("subtitle"));
            title->setContentsMargins(space::l, space::s, space::l, space::xs);
            cardColumn->addWidget(title);
        }
        for (const ItemHealth& entry : entries) {
            const VaultItem* item = nullptr;
            // A plain search for each entry: 50 entries over 400 items take 20,000 comparisons.
            // The pointer holds only while state.items is unchanged, which is why the click
            // handler below gets copies of the id and the name.
            for (const VaultItem& listed : state.items)
                if (listed.id == entry.itemId)
                    item = &listed;
            // An item no longer in the list gets no row, since the name, icon and vault shown come
            // from the item and not from the report.
            if (!item)
                continue;
            const QString itemId = item->id;
            const QString name = item->name;
            auto* row = new HealthItemRow(
                [self, itemId, name] {
                    // The click comes after this method has returned, so the page is tested first.
                    // The inner factory has its own copies and does not depend on the row, which a
                    // rebuild may have removed by the time it runs.
                    if (self)
                        startViewTask(self.data(),
                                      openTransferPage(self, [itemId, name](AppState&) -> SettingsSubPage* {
                                          return new HealthItemPage(itemId, name);
                                      }));
                },
                card);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(margins(space::l, space::s));
            rowLayout->setSpacing(space::l);
            auto* icon = new QLabel(row);
            setIconPixmap(icon, itemKindIcon(item->type, icon), 24);
            rowLayout->addWidget(icon);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(space::xxs);
            // Both text lines ignore their natural width, so the column gets its room from the
            // stretch of 1 it is added with. The icon and the row's end keep their size while a
            // long name is cut.
            auto* nameLabel = new HealthElidedLabel(item->name, row);
            nameLabel->setObjectName(QStringLiteral("itemName"));
            texts->addWidget(nameLabel);
            auto* subtitle = new HealthElidedLabel(item->subtitle(), row);
            subtitle->setProperty("textStyle", QStringLiteral("muted"));
            texts->addWidget(subtitle);
            // Read as shown: the name, the line under it, the vault when it is not the personal one, the row's end.
            QStringList spoken{item->name};
            if (!item->subtitle().isEmpty())
                spoken << item->subtitle();
            if (!(personal && item->vaultId == *personal)) {
                const QString vault = state.part<ItemQueries>().vaultLabel(item->vaultId);
                texts->addWidget(new Pill(vault, row, symbolIcon(Symbol::group, this)), 0, Qt::AlignLeft);
                spoken << vault;
            }
            rowLayout->addLayout(texts, 1);
            const std::optional<HealthRowEnd> end = endOf(entry);
            // Without an end the row shows a chevron, which is left out of the spoken name. An end
            // in the error colour does not get the muted style as well, so the two looks do not
            // compete.
            QLabel* trailing = settingsLabel(end ? end->text : QStringLiteral("›"), row,
                                             end && !end->error ? QStringLiteral("muted") : QString());
            trailing->setObjectName(QStringLiteral("rowEnd"));
            trailing->setWordWrap(false);
            healthMarkError(trailing, end && end->error);
            rowLayout->addWidget(trailing);
            if (end && !end->text.isEmpty())
                spoken << end->text;
            // Gives the whole row one phrase: the item Mail with no subtitle, in a vault labelled
            // Work and with a failed breach check, is read as "Mail, Work, Not checked".
            row->setAccessibleName(spoken.join(QStringLiteral(", ")));
            cardColumn->addWidget(row);
        }
        _report->addChild(card);
    };
    // Title and explanation are added apart from the cards, so a section with several cards, as
    // for reused passwords, has them once.
    const auto addSection = [&](const QString& title, const QString& explanation) {
        _report->addChild(new SectionTitle(title, column));
        _report->addChild(settingsLabel(explanation, column, QStringLiteral("muted")));
    };

    // A section appears when its list has entries. Nothing is removed between the lists, so an
    // entry that is in both weak and old gets a row in each.
    if (!breached.empty()) {
        addSection(QStringLiteral("Found in known breaches"),
                   QStringLiteral("These passwords appear in breach lists. Attackers try them first: change them, "
                                  "everywhere they are used."));
        // The true puts the count in the error colour. The later sections leave it false or show a
        // chevron.
        addCard({}, breached, [](const ItemHealth& entry) {
            return HealthRowEnd{QStringLiteral("Seen ") + healthTimes(entry.breachCount), true};
        });
    }
    if (!unavailable.empty()) {
        addSection(QStringLiteral("Could not check for breaches"),
                   QStringLiteral("The breach service could not be reached for these. That does not mean they are "
                                  "safe; scan again later."));
        addCard({}, unavailable, [](const ItemHealth&) { return HealthRowEnd{QStringLiteral("Not checked")}; });
    }
    if (!reused.empty()) {
        addSection(QStringLiteral("Reused passwords"),
                   QStringLiteral("Each group shares one password. If one site leaks it, the others are open too."));
        // The index starts at 0 and the heading at 1, so a first group of three entries is titled
        // "Group 1 · 3 items". Its rows get an empty optional and therefore a chevron, as the
        // heading already says what they share.
        for (std::size_t i = 0; i < reused.size(); ++i)
            addCard(QStringLiteral("Group ") + QString::number(i + 1) + QStringLiteral(" · ") +
                        QString::number(reused[i].size()) + QStringLiteral(" items"),
                    reused[i], [](const ItemHealth&) { return std::optional<HealthRowEnd>(); });
    }
    if (!weak.empty()) {
        addSection(QStringLiteral("Weak passwords"),
                   QStringLiteral("Short, simple or well-known. Replace them with generated ones."));
        addCard({}, weak, [](const ItemHealth& entry) { return HealthRowEnd{passwordStrengthName(entry.strength)}; });
    }
    if (!old.empty()) {
        addSection(QStringLiteral("Old passwords"),
                   QStringLiteral("Not changed in over a year. Based on when each item was last updated: items do "
                                  "not record when only the password changed, so an edit to the notes also counts."));
        // Relies on old(now) returning entries that have an updatedAt, because the value is read
        // without a test. The age is worded from the same now that selected the entries.
        addCard({}, old, [now](const ItemHealth& entry) {
            return HealthRowEnd{QStringLiteral("Updated ") + healthAgo(*entry.updatedAt, now)};
        });
    }
    // Shown when something was left out of the scan. A reason with a count of zero gets no line,
    // so the card lists just the reasons that applied.
    if (report.notCheckedTotal() > 0) {
        _report->addChild(new SectionTitle(QStringLiteral("Not checked"), column));
        QFrame* card = healthCard(column);
        card->setObjectName(QStringLiteral("notCheckedCard"));
        for (const auto& [reason, count] : report.skipped) {
            if (count <= 0)
                continue;
            auto* row = new QWidget(card);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(margins(space::l, space::xs + space::xxs));
            const QString text = QString::fromLatin1(healthSkipText(reason));
            rowLayout->addWidget(settingsLabel(text, row), 1);
            auto* number = settingsLabel(QString::number(count), row, QStringLiteral("muted"));
            number->setWordWrap(false);
            rowLayout->addWidget(number);
            // Text and number are two labels, so the row carries both as one name, such as "Could
            // not be opened: 2". The Tab focus lets a keyboard user reach it, though it has no
            // action.
            row->setAccessibleName(text + QStringLiteral(": ") + QString::number(count));
            row->setFocusPolicy(Qt::TabFocus);
            card->layout()->addWidget(row);
        }
        _report->addChild(card);
    }
    auto* note =
        settingsLabel(QStringLiteral("The report keeps no passwords or hashes: only which items have which "
                                     "problem. It is stored encrypted on this device and cleared when you sign "
                                     "out."),
                      column, QStringLiteral("muted"));
    // Sets the closing note a little apart from the last card. It is added to each report, with or
    // without problems.
    note->setContentsMargins(space::none, space::s, space::none, space::none);
    _report->addChild(note);
}

// ---- An item opened from the report ----

HealthItemPage::HealthItemPage(const QString& itemId, const QString& title, QWidget* parent)
    : SettingsSubPage(title, parent)
    , _itemId(itemId) {
    // The title is the item's name as it was when the row was built; the id is what the detail is
    // made from.
    setObjectName(QStringLiteral("healthItemPage"));
}

void HealthItemPage::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    // The detail reads the state when it is made, so it is made once the page stands under the scope.
    if (_detailMade)
        return;
    // Set before the detail is made, so that a further show event, even one during the making,
    // does not add a second detail.
    _detailMade = true;
    QPointer<HealthItemPage> self = this;
    // The callback closes this page. It holds self instead of this, so a call after the page has
    // been destroyed does nothing.
    content()->addWidget(makeItemDetail(
        _itemId,
        [self] {
            if (self)
                self->close();
        },
        this));
}

} // namespace zelvon
