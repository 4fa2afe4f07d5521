/*
 * Builds the page where the user exports vaults to a file or imports an encrypted backup, with its
 * dialogs, its texts and the settings row that opens it. The page keeps the choices of format,
 * vaults and keys in fields; a setter changes one and calls _refresh(), which writes them back to
 * the widgets. exportNow() and importBackup() are coroutines that lead through one dialog after
 * another, and after a wait they check that the page still exists before touching it. VaultExport
 * does the exporting and importing, and the progress of a run reaches ExportProgressDialog through
 * ExportState.
 */
#include "features/export/export_screen.h"

#include <chrono>
#include <stdexcept>
#include <tuple>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoroSignal>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStringDecoder>
#include <QStyle>
#include <QVBoxLayout>

#include "base/worker_outcome.h"
#include "core/app_state/item_queries.h"
#include "core/export/sealed_export.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"
#include "widgets/transfer_files.h"

namespace zelvon {

namespace {

// Draws a filled button in the error colours of the theme, or as every other button.
void exportMarkDanger(QPushButton* button, bool danger) {
    button->setProperty("destructive", danger);
    if (!danger) {
        button->setStyleSheet(QString());
        return;
    }
    // The colours go into the style sheet as fixed text, so a change of theme shows only after the
    // next call. ExportScreen::_refresh() makes that call each time it runs.
    const Theme& theme = currentTheme();
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; } QPushButton:disabled { "
                                         "background: %3; color: %4; }")
                              .arg(theme.color(ColorRole::error).name(), theme.color(ColorRole::onError).name(),
                                   theme.color(ColorRole::surfaceContainerHigh).name(),
                                   theme.palette().color(QPalette::Disabled, QPalette::ButtonText).name()));
}

// The card belongs to its parent. Callers add their rows through card->layout(), so a layout has
// to be installed before the card is returned.
QFrame* exportCard(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setProperty("card", true);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(margins(space::l, space::m));
    column->setSpacing(space::s);
    return card;
}

// A check or radio entry with its explanation under it.
QWidget* exportEntry(QAbstractButton* button, const QString& text, QWidget* parent) {
    auto* entry = new QWidget(parent);
    auto* column = new QVBoxLayout(entry);
    column->setContentsMargins(margins(space::none, space::xxs));
    column->setSpacing(space::none);
    // Callers create the button without a parent; from here the entry owns it, and deleting the
    // entry deletes the button too. _rebuildVaults() relies on this.
    button->setParent(entry);
    button->setAccessibleName(button->text());
    column->addWidget(button);
    if (!text.isEmpty()) {
        auto* line = settingsLabel(text, entry, QStringLiteral("muted"));
        line->setContentsMargins(space::xl + space::xxs, space::none, space::none, space::none);
        column->addWidget(line);
    }
    return entry;
}

QString exportCounted(long long count, const char* word, const char* plural) {
    return transferPlural(count, word, plural);
}

// One row for each radio button, in the order shown on the page: the format, the object name, the
// title and the explanation. The format's enum value also serves as the button's id in the group.
const std::tuple<ExportFormat, const char*, const char*, const char*> kExportFormats[] = {
    {ExportFormat::encrypted, "exportFormatEncrypted", "Encrypted (recommended)",
     "A backup only your file password opens. Zelvon can import it again."},
    {ExportFormat::csv, "exportFormatCsv", "Plain CSV, not encrypted",
     "Logins as name, url, username, password, note, totp: the columns other password managers import."},
    {ExportFormat::json, "exportFormatJson", "Plain JSON, not encrypted", "Every item type with its custom fields."},
};

// The dialog that asks for the file password of a backup; answers the text as typed, also when empty.
class ExportFilePasswordDialog final : public QDialog {
public:
    explicit ExportFilePasswordDialog(QWidget* parent)
        : QDialog(parent)
        , _field(new SecretField(this)) {
        setObjectName(QStringLiteral("exportFilePasswordDialog"));
        setWindowTitle(QStringLiteral("File password"));
        setAccessibleName(windowTitle());
        setFixedWidth(380);
        auto* layout = new QVBoxLayout(this);
        auto* title = new Heading(QStringLiteral("File password"), this);
        title->setProperty("textStyle", QStringLiteral("title"));
        layout->addWidget(title);
        auto* caption = settingsLabel(QStringLiteral("The password chosen when exporting"), this);
        caption->setBuddy(_field);
        layout->addWidget(caption);
        _field->setObjectName(QStringLiteral("exportFilePasswordField"));
        _field->setAccessibleName(caption->text());
        layout->addWidget(_field);
        auto* cancel = dialogCancelButton(this);
        auto* open = new QPushButton(QStringLiteral("Open"), this);
        open->setObjectName(QStringLiteral("openButton"));
        open->setProperty("filled", true);
        // Without this, Return in the field could also click this button as the dialog's default,
        // besides sending returnPressed. _take() must run once only, because it wipes the field it
        // reads.
        open->setAutoDefault(false);
        connect(open, &QPushButton::clicked, this, [this] { _take(); });
        connect(_field, &QLineEdit::returnPressed, this, [this] { _take(); });
        layout->addLayout(dialogButtonRow(cancel, open));
        _field->setFocus();
    }
    // Covers the ways out that do not pass through _take(), such as Cancel.
    ~ExportFilePasswordDialog() override { _field->wipe(); }

