/*
 * Runs the import page as a stack of four pages: source, preview, progress and summary. The
 * controller holds the state and the page only mirrors it: a change in the controller or the app
 * state goes through one coalescer to _refresh(), which picks the page for the current step, fills
 * it and then shows it. Picking a file and asking for its password are coroutines that hand their
 * result to the controller and hold the screen through a QPointer, because it can be destroyed
 * while they wait. The password dialog keeps the typed text just long enough to pass it on, and
 * wipes its field when it closes.
 */
#include "features/import/import_screen.h"

#include <chrono>

#include <QButtonGroup>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "base/counted_words.h"
#include "features/import/import_preview.h"
#include "features/import/import_steps.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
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

// Qt does not evaluate style sheet rules again when a dynamic property changes, so the label is
// unpolished and polished to make a rule on "state" take effect. Without these two calls a label
// that was already styled would keep its old look.
void importSetError(QLabel* label, bool error) {
    label->setProperty("state", error ? QStringLiteral("error") : QString());
    label->style()->unpolish(label);
    label->style()->polish(label);
}

// The label of the row that stands for no chosen source. The controller represents that choice as
// an empty optional.
const QString kImportDetectLabel = QStringLiteral("I don't know: detect it from the file");
const QString kImportDetectText =
    QStringLiteral("Choose the export file; the importer recognises every format listed here.");

} // namespace

// ---- The password dialog ----

ImportPasswordDialog::ImportPasswordDialog(bool lastWasWrong, QWidget* parent)
    : QDialog(parent)
    , _field(new SecretField(this))
    , _error(settingsLabel(QStringLiteral("That password does not open the file."), this))
    , _open(new QPushButton(QStringLiteral("Open"), this)) {
    setObjectName(QStringLiteral("importPasswordDialog"));
    setWindowTitle(QStringLiteral("File password"));
    setAccessibleName(windowTitle());
    setWindowModality(Qt::WindowModal);
    setFixedWidth(380);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(space::s + space::xxs);
    auto* title = new Heading(QStringLiteral("File password"), this);
    title->setObjectName(QStringLiteral("dialogTitle"));
    title->setProperty("textStyle", QStringLiteral("title"));
    layout->addWidget(title);
    auto* text =
        settingsLabel(QStringLiteral("This export is protected with a password you chose when you exported it."), this);
    text->setObjectName(QStringLiteral("dialogMessage"));
    layout->addWidget(text);
    auto* caption = settingsLabel(QStringLiteral("Export password"), this);
    caption->setBuddy(_field);
    layout->addWidget(caption);
    _field->setObjectName(QStringLiteral("importPasswordField"));
    _field->setAccessibleName(QStringLiteral("Export password"));
    _field->setInputMethodHints(_field->inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase);
    layout->addWidget(_field);
    _error->setObjectName(QStringLiteral("importPasswordError"));
    importSetError(_error, true);
    // The message is laid out every time but shown only on a repeated attempt; the caller passes
    // the controller's wrongPassword() for this.
    _error->setVisible(lastWasWrong);
    layout->addWidget(_error);

    auto* cancel = dialogCancelButton(this);
    _open->setObjectName(QStringLiteral("openButton"));
    _open->setProperty("filled", true);
    _open->setMinimumSize(64, 40);
    // Return in the field already submits through returnPressed. An auto-default button could be
    // clicked by the dialog for the same key press, which would run _submit() a second time.
    _open->setAutoDefault(false);
    connect(_open, &QPushButton::clicked, this, [this] { _submit(); });
    connect(_field, &QLineEdit::returnPressed, this, [this] { _submit(); });
    layout->addLayout(dialogButtonRow(cancel, _open));
    _field->setFocus();
}

ImportPasswordDialog::~ImportPasswordDialog() {
    // Covers a dialog that is destroyed while still open, for example together with its parent
    // window, so that done() never ran.
    _field->wipe();
}

// An empty field is ignored and the dialog stays open, so an accepted dialog has a non-empty
// answer.
void ImportPasswordDialog::_submit() {
    if (_field->text().isEmpty())
        return;
    // The text must be copied before accept(), because accept() calls done(), and done() wipes the
    // field.
    _answer = _field->text();
    accept();
}

// QDialog routes accept, reject and Escape through here, so one override covers them. The base
// call emits finished, which resumes _askPassword(); by then the field is already empty.
void ImportPasswordDialog::done(int result) {
    // The field is emptied before it is let go.
    _field->wipe();
    QDialog::done(result);
}

// ---- The page ----