    // Moves the answer out, so the dialog keeps no copy and a second call gives nothing. A
    // password typed as empty still comes back as an empty string, which the caller can tell from
    // a cancelled dialog.
    std::optional<QString> takeAnswer() { return std::exchange(_answer, std::nullopt); }

private:
    // The text has to be copied before the wipe, and both have to happen before accept() ends the
    // dialog and lets the waiting importBackup() go on.
    void _take() {
        _answer = _field->text();
        _field->wipe();
        accept();
    }

    SecretField* _field;
    std::optional<QString> _answer;
};

// A dialog of a title, lines of text and buttons; answers the index of the button pressed (-1 when closed).
QDialog* exportMessageDialog(QWidget* parent, const QString& objectName, const QString& title,
                             const std::vector<std::pair<QString, QString>>& lines,
                             const std::vector<std::pair<QString, bool>>& buttons) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    dialog->setMinimumWidth(360);
    dialog->setMaximumWidth(520);
    auto* layout = new QVBoxLayout(dialog);
    layout->setSpacing(space::s + space::xxs);
    auto* heading = new Heading(title, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setProperty("textStyle", QStringLiteral("title"));
    layout->addWidget(heading);
    // The second part of a line is its role: "error" gives bold text in the error state, and any
    // other value, usually an empty string, gives a plain line.
    for (const auto& [text, role] : lines) {
        auto* label = settingsLabel(text, dialog);
        label->setObjectName(QStringLiteral("dialogLine"));
        if (role == QLatin1String("error")) {
            label->setProperty("state", QStringLiteral("error"));
            QFont bold = label->font();
            bold.setBold(true);
            label->setFont(bold);
        }
        layout->addWidget(label);
    }
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const auto& [label, filled] = buttons[i];
        auto* button = new QPushButton(label, dialog);
        // exportNow() looks up "confirmButton" by this name to draw it in the error colours, so a
        // dialog should have at most one filled button.
        button->setObjectName(filled ? QStringLiteral("confirmButton") : QStringLiteral("cancelButton"));
        // The dialog is left without a default button, so Return does not choose an answer by
        // itself.
        button->setAutoDefault(false);
        if (filled) {
            button->setProperty("filled", true);
            button->setMinimumSize(64, 40);
        } else {
            button->setFlat(true);
        }
        // The dialog ends with 10 plus the button's index, which keeps clear of QDialog::Rejected
        // (0) and QDialog::Accepted (1). In the export confirmation Cancel gives 10 and "Choose
        // where to save" gives 11, the number exportNow() compares with. Changing the offset or
        // the order of the buttons means changing that comparison.
        const int code = static_cast<int>(i) + 10;
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, code] { dialog->done(code); });
        row->addWidget(button);
    }
    layout->addLayout(row);
    return dialog;
}

// Takes the application state and not the page, so the work can go on when the page is closed
// meanwhile. The password comes by value because a coroutine keeps its parameters in its own
// frame, while a reference could dangle after the first suspension.
QCoro::Task<> exportAuthorise(AppState* state, QString password) {
    auto authorising = state->part<VaultExport>().authoriseExport(std::move(password));
    co_await authorising;
}

QCoro::Task<> exportImportBackup(AppState* state, std::string text, QString password,
                                 std::shared_ptr<std::size_t> count) {
    // The task run through guard() gives its caller only success or failure, so the number of
    // items travels through the shared count. It is written after the import has succeeded and
    // stays 0 when the import throws. Shared ownership keeps the number alive for whichever of the
    // two coroutines ends last.
    auto importing = state->part<VaultExport>().importEncryptedExport(std::move(text), std::move(password));
    const std::size_t imported = co_await importing;
    *count = imported;
}

} // namespace

// The switch has no default, so a compiler that checks enum switches can point out a reason
// without a label; a value outside the enum gives an empty text. The dialogs show the labels as
// written, while exportSummaryText() puts them in lower case.
QString exportReasonLabel(ExportSkip reason) {
    switch (reason) {
    case ExportSkip::passkey:
        return QStringLiteral("Passkeys (never exported)");
    case ExportSkip::authenticator:
        return QStringLiteral("Authenticator codes (their keys are never exported)");
    case ExportSkip::approvalGated:
        return QStringLiteral("Need approval to open");
    case ExportSkip::cannotView:
        return QStringLiteral("Fill-only: you cannot see the password");
    case ExportSkip::notInCsv:
        return QStringLiteral("Not logins (CSV holds logins only; use JSON)");
    case ExportSkip::keysNotSelected:
        return QStringLiteral("SSH keys and API secrets (not selected)");
    case ExportSkip::keyNotAllowed:
        return QStringLiteral("Shared SSH keys your organization does not let you take out");
    case ExportSkip::couldNotOpen:
        return QStringLiteral("Could not be opened");
    }
    return {};
}

// Joins the reasons into one sentence. With 2 items skipped as passkeys and 1 that could not be
// opened, the middle part reads "3 left out: 2 passkeys (never exported); 1 could not be opened."
// With nothing skipped that part is missing, and the closing sentence is there either way. The
// flag `recorded` chooses the wording about the server; the page passes false in demo mode.
QString exportSummaryText(const ExportPlan& plan, bool recorded) {
    const auto n = static_cast<long long>(plan.items.size());
    QString text = exportCounted(n, "item", "items") +
                   (recorded ? QStringLiteral(" will be exported, each opened once and recorded on the server like "
                                              "revealing it.")
                             : QStringLiteral(" will be exported, each opened once like revealing it."));
    if (plan.skippedCount() > 0) {
        QStringList parts;
        for (const auto& [reason, count] : plan.skipped.entries())
            parts << QString::number(count) + QLatin1Char(' ') + exportReasonLabel(reason).toLower();
        text += QLatin1Char(' ') + QString::number(plan.skippedCount()) + QStringLiteral(" left out: ") +
                parts.join(QStringLiteral("; ")) + QLatin1Char('.');
    }
    return text + QStringLiteral(" Passkeys, authenticator keys and password history are never exported.");
}

QString exportConfirmText(int count, bool recorded) {
    // Estimates 1.5 seconds for each secret and rounds up to whole minutes: count * 3 is the time
    // in half seconds, and 120 of those make a minute. 1 gives 122 / 120 = 1, 40 gives 239 / 120 =
    // 1 and 41 gives 242 / 120 = 2. Only a count of 0 would give 0 minutes, and exportNow() stops
    // before asking in that case. The cast keeps the product from overflowing an int.
    const long long minutes = (static_cast<long long>(count) * 3 + 119) / 120;
    return QStringLiteral("This opens ") + exportCounted(count, "secret", "secrets") +
           (recorded ? QStringLiteral(", one by one. Each is recorded on the server as a release, the same as "
                                      "revealing it, and owners and admins of shared vaults see it in their access "
                                      "log. It takes about ")
                     : QStringLiteral(", one by one, the same as revealing each. It takes about ")) +
           exportCounted(minutes, "minute", "minutes") + QLatin1Char('.');
}

// The encrypted backup and the plain JSON share the extension ".json", so only the first part of
// the name tells them apart. With the year first, files of one format sort by day in a folder
// listing.
QString exportSuggestedName(ExportFormat format, QDate day) {
    const QString date = day.toString(QStringLiteral("yyyy-MM-dd"));
    switch (format) {
    case ExportFormat::encrypted:
        return QStringLiteral("zelvon-backup-") + date + QStringLiteral(".json");
    case ExportFormat::csv:
        return QStringLiteral("zelvon-passwords-") + date + QStringLiteral(".csv");
    case ExportFormat::json:
        return QStringLiteral("zelvon-export-") + date + QStringLiteral(".json");
    }
    return {};
}

QCoro::Task<> openExport(QWidget* context) {
    // The page is made inside the factory, from the state that openTransferPage() passes in, so
    // this function needs nothing but a widget as its context.
    auto opening = openTransferPage(context, [](AppState& state) { return new ExportScreen(state); });
    co_await opening;
}

// ---- The settings card ----

ExportSettingsCard::ExportSettingsCard(QWidget* parent)
    : SettingsCard(parent)
    , _row(new SettingsRow(Icon::upload, QStringLiteral("Export or back up the vault"),
                           QStringLiteral("An encrypted backup, or a plain file to move to another password manager."),
                           this)) {
    setObjectName(QStringLiteral("exportSettingsCard"));
    _row->setObjectName(QStringLiteral("exportRow"));
    _row->setAction([this] { startViewTask(this, openExport(this)); });
    addRow(_row);
}

// ---- The progress dialog ----

ExportProgressDialog::ExportProgressDialog(AppState& state, QWidget* parent)
    : QDialog(parent)
    , _state(state) {
    setObjectName(QStringLiteral("exportProgressDialog"));
    setWindowTitle(QStringLiteral("Exporting"));
    setAccessibleName(windowTitle());
    setFixedWidth(400);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(space::s + space::xxs);
    auto* title = new Heading(QStringLiteral("Exporting"), this);
    title->setProperty("textStyle", QStringLiteral("title"));
    layout->addWidget(title);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("exportProgressBar"));
    _bar->setAccessibleName(QStringLiteral("Export progress"));
    _bar->setTextVisible(false);
    layout->addWidget(_bar);
    _count = settingsLabel(QString(), this);
    _count->setObjectName(QStringLiteral("exportProgressCount"));
    layout->addWidget(_count);
    _milestones = new ProgressMilestones(QStringLiteral("Export"), 0, 0, this);
    layout->addWidget(_milestones);
    layout->addWidget(settingsLabel(
        QStringLiteral("Locking the vault or cancelling stops the export and deletes the unfinished file."), this,
        QStringLiteral("muted")));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    _cancel = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel->setObjectName(QStringLiteral("cancelExportButton"));
    _cancel->setProperty("outlined", true);
    _cancel->setAutoDefault(false);
    AppState* at = &state;
    // Cancel only asks the run to stop and does not close the dialog. exportNow() closes it
    // through finish() once runExport() has returned or thrown, so the dialog stays up while the
    // run winds down.
    connect(_cancel, &QPushButton::clicked, this, [at] { at->part<VaultExport>().cancelExport(); });
    row->addWidget(_cancel);
    layout->addLayout(row);
    connect(&state.part<ExportState>(), &ExportState::changed, this, [this] { refresh(); });
    // The signal reports later changes only, so the first values have to be put in here.
    refresh();
}