ImportScreen::ImportScreen(AppState& state, QWidget* parent, ImportControllerOptions options)
    : SettingsSubPage(QStringLiteral("Import"), parent)
    , _controller(new ImportController(state, std::move(options), this))
    , _steps(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("importScreen"));
    content()->addWidget(_steps, 1);

    // The source step.
    auto* body = new PageBody(_steps);
    body->setObjectName(QStringLiteral("importSourceBody"));
    _source = body;
    QWidget* column = body->column();
    body->addChild(settingsLabel(
        QStringLiteral("Bring your passwords over from another password manager or browser. Export from there, "
                       "choose the file here, check what will be imported, then import. Everything is encrypted on "
                       "this device before it is saved."),
        column, QStringLiteral("muted")));
    auto* remark = new QFrame(column);
    remark->setObjectName(QStringLiteral("importInterruptedCard"));
    remark->setProperty("card", true);
    auto* remarkRow = new QHBoxLayout(remark);
    remarkRow->setContentsMargins(margins(space::l, space::m));
    _interrupted = settingsLabel(QString(), remark);
    _interrupted->setObjectName(QStringLiteral("importInterrupted"));
    remarkRow->addWidget(_interrupted);
    body->addChild(remark);

    body->addChild(new SectionTitle(QStringLiteral("Where are you coming from?"), column));
    auto* card = new QFrame(column);
    card->setObjectName(QStringLiteral("importSourceCard"));
    card->setProperty("card", true);
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(margins(space::s));
    cardColumn->setSpacing(space::xxs);
    // The group is exclusive, and its ids double as indexes into _choiceTexts. _refreshSource()
    // relies on both.
    _choices = new QButtonGroup(this);
    _choices->setExclusive(true);
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    // Starts at -1 so that the detect row comes first and is built by the same code as the real
    // sources. With two sources, i runs through -1, 0 and 1, which gives the button ids 0, 1 and
    // 2.
    for (int i = -1; i < static_cast<int>(sources.size()); ++i) {
        const std::optional<ImportSource> source =
            i < 0 ? std::nullopt : std::optional<ImportSource>(sources[static_cast<qsizetype>(i)]);
        auto* row = new QWidget(card);
        auto* rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(margins(space::xs));
        rowColumn->setSpacing(space::xxs);
        auto* radio = new QRadioButton(source ? source->label : kImportDetectLabel, row);
        radio->setObjectName(source ? QStringLiteral("importSource_") + source->id : QStringLiteral("importDetect"));
        radio->setAccessibleName(radio->text());
        rowColumn->addWidget(radio);
        auto* text = settingsLabel(source ? source->instructions : kImportDetectText, row, QStringLiteral("muted"));
        text->setContentsMargins(space::xl + space::xxs, space::none, space::none, space::none);
        // Each explanation starts hidden; _refreshSource() shows just the one that belongs to the
        // chosen row.
        text->hide();
        rowColumn->addWidget(text);
        _choiceTexts.push_back(text);
        // The shift by one keeps the id equal to the row's position in _choiceTexts. It also
        // avoids -1, which QButtonGroup takes as a request to assign an id itself.
        _choices->addButton(radio, i + 1);
        cardColumn->addWidget(row);
        // Listens to clicked rather than toggled, because _refreshSource() calls setChecked() and
        // that must not come back as a new choice. The source is captured by value since the loop
        // variable is gone when the click arrives. The busy check covers a click that lands before
        // the refresh has disabled the buttons.
        connect(radio, &QRadioButton::clicked, this, [this, source] {
            if (!_controller->busy())
                _controller->chooseSource(source);
        });
    }
    body->addChild(card);

    _error = settingsLabel(QString(), column);
    _error->setObjectName(QStringLiteral("importError"));
    importSetError(_error, true);
    _errorRegion = new LiveRegion(_error, QString(), true, column);
    body->addChild(_errorRegion);

    auto* actions = new QWidget(column);
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(margins(space::none, space::s));
    _choose = withIcon(new QPushButton(QStringLiteral("Choose export file…"), actions), Icon::folderOpen);
    _choose->setObjectName(QStringLiteral("chooseImportFileButton"));
    _choose->setProperty("filled", true);
    _choose->setMinimumHeight(40);
    connect(_choose, &QPushButton::clicked, this, [this] { startViewTask(this, pickFile()); });
    actionRow->addWidget(_choose);
    auto* readingBox = new QWidget(actions);
    auto* readingRow = new QHBoxLayout(readingBox);
    readingRow->setContentsMargins(space::s, space::none, space::none, space::none);
    auto* spinner = new QProgressBar(readingBox);
    // An equal minimum and maximum of 0 turns the bar into a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(24, 6);
    readingRow->addWidget(spinner);
    auto* readingText = settingsLabel(QStringLiteral("Reading the file…"), readingBox);
    readingText->setWordWrap(false);
    readingRow->addWidget(new LiveRegion(readingText, QStringLiteral("Reading the file…"), false, readingBox));
    _reading = readingBox;
    _reading->setObjectName(QStringLiteral("importReading"));
    actionRow->addWidget(_reading);
    actionRow->addStretch(1);
    body->addChild(actions);
    body->addChild(settingsLabel(
        QStringLiteral("The file is read on this device only and is not copied. It holds your passwords in plain "
                       "text: delete it when the import is done."),
        column, QStringLiteral("labelSmall")));
    _steps->addWidget(_source);

    _preview = new ImportPreview(*_controller, _steps);
    _steps->addWidget(_preview);
    _progress = new ImportProgressView(*_controller, _steps);
    _steps->addWidget(_progress);
    // The summary view receives a callback instead of the screen itself; the guarded pointer turns
    // a late call into a no-op.
    QPointer<ImportScreen> self = this;
    _summary = new ImportSummaryView(*_controller, _steps, [self] {
        if (self)
            self->close();
    });
    _steps->addWidget(_summary);

    // The vault list of the preview follows the state.
    auto* coalescer = new RefreshCoalescer(state, this, [this] { _refresh(); });
    connect(_controller, &ImportController::changed, coalescer, &RefreshCoalescer::schedule);
    // The first refresh has to come last, since it touches widgets of all the pages built above.
    _refresh();
}