void ExportProgressDialog::refresh() {
    // There may be no run, for instance before it has started. The dialog then shows "0 of 0" with
    // Cancel disabled, since there is nothing to stop.
    const std::shared_ptr<PacedRun<VaultItem>>& run = _state.part<ExportState>().run;
    const int done = run ? run->done() : 0;
    const int total = run ? run->total() : 0;
    showRunProgress(_bar, _milestones, done, total);
    _count->setText(QString::number(done) + QStringLiteral(" of ") + QString::number(total));
    _cancel->setEnabled(static_cast<bool>(run));
}

// Calls the base class's done() by its full name, so the call goes straight to QDialog and past
// any override. exportNow() uses it once the run is over.
void ExportProgressDialog::finish() {
    QDialog::done(QDialog::Accepted);
}

// ---- The page ----

ExportScreen::ExportScreen(AppState& state, QWidget* parent)
    : SettingsSubPage(QStringLiteral("Export"), parent)
    , _state(state) {
    setObjectName(QStringLiteral("exportScreen"));
    // The personal vault is chosen from the start when its id is known. Otherwise no vault is
    // chosen, and the Export button stays disabled until the user picks one.
    if (state.keyringData && state.keyringData->personalVaultId)
        _vaultIds.insert(*state.keyringData->personalVaultId);

    auto* body = new PageBody(this);
    body->setObjectName(QStringLiteral("exportBody"));
    content()->addWidget(body, 1);
    QWidget* column = body->column();

    // Format.
    body->addChild(new SectionTitle(QStringLiteral("Format"), column));
    auto* formats = exportCard(column);
    // Qt makes radio buttons exclude each other by themselves only when they share a parent. Here
    // each one sits in an entry of its own, so the group has to do it.
    _formats = new QButtonGroup(this);
    for (const auto& [format, name, title, text] : kExportFormats) {
        auto* radio = new QRadioButton(QString::fromUtf8(title));
        radio->setObjectName(QString::fromLatin1(name));
        _formats->addButton(radio, static_cast<int>(format));
        formats->layout()->addWidget(exportEntry(radio, QString::fromUtf8(text), formats));
    }
    // idClicked comes from a click and not from setChecked(), so _refresh() can set the buttons
    // without calling setFormat() again. The check boxes below are connected to clicked for the
    // same reason; with toggled, the page would call itself.
    connect(_formats, &QButtonGroup::idClicked, this, [this](int id) { setFormat(static_cast<ExportFormat>(id)); });
    body->addChild(formats);

    // The warning of the plain formats.
    auto* warning = new QFrame(column);
    warning->setObjectName(QStringLiteral("exportPlainWarning"));
    warning->setProperty("card", true);
    auto* warningRow = new QHBoxLayout(warning);
    warningRow->setContentsMargins(margins(space::l, space::m));
    warningRow->setSpacing(space::m);
    auto* mark = new QLabel(warning);
    mark->setAccessibleName(QStringLiteral("Warning"));
    mark->setProperty("state", QStringLiteral("error"));
    setIconPixmap(mark, Icon::warning, 22);
    warningRow->addWidget(mark, 0, Qt::AlignTop);
    auto* warningText = settingsLabel(
        QStringLiteral("This file is NOT encrypted. Anyone who gets it can read every password in it. Keep it off "
                       "shared folders and cloud sync, and delete it as soon as you have imported it elsewhere."),
        warning);
    warningText->setProperty("state", QStringLiteral("error"));
    warningRow->addWidget(warningText, 1);
    _plainWarning = warning;
    body->addChild(warning);

    // The file password.
    _passwordSection = new QWidget(column);
    auto* passwordColumn = new QVBoxLayout(_passwordSection);
    passwordColumn->setContentsMargins(margins(space::none));
    passwordColumn->addWidget(new SectionTitle(QStringLiteral("File password"), _passwordSection));
    auto* passwords = exportCard(_passwordSection);
    passwords->layout()->addWidget(
        settingsLabel(QStringLiteral("Needed to open the backup. It is not your master or local password and Zelvon "
                                     "does not keep it: if you forget it, the backup cannot be opened."),
                      passwords, QStringLiteral("muted")));
    // Takes the field by reference to the member pointer, so each call also fills in _password or
    // _passwordAgain. Both have to be set before the first _refresh(), which enables or disables
    // them.
    const auto addPassword = [&](SecretField*& field, const char* name, const QString& label) {
        auto* caption = settingsLabel(label, passwords);
        passwords->layout()->addWidget(caption);
        field = new SecretField(passwords);
        field->setObjectName(QString::fromLatin1(name));
        field->setAccessibleName(label);
        // Adds to the hints the field already has instead of replacing them. The extra hints ask
        // input methods not to store the text, suggest words or start with a capital letter, which
        // could alter or reveal the password.
        field->setInputMethodHints(field->inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                   Qt::ImhNoAutoUppercase);
        caption->setBuddy(field);
        passwords->layout()->addWidget(field);
    };
    addPassword(_password, "exportFilePassword", QStringLiteral("File password"));
    addPassword(_passwordAgain, "exportFilePasswordAgain", QStringLiteral("File password again"));
    passwordColumn->addWidget(passwords);
    body->addChild(_passwordSection);

    // What to export.
    body->addChild(new SectionTitle(QStringLiteral("What to export"), column));
    auto* what = exportCard(column);
    // The vault rows have a holder of their own, so _rebuildVaults() can empty this layout without
    // touching the row for the keys below it.
    auto* vaultHolder = new QWidget(what);
    _vaultRows = new QVBoxLayout(vaultHolder);
    _vaultRows->setContentsMargins(margins(space::none));
    what->layout()->addWidget(vaultHolder);
    _keys = new QCheckBox(QStringLiteral("Include SSH private keys and API secrets"));
    _keys->setObjectName(QStringLiteral("exportIncludeKeys"));
    _keysRow = exportEntry(_keys, QStringLiteral("Off: SSH keys and API keys are left out."), what);
    what->layout()->addWidget(_keysRow);
    connect(_keys, &QCheckBox::clicked, this, [this](bool on) { setIncludeKeys(on); });
    body->addChild(what);

    _summary = settingsLabel(QString(), column, QStringLiteral("muted"));
    _summary->setObjectName(QStringLiteral("exportSummary"));
    body->addChild(_summary);
    _csvNote = settingsLabel(
        QStringLiteral("Names, addresses, usernames and notes that start with = + - or @ get a ' in front, so a "
                       "spreadsheet does not run them as formulas. Passwords are written exactly, so do not open this "
                       "file in a spreadsheet."),
        column, QStringLiteral("muted"));
    _csvNote->setObjectName(QStringLiteral("exportCsvNote"));
    body->addChild(_csvNote);

    auto* actions = new QWidget(column);
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(space::none, space::xs, space::none, space::s);
    // Created without a text: _refresh() writes the label and the colours, which depend on the
    // format.
    _export = withIcon(new QPushButton(QString(), actions), Icon::upload);
    _export->setObjectName(QStringLiteral("exportButton"));
    _export->setProperty("filled", true);
    _export->setMinimumHeight(40);
    connect(_export, &QPushButton::clicked, this, [this] { startViewTask(this, exportNow()); });
    actionRow->addWidget(_export);
    actionRow->addStretch(1);
    body->addChild(actions);

    // Import.
    body->addChild(new SectionTitle(QStringLiteral("Import"), column));
    auto* importCard = new SettingsCard(column);
    _importRow = new SettingsRow(
        Icon::folderOpen, QStringLiteral("Import an encrypted Zelvon backup"),
        QStringLiteral("Its items are added to your personal vault, encrypted on this device."), importCard);
    _importRow->setObjectName(QStringLiteral("importBackupRow"));
    _importRow->setAction([this] { startViewTask(this, importBackup()); });
    importCard->addRow(_importRow);
    body->addChild(importCard);

    // _refresh() is handed over as a callback and also called directly, so it must stay
    // repeatable: it may run at any time between two user actions, also during an export, and must
    // not change the user's choices. The direct call comes last because it uses the widgets built
    // above.
    new RefreshCoalescer(state, this, [this] { _refresh(); });
    _refresh();
}