ImportScreen::~ImportScreen() {
    // Stops a running import and wipes the kept file; no notification follows.
    disconnect(_controller, nullptr, this, nullptr);
    _controller->dispose();
}

// Only a running import holds the page; keyPressEvent() asks here before it lets a back key
// through.
bool ImportScreen::canLeave() const {
    return _controller->step() != ImportStep::running;
}

// Reports the page that is actually on the stack. This can differ from _stepToShow(), which reads
// the controller, until _refresh() has run.
QString ImportScreen::shownStep() const {
    QWidget* shown = _steps->currentWidget();
    if (shown == _preview)
        return QStringLiteral("preview");
    if (shown == _progress)
        return QStringLiteral("running");
    if (shown == _summary)
        return QStringLiteral("summary");
    return QStringLiteral("source");
}

QString ImportScreen::_stepToShow() const {
    switch (_controller->step()) {
    case ImportStep::source:
        return QStringLiteral("source");
    case ImportStep::preview:
        // The preview needs a plan and the summary an outcome. If the controller has reached the
        // step without one, the source page is shown instead.
        return _controller->plan() ? QStringLiteral("preview") : QStringLiteral("source");
    case ImportStep::running:
        return QStringLiteral("running");
    case ImportStep::summary:
        return _controller->outcome() ? QStringLiteral("summary") : QStringLiteral("source");
    }
    return QStringLiteral("source");
}

void ImportScreen::keyPressEvent(QKeyEvent* event) {
    // Escape and Alt+Left both count as back. During a running import the key is consumed here
    // with a message; every other key press goes on to the base class.
    const bool back =
        event->key() == Qt::Key_Escape || (event->key() == Qt::Key_Left && event->modifiers() & Qt::AltModifier);
    if (back && !canLeave()) {
        showMessage(this, QStringLiteral("Stop the import first."));
        return;
    }
    SettingsSubPage::keyPressEvent(event);
}

void ImportScreen::_refresh() {
    const QString step = _stepToShow();
    if (step == QLatin1String("preview")) {
        // Each page is filled before it becomes current, so it does not appear with old contents.
        _preview->refresh();
        _steps->setCurrentWidget(_preview);
    } else if (step == QLatin1String("running")) {
        _progress->refresh();
        _steps->setCurrentWidget(_progress);
    } else if (step == QLatin1String("summary")) {
        _summary->refresh();
        _steps->setCurrentWidget(_summary);
    } else {
        _refreshSource();
        _steps->setCurrentWidget(_source);
    }
    updateBack();
    // This runs on every refresh, so _passwordOpen is what prevents a second dialog while one is
    // open. After a wrong password the flag is down again, and the next refresh can ask once more.
    if (_controller->needsPassword() && !_passwordOpen && !_controller->busy())
        startViewTask(this, _askPassword());
}

void ImportScreen::_refreshSource() {
    const ImportController& c = *_controller;
    const std::optional<InterruptedImport> last = c.lastInterrupted();
    _interrupted->parentWidget()->setVisible(last.has_value());
    // The cast relies on the label having been created with the card frame as its parent in the
    // constructor.
    transferHighlightCard(static_cast<QFrame*>(_interrupted->parentWidget()));
    if (last)
        _interrupted->setText(QStringLiteral("Your last import stopped after ") + QString::number(last->saved) +
                              QStringLiteral(" of ") + countedWords(last->total, u"item") +
                              QStringLiteral(". Those are in your vault. Import the same file again with "
                                             "\"Skip duplicates\" to add the rest."));
    const QList<QAbstractButton*> buttons = _choices->buttons();
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    // Turns the controller's source back into a button id: no source gives 0, and the source at
    // index 2 gives 3. This needs the registry to list its sources in the same order as when the
    // constructor built the rows.
    int chosen = 0;
    if (c.source())
        for (qsizetype i = 0; i < sources.size(); ++i)
            if (sources[i].id == c.source()->id)
                chosen = static_cast<int>(i) + 1;
    for (QAbstractButton* button : buttons) {
        const int id = _choices->id(button);
        // In an exclusive group, unchecking the checked button has no effect; it is cleared when
        // the chosen one is checked. The loop therefore ends with the right button checked
        // whatever the order.
        button->setChecked(id == chosen);
        button->setEnabled(!c.busy());
        _choiceTexts[static_cast<std::size_t>(id)]->setVisible(id == chosen);
    }
    const QString error = c.error().value_or(QString());
    _error->setText(error);
    // Without an error the whole region is hidden, not just its text.
    _errorRegion->setVisible(!error.isEmpty());
    _errorRegion->setMessage(error);
    _choose->setEnabled(!c.busy());
    _reading->setVisible(c.busy());
}

QCoro::Task<> ImportScreen::pickFile() {
    // The screen may be destroyed during either wait below, so every use of it after a wait goes
    // through this pointer first.
    QPointer<ImportScreen> self = this;
    const std::optional<ImportSource> source = _controller->source();
    std::optional<PickedImportFile> picked;
    try {
        auto picking = pickImportFile(this, source);
        picked = co_await picking;
    } catch (const ImportFormatException& refused) {
        if (self)
            showMessage(this, refused.message(), true);
        co_return;
    } catch (...) {
        if (self)
            showMessage(this, QStringLiteral("That file could not be read."), true);
        co_return;
    }
    // No picked file means there is nothing to load, and the page stays as it is. If a file was
    // picked but the screen has gone, its bytes are wiped here because no controller will take
    // them over.
    if (!picked || !self) {
        if (picked)
            wipe(picked->bytes);
        co_return;
    }
    try {
        // The bytes are moved, so the controller receives the only buffer this function held. A
        // successful load shows nothing here; the page follows the controller's state.
        auto loading = _controller->load(std::move(picked->bytes), picked->name);
        co_await loading;
    } catch (const ImportFormatException& refused) {
        if (self)
            showMessage(this, refused.message(), true);
    } catch (...) {
        if (self)
            showMessage(this, QStringLiteral("That file could not be read."), true);
    }
}

QCoro::Task<> ImportScreen::_askPassword() {
    QPointer<ImportScreen> self = this;
    // Set before the dialog opens, so a refresh that arrives while it is open does not start
    // another one.
    _passwordOpen = true;
    auto* dialog = new ImportPasswordDialog(_controller->wrongPassword(), window());
    // The dialog belongs to the window and not to this screen, so either can disappear before the
    // other and each gets its own guard.
    QPointer<ImportPasswordDialog> alive = dialog;
    dialog->open();
    // A timeout of -1 waits without a limit. The awaited value is an optional, and an empty one
    // does not equal Accepted, so it is handled like a cancel.
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    std::optional<QString> answer;
    if (alive) {
        if (result == QDialog::Accepted)
            answer = alive->takeAnswer();
        // Done before the check on the screen, so the dialog is released even when the screen has
        // gone.
        alive->deleteLater();
    }
    if (!self)
        co_return;
    // Lowered before the controller is called, so that a refresh caused by a rejected password can
    // open a new dialog, this time with the error shown.
    _passwordOpen = false;
    if (answer) {
        auto submitting = _controller->submitPassword(*answer);
        co_await submitting;
    } else {
        // Closing the dialog without an answer is reported to the controller too, so that it does
        // not keep waiting for a password.
        _controller->cancelPassword();
    }
}

// The page is built in a callback from the AppState that openTransferPage() supplies, so a caller
// needs only a widget as context.
QCoro::Task<> openImport(QWidget* context) {
    auto opening = openTransferPage(context, [](AppState& state) { return new ImportScreen(state); });
    co_await opening;
}

} // namespace zelvon