// Wipes whatever is still typed when the page goes away, for example after an export that was
// never completed. The fields are child widgets, which Qt deletes only after this body has run, so
// the pointers are still valid here.
ExportScreen::~ExportScreen() {
    _password->wipe();
    _passwordAgain->wipe();
}

void ExportScreen::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    _refresh();
}

void ExportScreen::setFormat(ExportFormat format) {
    // Nothing may change while a run is going on, so that the page keeps showing the choices the
    // run was started with. _refresh() disables the widgets as well, but this check also holds for
    // a call made from code. The other two setters do the same.
    if (_busy)
        return;
    _format = format;
    _refresh();
}

void ExportScreen::setVaultChosen(const QString& vaultId, bool chosen) {
    if (_busy)
        return;
    if (chosen)
        _vaultIds.insert(vaultId);
    else
        _vaultIds.erase(vaultId);
    _refresh();
}

void ExportScreen::setIncludeKeys(bool include) {
    if (_busy)
        return;
    _includeKeys = include;
    _refresh();
}

ExportOptions ExportScreen::options() const {
    // CSV holds logins only, so the keys are left out whatever the check box says. _includeKeys
    // itself is not changed, and the earlier choice is back when the user returns to another
    // format.
    return ExportOptions{_format, _vaultIds, _format == ExportFormat::csv ? false : _includeKeys};
}

void ExportScreen::_rebuildVaults() {
    const std::vector<Vault> vaults = _state.part<ItemQueries>().usableVaults();
    // Sums up what the rows show as one line of "id=label" for each vault. A vault that is added,
    // removed, renamed or moved changes the text and leads to new rows; otherwise the existing
    // boxes stay, along with the keyboard focus on them.
    QStringList key;
    for (const Vault& vault : vaults)
        key << vault.id + QLatin1Char('=') + _state.part<ItemQueries>().vaultLabel(vault.id);
    const QString shown = key.join(QLatin1Char('\n'));
    // The second test matters while there are no boxes: an empty list gives an empty text, which
    // may equal the stored one, and the rebuild then simply has nothing to add.
    if (shown == _vaultsShown && !_vaultBoxes.empty())
        return;
    _vaultsShown = shown;
    // takeAt() gives up the layout item but does not delete its widget, so both are deleted here.
    // The widget is the whole entry, and its check box goes with it; _vaultBoxes is cleared right
    // after, because its pointers no longer lead anywhere.
    while (QLayoutItem* item = _vaultRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    _vaultBoxes.clear();
    const std::optional<QString> personal =
        _state.keyringData ? _state.keyringData->personalVaultId : std::optional<QString>();
    QWidget* holder = _vaultRows->parentWidget();
    for (const Vault& vault : vaults) {
        auto* box = new QCheckBox(_state.part<ItemQueries>().vaultLabel(vault.id));
        box->setObjectName(QStringLiteral("exportVault_") + vault.id);
        // The handler needs its own copy of the id, since the list of vaults ends with this
        // function while the box lives on.
        const QString id = vault.id;
        connect(box, &QCheckBox::clicked, this, [this, id](bool on) { setVaultChosen(id, on); });
        // When the personal vault is not known, every vault is labelled as shared.
        const bool shared = !personal || *personal != vault.id;
        _vaultRows->addWidget(exportEntry(
            box, shared ? QStringLiteral("Shared: only items you may see are exported.") : QString(), holder));
        _vaultBoxes.emplace_back(vault.id, box);
    }
}

// Writes the state of the page to its widgets and is the one place that decides what is visible
// and enabled. The order counts in one spot: the vault rows are rebuilt before their boxes are
// checked, so that new boxes get their state as well.
void ExportScreen::_refresh() {
    const bool plain = _format != ExportFormat::encrypted;
    if (QAbstractButton* button = _formats->button(static_cast<int>(_format)))
        button->setChecked(true);
    for (QAbstractButton* button : _formats->buttons())
        button->setEnabled(!_busy);
    _plainWarning->setVisible(plain);
    _passwordSection->setVisible(!plain);
    _password->setEnabled(!_busy);
    _passwordAgain->setEnabled(!_busy);

    _rebuildVaults();
    for (const auto& [id, box] : _vaultBoxes) {
        box->setChecked(_vaultIds.contains(id));
        box->setEnabled(!_busy);
    }
    _keysRow->setVisible(_format != ExportFormat::csv);
    _keys->setChecked(_includeKeys);
    _keys->setEnabled(!_busy);

    // Uses the same options() as exportNow(), so the summary matches what a click on Export would
    // ask for at this moment.
    const ExportPlan plan = _state.part<VaultExport>().exportPlan(options());
    _summary->setText(exportSummaryText(plan, !_state.isDemo()));
    _csvNote->setVisible(_format == ExportFormat::csv);

    _export->setText(plain ? QStringLiteral("Export unencrypted…") : QStringLiteral("Export…"));
    exportMarkDanger(_export, plain);
    // One chosen vault is enough to enable the button, even if nothing in it can be exported;
    // exportNow() finds the empty plan and says so.
    _export->setEnabled(!_busy && !_vaultIds.empty());
    _importRow->setEnabled(!_busy);
}

QCoro::Task<> ExportScreen::exportNow() {
    if (_busy)
        co_return;
    // The page can be destroyed during any wait below, while the coroutine's own frame lives on.
    // After a co_await, self has to be tested before a member is used, and the test stands first
    // in each condition so that isStillShown(this) is not reached with a dead page.
    QPointer<ExportScreen> self = this;
    // The button that started the export: the run disables it, and its progress and outcome are shown in windows
    // of their own, so the focus comes back to it once the outcome is closed.
    QPointer<QWidget> opener = QApplication::focusWidget();
    // Kept in the frame, so that the texts, the file type and the checks below all speak of one
    // format. The options are copied in the same way before the first dialog opens.
    const ExportFormat format = _format;
    std::optional<QString> filePassword;
    if (format == ExportFormat::encrypted) {
        // Counted in UTF-16 code units.
        if (_password->text().size() < kExportMinPasswordLength) {
            // The number in this text is written by hand, so a change of kExportMinPasswordLength
            // has to be repeated here.
            showMessage(this, QStringLiteral("Use at least 12 characters for the file password."), true);
            co_return;
        }
        if (_password->text() != _passwordAgain->text()) {
            showMessage(this, QStringLiteral("The passwords do not match."), true);
            co_return;
        }
    }
    const ExportOptions chosen = options();
    // This plan serves the checks and the question to the user. The run gets the options, not the
    // plan, and reports its own numbers, so the result shown at the end can differ from what is
    // announced here.
    const ExportPlan plan = _state.part<VaultExport>().exportPlan(chosen);
    if (plan.items.empty()) {
        showMessage(this, QStringLiteral("Nothing in the chosen vaults can be exported this way."), true);
        co_return;
    }
    const int count = static_cast<int>(plan.items.size());

    // Confirmation.
    std::vector<std::pair<QString, QString>> lines{{exportConfirmText(count, !_state.isDemo()), QString()}};
    if (plan.skippedCount() > 0) {
        QString left = QStringLiteral("Left out, and not opened:");
        for (const auto& [reason, n] : plan.skipped.entries())
            left += QStringLiteral("\n• ") + QString::number(n) + QStringLiteral(" × ") + exportReasonLabel(reason);
        lines.emplace_back(left, QString());
    }
    if (format != ExportFormat::encrypted)
        lines.emplace_back(
            QStringLiteral("The file is NOT encrypted. Anyone who gets it can read every password in it."),
            QStringLiteral("error"));
    QDialog* asking =
        exportMessageDialog(window(), QStringLiteral("exportConfirmDialog"),
                            format == ExportFormat::encrypted ? QStringLiteral("Export a backup?")
                                                              : QStringLiteral("Export without encryption?"),
                            lines, {{QStringLiteral("Cancel"), false}, {QStringLiteral("Choose where to save"), true}});
    if (format != ExportFormat::encrypted)
        if (auto* yes = asking->findChild<QPushButton*>(QStringLiteral("confirmButton")))
            exportMarkDanger(yes, true);
    auto confirming = awaitDialog(asking);
    const int answer = co_await confirming;
    // 11 is the second button, "Choose where to save". Any other result, such as 10 for Cancel or
    // a closed window, ends the export without a message.
    if (!self || answer != 11 || !isStillShown(this))
        co_return;

    // Where to save.
    FileChoice choice;
    choice.save = true;
    choice.filterLabel = format == ExportFormat::csv ? QStringLiteral("CSV") : QStringLiteral("JSON");
    choice.extensions = {format == ExportFormat::csv ? QStringLiteral("csv") : QStringLiteral("json")};
    choice.confirmLabel = QStringLiteral("Export");
    // Takes the time from the application's clock and turns it into local time before cutting it
    // to a date, so that the name carries the user's own day, also when it is already another day
    // in UTC.
    const QDate today =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(_state.clock().now().time_since_epoch()).count())
            .toLocalTime()
            .date();
    choice.suggestedName = exportSuggestedName(format, today);
    std::optional<QString> path;
    bool dialogFailed = false;
    try {
        auto choosing = chooseFile(this, choice);
        path = co_await choosing;
    } catch (...) {
        // Only a flag is set here, because the message needs the page, and whether that still
        // exists is tested after the handler.
        dialogFailed = true;
    }
    if (!self)
        co_return;
    if (dialogFailed) {
        showMessage(this, QStringLiteral("The save dialog could not open."), true);
        co_return;
    }
    // No path means that the user cancelled the dialog, which needs no message, unlike the failure
    // above.
    if (!path || !isStillShown(this))
        co_return;

    // The local password.
    AppState* state = &_state;
    // Asked for after the confirmation and the choice of a file, so a user who gives up earlier
    // never has to type it. Without an answer, or when the authorisation below fails, the run does
    // not start.
    auto prompting = promptLocalPassword(
        this, [state] { return state->localSecretKind; }, QStringLiteral("Export"),
        QStringLiteral("Enter your local password to export ") + exportCounted(count, "item", "items") +
            QLatin1Char('.'),
        QStringLiteral("Confirm it is you"));
    std::optional<QString> local = co_await prompting;
    if (!self || !local || !isStillShown(this))
        co_return;
    // Moves the password out of the optional, which is left holding an empty string.
    const QString entered = std::exchange(*local, QString());
    auto authorising = guard(this, [state, entered] { return exportAuthorise(state, entered); });
    const bool authorised = co_await authorising;
    if (!self || !authorised)
        co_return;

    // The run.
    if (format == ExportFormat::encrypted)
        filePassword = _password->text();
    // From here the setters, a second export and an import are refused. _refresh() has to follow
    // at once, because it is what disables the widgets.
    _busy = true;
    _refresh();
    // The dialog belongs to the window and not to the page, so either can go first; that is why it
    // has a QPointer of its own.
    auto* progress = new ExportProgressDialog(_state, window());
    QPointer<ExportProgressDialog> progressAlive = progress;
    progress->setWindowModality(Qt::WindowModal);
    progress->open();
    std::optional<ExportResult> result;
    std::exception_ptr failure;
    try {
        auto running = _state.part<VaultExport>().runExport(chosen, filePassword, *path);
        ExportResult answered = co_await running;
        result = answered;
    } catch (...) {
        // The exception is kept and shown later, so that the password copy is dropped and the
        // progress dialog closed on this path too.
        failure = std::current_exception();
    }
    filePassword.reset();
    // Stands before the test of the page, since the dialog has to close even when the page is
    // gone.
    if (progressAlive) {
        progressAlive->finish();
        progressAlive->deleteLater();
    }
    if (!self || !isStillShown(this))
        co_return;
    _busy = false;
    _refresh();
    if (!result) {
        showMessage(this, describeError(failure), true);
        co_return;
    }
    // The typed passwords are wiped only after a completed export. After a stopped or failed one
    // they stay in the fields, so the user can try again without typing them twice.
    if (result->completed) {
        _password->wipe();
        _passwordAgain->wipe();
    }
    std::vector<std::pair<QString, QString>> outcome;
    if (result->completed) {
        outcome.emplace_back(QStringLiteral("Exported ") + exportCounted(result->written, "item", "items") +
                                 QStringLiteral(" to ") + result->path.value_or(*path) + QLatin1Char('.'),
                             QString());
        if (format != ExportFormat::encrypted)
            outcome.emplace_back(QStringLiteral("The file is not encrypted. Delete it when you no longer need it."),
                                 QString());
    } else {
        outcome.emplace_back(QStringLiteral("Nothing was saved: the unfinished file was deleted."), QString());
    }
    // These are the run's own skips, not those of the plan shown before. Items that turned out not
    // to open during the run can appear here for the first time.
    if (!result->skipped.empty()) {
        QString left = QStringLiteral("Not exported:");
        for (const auto& [reason, n] : result->skipped.entries())
            left += QStringLiteral("\n• ") + QString::number(n) + QStringLiteral(" × ") + exportReasonLabel(reason);
        outcome.emplace_back(left, QString());
    }
    auto reporting = awaitDialog(
        exportMessageDialog(window(), QStringLiteral("exportResultDialog"),
                            result->completed ? QStringLiteral("Export finished") : QStringLiteral("Export stopped"),
                            outcome, {{QStringLiteral("OK"), true}}));
    co_await reporting;
    // The focus goes back only to a widget of this page that can take it. The _refresh() after the
    // run has enabled the Export button again, which it had to do before this point.
    if (self && opener && isAncestorOf(opener) && opener->isVisible() && opener->isEnabled())
        opener->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<> ExportScreen::importBackup() {
    if (_busy)
        co_return;
    QPointer<ExportScreen> self = this;
    FileChoice choice;
    choice.filterLabel = QStringLiteral("Zelvon export");
    choice.extensions = {QStringLiteral("json")};
    choice.confirmLabel = QStringLiteral("Import");
    std::optional<QString> path;
    bool failed = false;
    try {
        auto choosing = chooseFile(this, choice);
        path = co_await choosing;
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    std::string text;
    if (!failed && path) {
        // Read off the UI thread; text that is not UTF-8 is refused like an unreadable file.
        const QString file = *path;
        try {
            auto reading = offThread<std::string>([file] {
                QFile in(file);
                if (!in.open(QIODevice::ReadOnly))
                    throw std::runtime_error("the file could not be opened");
                const QByteArray bytes = in.readAll();
                QStringDecoder decoder(QStringDecoder::Utf8);
                // The type has to be written out: the decoder returns a lazy object and does its
                // work only when that is converted to a QString. With auto, hasError() would be
                // asked before anything was decoded.
                const QString decoded = decoder(bytes);
                if (decoder.hasError())
                    throw std::runtime_error("the file is not UTF-8 text");
                // The decoded text served only as a check; the bytes go on exactly as they are in
                // the file.
                return bytes.toStdString();
            });
            text = co_await reading;
        } catch (...) {
            failed = true;
        }
        if (!self)
            co_return;
    }
    // Has to come before the test for a missing path. When the file dialog itself fails there is
    // no path either, and the user would get no message.
    if (failed) {
        showMessage(this, QStringLiteral("That file could not be read."), true);
        co_return;
    }
    if (!path)
        co_return;
    // Checked before the password is asked for, so nobody types one for a file that cannot be
    // imported.
    if (!isEncryptedExport(text)) {
        showMessage(this, QStringLiteral("That is not an encrypted Zelvon export."), true);
        co_return;
    }
    auto* asking = new ExportFilePasswordDialog(window());
    QPointer<ExportFilePasswordDialog> askingAlive = asking;
    auto shown = awaitDialog(asking);
    const int answer = co_await shown;
    std::optional<QString> password;
    // The dialog belongs to the window and may be gone by now, so its pointer is tested before the
    // answer is fetched. A dialog closed in any other way than by _take() leaves the password
    // empty, and the import ends quietly.
    if (askingAlive && answer == QDialog::Accepted)
        password = askingAlive->takeAnswer();
    if (!self || !password || !isStillShown(this))
        co_return;
    AppState* state = &_state;
    auto count = std::make_shared<std::size_t>(0);
    const QString given = *password;
    // The lambda captures copies of all it needs and leaves the page out. An import that has begun
    // can therefore finish after the page is closed; only the message below is then left out.
    auto importing = guard(this, [state, text, given, count] { return exportImportBackup(state, text, given, count); });
    const bool imported = co_await importing;
    if (self && imported && isStillShown(this))
        showMessage(this, QStringLiteral("Imported ") + exportCounted(static_cast<long long>(*count), "item", "items") +
                              QStringLiteral(" into your personal vault."));
}

} // namespace zelvon
