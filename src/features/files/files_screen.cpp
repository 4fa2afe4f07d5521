/*
 * Shows a server's folders and its transfers as a page, driven by one SftpSession that holds the
 * connection, the listing and the transfers. The widgets are built once; after that each `changed`
 * signal of the session runs a refresh, which picks the status card or the browser and brings the
 * widgets into line with the session. User actions go the other way: buttons, rows and drops call
 * the session, often through a coroutine that first asks something in a dialog. The page can be
 * closed during such a wait, so these coroutines hold a QPointer to it and test it before they go
 * on. The selection is the screen's own state, kept as a set of paths and cut down to what is
 * still listed.
 */
#include "features/files/files_screen.h"

#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/sftp/sftp_session.h"
#include "core/ssh/ssh_connector.h"
#include "core/terminal/terminal_host.h"
#include "features/files/files_parts.h"
#include "features/terminal/terminal.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/host_key_question.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

constexpr int kStatusCardWidth = 460;
// A cap, not a fixed height: a long queue scrolls inside the panel and leaves the rest of the page
// to the listing.
constexpr int kTransferPanelHeight = 220;

// An arrow in a 24 by 24 square: a shaft from y 19 up to y 5 and two strokes that meet its tip at
// (12, 5).
QIcon filesUpIcon(const QWidget* view) {
    return drawnIcon(
        QStringLiteral("filesUp"), 24,
        [](QPainter& painter, const QColor& colour) {
            painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawLine(QPointF(12, 19), QPointF(12, 5));
            painter.drawLine(QPointF(6, 11), QPointF(12, 5));
            painter.drawLine(QPointF(18, 11), QPointF(12, 5));
        },
        view, QPalette::ButtonText);
}

// A lightning bolt: compressed transfers are on.
QIcon filesBoltIcon(const QWidget* view) {
    return drawnIcon(
        QStringLiteral("filesBolt"), 24,
        [](QPainter& painter, const QColor& colour) {
            // Six corners; closeSubpath draws the last edge from (13, 9) back to the start at (13,
            // 2), so the shape can be filled.
            QPainterPath bolt;
            bolt.moveTo(13, 2);
            bolt.lineTo(5, 14);
            bolt.lineTo(11, 14);
            bolt.lineTo(10, 22);
            bolt.lineTo(19, 9);
            bolt.lineTo(13, 9);
            bolt.closeSubpath();
            painter.fillPath(bolt, colour);
        },
        view, QPalette::PlaceholderText);
}

// Decides whether the rows on screen still fit the listing. A field missing here could change on
// the server without _refreshListing rebuilding the row, which would go on showing and acting on
// the old entry.
bool filesSameEntry(const RemoteEntry& a, const RemoteEntry& b) {
    return a.name == b.name && a.path == b.path && a.isDirectory == b.isDirectory && a.isLink == b.isLink &&
           a.size == b.size && a.modified == b.modified;
}

// The one picker shared by all screens, made on first use. While it is empty, filesPickLocal opens
// a real dialog.
LocalPicker& filesLocalPicker() {
    static LocalPicker picker;
    return picker;
}

// Answers the chosen local paths, or an empty list when the user cancels or the dialog goes away.
// Callers need no other sign of a cancel.
QCoro::Task<QStringList> filesPickLocal(QWidget* context, LocalPick pick) {
    if (filesLocalPicker())
        co_return filesLocalPicker()(pick);
    auto* dialog = new QFileDialog(dialogParent(context));
    dialog->setObjectName(QStringLiteral("filesPickDialog"));
    // ExistingFiles lets the user mark several files at once, while Directory answers a folder.
    dialog->setFileMode(pick.folder ? QFileDialog::Directory : QFileDialog::ExistingFiles);
    if (pick.folder)
        dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!pick.confirmLabel.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, pick.confirmLabel);
    // The dialog belongs to a parent that can be destroyed during the wait and takes the dialog
    // with it. The pointer then turns null, and the test below keeps selectedFiles() from running
    // on a deleted dialog.
    QPointer<QFileDialog> alive = dialog;
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !alive)
        co_return QStringList();
    co_return alive->selectedFiles();
}

// The name dialog: the title, one field "Name" holding the initial text, "Cancel" and "Save"; Enter in the field
// answers its text too.
class FilesNameDialog final : public QDialog {
public:
    FilesNameDialog(QWidget* parent, const QString& title, const QString& initial)
        : QDialog(parent)
        , _field(new QLineEdit(initial, this)) {
        setObjectName(QStringLiteral("filesNameDialog"));
        setWindowTitle(title);
        setWindowModality(Qt::WindowModal);
        setAccessibleName(title);
        auto* layout = new QVBoxLayout(this);
        auto* heading = new Heading(title, this);
        layout->addWidget(heading);
        auto* caption = plainTextLabel(QStringLiteral("Name"), this);
        caption->setBuddy(_field);
        layout->addWidget(caption);
        _field->setObjectName(QStringLiteral("filesNameField"));
        _field->setAccessibleName(QStringLiteral("Name"));
        // On a rename the old name is marked, so typing replaces it and an arrow key keeps it for
        // editing.
        _field->selectAll();
        layout->addWidget(_field);
        auto* save = new QPushButton(QStringLiteral("Save"), this);
        save->setObjectName(QStringLiteral("filesNameSave"));
        save->setProperty("filled", true);
        // A push button in a QDialog is auto-default, so Enter in the field would click Save as
        // well as send returnPressed. With this off, Save adds no second accept to that of the
        // field.
        save->setAutoDefault(false);
        connect(save, &QPushButton::clicked, this, &QDialog::accept);
        connect(_field, &QLineEdit::returnPressed, this, &QDialog::accept);
        layout->addLayout(dialogButtonRow(dialogCancelButton(this), save));
        setMinimumWidth(320);
        _field->setFocus();
    }
    // The text as typed, with any spaces around it; _validName trims and checks it later.
    QString text() const { return _field->text(); }

private:
    QLineEdit* _field;
};

} // namespace

// Applies to the whole process and to picks that start afterwards; a dialog already open is not
// affected. Setting an empty picker brings the real dialog back.
void setLocalPicker(LocalPicker picker) {
    filesLocalPicker() = std::move(picker);
}

namespace {

// A file session for the server with the state's host, connecting at once; not kept in the state's sessions. In the
// demo its connection fails with a sentence saying so.
std::unique_ptr<SftpSession> filesOpenSession(TerminalHost& host, const Server& server) {
    // The fingerprint has to be set before the copy is captured below, because the connector
    // factory and the session each take their own copy of it.
    Server copy = server;
    copy.hostKeyFingerprint = host.knownHost(server.id);
    const QString serverId = server.id;
    // `host` is captured by reference, so it must outlive the session. The server is captured by
    // value, so the caller's object may go as soon as this function returns.
    SftpSession::ConnectorFactory connectors = [&host, copy](HostKeyVerifier verifier) {
        std::unique_ptr<SshConnector> made = makeSshConnector(host, copy, std::move(verifier));
        // The factory answers a connector by value, so it is moved out of the heap object, whose
        // empty remains are freed with `made`.
        return std::move(*made);
    };
    SftpSession::SaveHostKey saveHostKey = [&host, serverId](QString pinLine) {
        return host.trustHost(serverId, std::move(pinLine));
    };
    auto session = std::make_unique<SftpSession>(std::move(connectors), std::move(saveHostKey), copy);
    // A QCoro task runs at once up to its first wait, so the attempt is under way even though the
    // task is dropped here. Nobody listens to the session yet; the screen catches up with its
    // first refresh.
    session->connect();
    return session;
}

} // namespace

// The session keeps a reference to the ServerTerminals part taken from `state`, so the state must
// outlive the screen.
FilesScreen::FilesScreen(AppState& state, const Server& server, QWidget* parent)
    : FilesScreen(filesOpenSession(state.part<ServerTerminals>(), server), parent) {
    // The demo's refusal is final: its card offers nothing to try again.
    _demo = state.isDemo();
    // The constructor called above has already drawn a card, before _demo was set, and _demo is
    // not part of the card's key. Without clearing the key, refresh would find it unchanged and
    // keep that card.
    _statusKey.clear();
    refresh();
}

// Takes over the session, which must not be null: _build reads the server's name from it. The
// session may already be connecting.
FilesScreen::FilesScreen(std::unique_ptr<SftpSession> session, QWidget* parent)
    : QWidget(parent)
    , _session(std::move(session)) {
    setObjectName(QStringLiteral("filesScreen"));
    _build();
    connect(_session.get(), &SftpSession::changed, this, &FilesScreen::_changed);
    // Signals sent before the connection above was made were missed, so the state reached by now
    // is read here.
    refresh();
}

FilesScreen::~FilesScreen() {
    if (_session) {
        // Comes before dispose, so that a `changed` sent while the session shuts down cannot run
        // _changed on a screen that is being destroyed.
        QObject::disconnect(_session.get(), nullptr, this, nullptr);
        _session->dispose();
    }
}

void FilesScreen::_build() {
    // The buttons' handlers capture this raw pointer. It holds as long as _session keeps the same
    // object, so the session must not be replaced after the page is built.
    SftpSession* session = _session.get();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::s));
    layout->setSpacing(space::xs + space::xxs);

    // The title bar.
    auto* bar = new QHBoxLayout;
    QToolButton* back =
        makeBarButton(symbolIcon(Symbol::back, this), QStringLiteral("Back"), QStringLiteral("filesBack"), this);
    connect(back, &QToolButton::clicked, this, [this] { _closePage(); });
    bar->addWidget(back);
    auto* title = new Heading(QStringLiteral("Files · ") + session->server().name, this);
    title->setObjectName(QStringLiteral("filesTitle"));
    // A QLabel guesses the format by default, and a server named "<b>x</b>" would then be shown as
    // bold x.
    title->setTextFormat(Qt::PlainText);
    title->setProperty("textStyle", QStringLiteral("title"));
    bar->addWidget(title, 1);
    _downloadSelected =
        filesIconButton(Icon::download, QStringLiteral("Download selected"), "filesDownloadSelected", this);
    // The selection is read when the button is clicked, and the task gets copies of the entries,
    // so a later change of the listing does not reach it.
    connect(_downloadSelected, &QToolButton::clicked, this,
            [this] { startViewTask(this, downloadEntries(selection())); });
    bar->addWidget(_downloadSelected);
    _deleteSelected = filesIconButton(Icon::trash, QStringLiteral("Delete selected"), "filesDeleteSelected", this);
    connect(_deleteSelected, &QToolButton::clicked, this, [this] { startViewTask(this, deleteEntries(selection())); });
    bar->addWidget(_deleteSelected);
    layout->addLayout(bar);

    _body = new QStackedWidget(this);
    _body->setObjectName(QStringLiteral("filesBody"));
    layout->addWidget(_body, 1);

    // The status card's place: centred, at most 460 wide.
    _statusPage = new QWidget(_body);
    _statusPage->setObjectName(QStringLiteral("filesStatus"));
    auto* statusColumn = new QVBoxLayout(_statusPage);
    _statusScroll = new QScrollArea(_statusPage);
    _statusScroll->setObjectName(QStringLiteral("filesStatusScroll"));
    _statusScroll->setWidgetResizable(true);
    _statusScroll->setFrameShape(QFrame::NoFrame);
    _statusScroll->setMaximumWidth(kStatusCardWidth);
    statusColumn->addStretch(1);
    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    // The weight of 100 against 1 on each side gives the card nearly all the width until it
    // reaches its maximum. In a row 1000 wide it stops at 460, and the stretches share the other
    // 540, about 270 each.
    centre->addWidget(_statusScroll, 100);
    centre->addStretch(1);
    statusColumn->addLayout(centre, 100);
    statusColumn->addStretch(1);
    _body->addWidget(_statusPage);

    // The browser.
    _browser = new QWidget(_body);
    _browser->setObjectName(QStringLiteral("filesBrowser"));
    auto* browser = new QVBoxLayout(_browser);
    browser->setContentsMargins(margins(space::none));
    browser->setSpacing(space::xs);

    auto* toolbar = new QHBoxLayout;
    _up = makeBarButton(QIcon(), QStringLiteral("Up one folder"), QStringLiteral("filesUp"), _browser);
    // The icon takes its colour from the button's palette, so the button has to exist before the
    // icon is drawn.
    _up->setIcon(filesUpIcon(_up));
    _up->setFocusPolicy(Qt::StrongFocus);
    connect(_up, &QToolButton::clicked, this, [this, session] { startViewTask(this, session->up()); });
    toolbar->addWidget(_up);
    _path = new QLineEdit(_browser);
    _path->setObjectName(QStringLiteral("filesPath"));
    // A read-only field instead of a label: the path can be selected, copied and scrolled when it
    // is longer than the room it has.
    _path->setReadOnly(true);
    _path->setFrame(false);
    _path->setAccessibleName(QStringLiteral("Current folder"));
    QFont mono = monospaceFont();
    mono.setPixelSize(13);
    _path->setFont(mono);
    toolbar->addWidget(_path, 1);
    _listing = new QProgressBar(_browser);
    _listing->setObjectName(QStringLiteral("filesListing"));
    // A range from 0 to 0 makes the bar a busy sign that moves without a percentage.
    _listing->setRange(0, 0);
    _listing->setTextVisible(false);
    _listing->setFixedSize(24, 6);
    _listing->setAccessibleName(QStringLiteral("Loading the folder"));
    toolbar->addWidget(_listing);
    _refresh = filesIconButton(Icon::refresh, QStringLiteral("Refresh"), "filesRefresh", _browser);
    connect(_refresh, &QToolButton::clicked, this, [this, session] { startViewTask(this, session->refresh()); });
    toolbar->addWidget(_refresh);
    _newFolder = filesIconButton(Icon::add, QStringLiteral("New folder"), "filesNewFolder", _browser);
    connect(_newFolder, &QToolButton::clicked, this, [this] { startViewTask(this, newFolder()); });
    toolbar->addWidget(_newFolder);
    _upload = filesIconButton(Icon::upload, QStringLiteral("Upload"), "filesUpload", _browser);
    _upload->setText(QStringLiteral("Upload"));
    _upload->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _upload->setPopupMode(QToolButton::InstantPopup);
    auto* uploadMenu = new QMenu(_upload);
    uploadMenu->setObjectName(QStringLiteral("filesUploadMenu"));
    QAction* files = uploadMenu->addAction(QStringLiteral("Upload files…"));
    files->setObjectName(QStringLiteral("filesUploadFiles"));
    connect(files, &QAction::triggered, this, [this] { startViewTask(this, uploadFiles()); });
    QAction* folder = uploadMenu->addAction(QStringLiteral("Upload a folder…"));
    folder->setObjectName(QStringLiteral("filesUploadFolder"));
    connect(folder, &QAction::triggered, this, [this] { startViewTask(this, uploadFolder()); });
    _upload->setMenu(uploadMenu);
    toolbar->addWidget(_upload);
    browser->addLayout(toolbar);

    auto* capability = new QHBoxLayout;
    _capabilityIcon = new QLabel(_browser);
    _capabilityIcon->setObjectName(QStringLiteral("filesCapabilityIcon"));
    _capabilityIcon->setFixedSize(16, 16);
    capability->addWidget(_capabilityIcon, 0, Qt::AlignTop);
    _capabilityText = plainTextLabel(QString(), _browser, "filesCapability");
    _capabilityText->setProperty("textStyle", QStringLiteral("muted"));
    capability->addWidget(_capabilityText, 1);
    _compress = new QCheckBox(_browser);
    _compress->setObjectName(QStringLiteral("filesCompress"));
    makeSwitch(_compress);
    _compress->setAccessibleName(QStringLiteral("Compress transfers"));
    _compress->setToolTip(QStringLiteral("Compress transfers"));
    connect(_compress, &QCheckBox::toggled, this, [session](bool on) { session->setCompress(on); });
    capability->addWidget(_compress);
    browser->addLayout(capability);

    auto* divider = new QFrame(_browser);
    divider->setFrameShape(QFrame::HLine);
    divider->setObjectName(QStringLiteral("filesDivider"));
    browser->addWidget(divider);

    _dropArea = new FilesDropArea([this](bool dragging) { _setDragging(dragging); },
                                  [this](const QStringList& paths) { dropped(paths); }, _browser);
    auto* dropLayout = new QVBoxLayout(_dropArea);
    dropLayout->setContentsMargins(margins(space::none));
    _listingStack = new QStackedWidget(_dropArea);
    dropLayout->addWidget(_listingStack);

    _listError = new QWidget(_listingStack);
    _listError->setObjectName(QStringLiteral("filesListError"));
    auto* errorColumn = new QVBoxLayout(_listError);
    errorColumn->addStretch(1);
    auto* errorIcon = new QLabel(_listError);
    errorIcon->setAlignment(Qt::AlignHCenter);
    errorIcon->setPixmap(tintedIcon(Icon::error, filesRoleColour(ColorRole::error)).pixmap(32, 32));
    errorColumn->addWidget(errorIcon);
    _listErrorText = plainTextLabel(QString(), _listError, "filesListErrorText");
    _listErrorText->setAlignment(Qt::AlignHCenter);
    errorColumn->addWidget(new LiveRegion(_listErrorText, QString(), true, _listError));
    auto* retry = new QPushButton(QStringLiteral("Try again"), _listError);
    _listRetry = retry;
    retry->setObjectName(QStringLiteral("filesListRetry"));
    retry->setProperty("outlined", true);
    withIcon(retry, Icon::refresh);
    connect(retry, &QPushButton::clicked, this, [this, session] { startViewTask(this, session->refresh()); });
    auto* retryRow = new QHBoxLayout;
    retryRow->addStretch(1);
    retryRow->addWidget(retry);
    retryRow->addStretch(1);
    errorColumn->addLayout(retryRow);
    errorColumn->addStretch(1);
    _listingStack->addWidget(_listError);

    _emptyText = plainTextLabel(QString(), _listingStack, "filesEmpty");
    _emptyText->setAlignment(Qt::AlignCenter);
    _emptyText->setProperty("textStyle", QStringLiteral("muted"));
    _listingStack->addWidget(_emptyText);

    _rowsScroll = new QScrollArea(_listingStack);
    _rowsScroll->setObjectName(QStringLiteral("filesEntries"));
    _rowsScroll->setWidgetResizable(true);
    _rowsScroll->setFrameShape(QFrame::NoFrame);
    // Keeps Tab from stopping at the scroll area itself; the rows inside it take the focus.
    _rowsScroll->setFocusPolicy(Qt::NoFocus);
    auto* rows = new QWidget(_rowsScroll);
    _rowsLayout = new QVBoxLayout(rows);
    _rowsLayout->setContentsMargins(margins(space::none));
    _rowsLayout->setSpacing(space::none);
    // The stretch stays last and takes the spare height, so a few rows sit at the top instead of
    // spreading out. Rows are inserted by index before it, never appended.
    _rowsLayout->addStretch(1);
    _rowsScroll->setWidget(rows);
    _listingStack->addWidget(_rowsScroll);

    // A child of the drop area but in no layout, so nothing sizes it by itself. _setDragging gives
    // it its place when it appears, and setOverlay makes it known to the area.
    auto* overlay = new FilesDropOverlay(_dropArea);
    _overlayText = overlay->text();
    _overlay = overlay;
    _overlay->hide();
    _dropArea->setOverlay(_overlay);
    browser->addWidget(_dropArea, 1);

    _transfersPanel = new QFrame(_browser);
    _transfersPanel->setObjectName(QStringLiteral("filesTransfers"));
    _transfersPanel->setMaximumHeight(kTransferPanelHeight);
    auto* panel = new QVBoxLayout(_transfersPanel);
    panel->setContentsMargins(space::none, space::xs, space::none, space::none);
    panel->setSpacing(space::xxs);
    auto* header = new QHBoxLayout;
    auto* heading = new Heading(QStringLiteral("Transfers"), _transfersPanel);
    heading->setObjectName(QStringLiteral("filesTransfersHeading"));
    header->addWidget(heading, 1);
    _clearFinished = new QPushButton(QStringLiteral("Clear finished"), _transfersPanel);
    _clearFinished->setObjectName(QStringLiteral("filesClearFinished"));
    _clearFinished->setProperty("flat", true);
    connect(_clearFinished, &QPushButton::clicked, this, [session] { session->clearFinished(); });
    header->addWidget(_clearFinished);
    panel->addLayout(header);
    auto* transfersScroll = new QScrollArea(_transfersPanel);
    transfersScroll->setObjectName(QStringLiteral("filesTransferList"));
    transfersScroll->setWidgetResizable(true);
    transfersScroll->setFrameShape(QFrame::NoFrame);
    transfersScroll->setFocusPolicy(Qt::NoFocus);
    auto* transferColumn = new QWidget(transfersScroll);
    _transferLayout = new QVBoxLayout(transferColumn);
    _transferLayout->setContentsMargins(margins(space::none));
    _transferLayout->setSpacing(space::none);
    _transferLayout->addStretch(1);
    transfersScroll->setWidget(transferColumn);
    panel->addWidget(transfersScroll, 1);
    browser->addWidget(_transfersPanel);
    _body->addWidget(_browser);
}

// Walks the listing instead of the set, so the result comes in the order shown. With a, b and c
// listed and c then a ticked, it gives a, c. A selected path that is not listed is left out.
std::vector<RemoteEntry> FilesScreen::selection() const {
    std::vector<RemoteEntry> out;
    for (const RemoteEntry& entry : _session->entries())
        if (_selected.count(entry.path))
            out.push_back(entry);
    return out;
}

// Reached from a row's check box and from a tap on a file. Selecting a path twice changes nothing,
// as _selected is a set. The refresh updates the row and the two title bar buttons.
void FilesScreen::setSelected(const QString& path, bool selected) {
    if (selected)
        _selected.insert(path);
    else
        _selected.erase(path);
    refresh();
}

// A folder is opened and keeps its selection state; a file is ticked or unticked. A folder is
// therefore selected by its check box.
void FilesScreen::_tap(const RemoteEntry& entry) {
    if (entry.isDirectory) {
        startViewTask(this, _session->openFolder(entry.path));
        return;
    }
    setSelected(entry.path, !_selected.count(entry.path));
}

// Acts on this one entry, whatever is selected. A new FilesEntryAction needs a case here, or its
// menu item does nothing.
void FilesScreen::_act(const RemoteEntry& entry, FilesEntryAction action) {
    switch (action) {
    case FilesEntryAction::download:
        startViewTask(this, downloadEntries({entry}));
        return;
    case FilesEntryAction::rename:
        startViewTask(this, renameEntry(entry));
        return;
    case FilesEntryAction::remove:
        startViewTask(this, deleteEntries({entry}));
        return;
    }
}

// Drops selected paths that are no longer listed, so entries that were deleted, renamed or left
// behind in another folder are not acted on later. With /a and /b selected and /b and /c now
// listed, /b stays. An empty listing clears the whole selection.
void FilesScreen::_changed() {
    std::set<QString> listed;
    for (const RemoteEntry& entry : _session->entries())
        listed.insert(entry.path);
    std::erase_if(_selected, [&listed](const QString& path) { return !listed.count(path); });
    refresh();
}

// Can be called at any time after _build and as often as needed, since it sets the widgets from
// the session's state and does not count on what changed.
void FilesScreen::refresh() {
    const SftpSession& session = *_session;
    // An open host key question keeps the browser away even if the status says connected, because
    // the user has to answer it on the status card.
    const bool browsing = session.status() == FilesStatus::connected && !session.hostKeyQuestion();
    const bool anySelected = browsing && !selection().empty();
    _downloadSelected->setVisible(anySelected);
    _deleteSelected->setVisible(anySelected);
    if (!browsing) {
        _refreshStatus();
        _body->setCurrentWidget(_statusPage);
        return;
    }
    // Forgets the last card's key. If the connection later ends in the same way as before, the key
    // would otherwise match and the old card would be shown again instead of a new one.
    _statusKey.clear();
    _body->setCurrentWidget(_browser);
    _refreshToolbar();
    _refreshListing();
    _refreshTransfers();
}

// Builds a new card when what it tells has changed. The key sums that up: either the question with
// its key type and fingerprints, or the status number and the error.
void FilesScreen::_refreshStatus() {
    const SftpSession& session = *_session;
    const QString host = session.server().host;
    const std::optional<HostKeyQuestion>& question = session.hostKeyQuestion();
    QString key;
    // The leading word keeps a question's key apart from the others, which begin with a number.
    if (question)
        key = QStringLiteral("question\n") + question->keyType + question->fingerprint +
              question->previous.value_or(QString());
    else
        key = QString::number(static_cast<int>(session.status())) + QLatin1Char('\n') +
              session.error().value_or(QString());
    // The session can signal many times in one state. Keeping the card saves the keyboard focus, a
    // text selection in the error and the running ring from being reset each time.
    if (key == _statusKey && _statusCard)
        return;
    _statusKey = key;
    if (_statusCard) {
        _statusCard->hide();
        _statusCard->deleteLater();
    }
    auto* card = new QFrame(_statusScroll);
    card->setObjectName(QStringLiteral("filesStatusCard"));
    card->setProperty("card", true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(margins(space::l + space::xs, space::l + space::xxs));
    layout->setSpacing(space::s + space::xxs);
    _statusCard = card;
    // The card's callbacks hold this instead of a plain pointer: widgets are destroyed after the
    // session when the screen goes, and the pointer is null by then.
    QPointer<SftpSession> target = _session.get();
    // Used within this call alone, so capturing the locals by reference is fine here. The click
    // handler inside runs much later and therefore takes copies.
    auto addButton = [&](const QString& text, const char* name) {
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* button = new QPushButton(text, card);
        button->setObjectName(QString::fromLatin1(name));
        connect(button, &QPushButton::clicked, this, [this, target] {
            if (target)
                startViewTask(this, target->connect());
        });
        buttons->addWidget(button);
        layout->addLayout(buttons);
    };

    // Tested before the status, in the same order as for the key, because a question can be open
    // while the status still says connecting.
    if (question) {
        addHostKeyQuestion(
            card, layout, HostKeyFacts{host, question->keyType, question->fingerprint, question->previous},
            [target](bool trust) {
                if (target)
                    target->answerHostKey(trust);
            },
            filesRoleColour(ColorRole::error), filesRoleColour(ColorRole::primary));
    } else if (session.status() == FilesStatus::connecting) {
        auto* row = new QHBoxLayout;
        auto* ring = new QProgressBar(card);
        ring->setRange(0, 0);
        ring->setTextVisible(false);
        ring->setFixedWidth(40);
        ring->setAccessibleName(QStringLiteral("Connecting"));
        row->addWidget(ring);
        const QString text = QStringLiteral("Connecting to ") + session.server().address() + QStringLiteral("…");
        QLabel* label = plainTextLabel(text, card, "filesConnecting");
        row->addWidget(new LiveRegion(label, text, false, card), 1);
        layout->addLayout(row);
    } else {
        // A connected session gets this far only with a question, which the first branch has
        // taken. What is left is a failure or an ended connection.
        const bool failed = session.status() == FilesStatus::failed;
        auto* symbol = new QLabel(card);
        symbol->setObjectName(QStringLiteral("filesStatusIcon"));
        symbol->setPixmap((failed ? tintedIcon(Icon::error, filesRoleColour(ColorRole::error))
                                  : tintedIcon(Icon::cloudOff, filesRoleColour(ColorRole::onSurfaceVariant)))
                              .pixmap(32, 32));
        layout->addWidget(symbol);
        auto* block = new QWidget(card);
        auto* blockLayout = new QVBoxLayout(block);
        blockLayout->setContentsMargins(margins(space::none));
        const QString heading =
            failed ? (_demo ? QStringLiteral("Not available in the demo") : QStringLiteral("Could not connect"))
                   : QStringLiteral("Disconnected");
        auto* title = new Heading(heading, block);
        title->setObjectName(QStringLiteral("filesStatusHeading"));
        blockLayout->addWidget(title);
        // The + signs bind before the ?:, so the host and the ending belong to the second text
        // alone.
        const QString message = failed ? session.error().value_or(QStringLiteral("Unknown error."))
                                       : QStringLiteral("The connection to ") + host + QStringLiteral(" has ended.");
        QLabel* text = plainTextLabel(message, block, "filesStatusText");
        // Lets the user copy an error message from the card.
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        blockLayout->addWidget(text);
        layout->addWidget(new LiveRegion(block, heading, failed, card));
        // The button is left out for a failure in the demo. A connection that has ended gets
        // Reconnect in the demo too.
        if (!(failed && _demo))
            addButton(failed ? QStringLiteral("Try again") : QStringLiteral("Reconnect"),
                      failed ? "filesTryAgain" : "filesReconnect");
    }
    // The card keeps its own height at the top of the scroll area; the room below stays empty.
    auto* holder = new QWidget(_statusScroll);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(margins(space::none));
    holderLayout->addWidget(card);
    holderLayout->addStretch(1);
    _statusScroll->setWidget(holder);
    card->show();
}

void FilesScreen::_refreshToolbar() {
    const SftpSession& session = *_session;
    // The root has no parent folder to go up to.
    _up->setEnabled(session.directory() != QStringLiteral("/"));
    // The field is written when the folder has changed and not on each refresh, which would drop a
    // selection the user is about to copy.
    if (_path->text() != session.directory()) {
        _path->setText(session.directory());
        // With the cursor at the end, a path too long for the field shows its last part, the
        // folder the user is in.
        _path->setCursorPosition(static_cast<int>(session.directory().size()));
    }
    // The busy bar and the refresh button take turns, so a second refresh cannot be clicked while
    // one is running.
    _listing->setVisible(session.busy());
    _refresh->setVisible(!session.busy());

    const std::optional<RemoteCapabilities>& capabilities = session.capabilities();
    QString text;
    bool bolt = false;
    // Three cases: not yet known, archives supported, and plain SFTP with the server's reason. The
    // bolt is shown in the second case while compression is on.
    if (!capabilities) {
        text = QStringLiteral("Checking what this server supports…");
    } else if (capabilities->archive) {
        bolt = session.compress();
        text = session.compress() ? QStringLiteral("Compressed transfers on: folders and large files are packed with "
                                                   "tar and gzip on the way.")
                                  : QStringLiteral("Compressed transfers off: everything is sent file by file.");
    } else {
        text = QStringLiteral("Plain SFTP only. ") + capabilities->reason.value_or(QString()) +
               QStringLiteral(" Folders are sent file by file.");
    }
    _capabilityText->setText(text);
    // The icon is redrawn when the state flips. On the first refresh the property does not exist,
    // and an invalid QVariant differs from QVariant(false), so an icon is set even if the bolt is
    // off.
    if (_capabilityIcon->property("bolt") != QVariant(bolt) || _capabilityIcon->pixmap().isNull()) {
        _capabilityIcon->setProperty("bolt", bolt);
        setIconPixmap(_capabilityIcon, bolt ? filesBoltIcon(_capabilityIcon) : tintedIcon(Icon::info, _capabilityIcon),
                      16);
    }
    const bool available = capabilities && capabilities->archive;
    _compress->setVisible(available);
    if (_compress->isChecked() != session.compress()) {
        // setChecked sends `toggled`, whose handler would write the value just read from the
        // session back into it. The blocker limits that handler to the user's own clicks.
        const QSignalBlocker quiet(_compress);
        _compress->setChecked(session.compress());
    }
    // Set on each refresh, so the right folder is already named when a drag begins.
    _overlayText->setText(QStringLiteral("Drop to upload to ") + session.directory());
}

void FilesScreen::_refreshListing() {
    const SftpSession& session = *_session;
    // An error wins over the entries: while one is set it covers the rows, even if the session
    // still holds some.
    if (session.listError()) {
        _listErrorText->setText(*session.listError());
        // No pointer to the live region is kept; it is found as the parent of its label. Its
        // message is set along with the label so that screen readers are told the same text.
        if (auto* live = qobject_cast<LiveRegion*>(_listErrorText->parentWidget()))
            live->setMessage(*session.listError());
        _listingStack->setCurrentWidget(_listError);
    } else if (session.entries().empty()) {
        // While the folder is loading nothing is known about it yet, so the page stays blank
        // instead of calling it empty.
        _emptyText->setText(session.busy()
                                ? QString()
                                : QStringLiteral("This folder is empty. Drop files or folders here to upload them."));
        _listingStack->setCurrentWidget(_emptyText);
    } else {
        _listingStack->setCurrentWidget(_rowsScroll);
    }

    const std::vector<RemoteEntry>& entries = session.entries();
    // The rows are kept if the listing has the same entries in the same order, which saves the
    // focus and the scroll position. With 3 entries and 2 rows `same` starts false, so the loop
    // never reads past the end of _rows.
    bool same = entries.size() == _rows.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i)
        same = filesSameEntry(entries[i], _rows[i]->entry());
    if (!same) {
        for (FilesEntryRow* row : _rows) {
            // Hidden at once but deleted later: opening a folder from a row can lead here while
            // that row is still handling its click.
            row->hide();
            row->deleteLater();
        }
        _rows.clear();
        QWidget* column = _rowsScroll->widget();
        int at = 0;
        for (const RemoteEntry& entry : entries) {
            const QString path = entry.path;
            // The callbacks hold copies of the entry and its path, since the session's list can be
            // replaced while the row is still on screen.
            auto* row = new FilesEntryRow(
                entry, [this, entry] { _tap(entry); }, [this, path](bool on) { setSelected(path, on); },
                [this, entry](FilesEntryAction action) { _act(entry, action); }, column);
            // Counts up from 0, which puts the new rows before the stretch and before any old rows
            // still waiting to be deleted.
            _rowsLayout->insertWidget(at++, row);
            row->show();
            _rows.push_back(row);
        }
    }
    // Runs for kept and new rows alike. setSelected does not run onCheck, so this does not come
    // back to FilesScreen::setSelected.
    for (FilesEntryRow* row : _rows)
        row->setSelected(_selected.count(row->entry().path) > 0);
}

// Keeps one row per transfer, found by the transfer's address. The row holds a shared_ptr to its
// transfer, so an address in the map cannot be reused by a new transfer while its row is there.
void FilesScreen::_refreshTransfers() {
    const std::vector<std::shared_ptr<Transfer>>& transfers = _session->transfers();
    _transfersPanel->setVisible(!transfers.empty());
    bool anyFinished = false;
    std::set<const Transfer*> present;
    for (const auto& transfer : transfers) {
        present.insert(transfer.get());
        anyFinished = anyFinished || !transfer->isActive();
    }
    // Removes the rows of transfers the session no longer has. erase answers the next position, so
    // the loop steps forward by itself only past the rows that stay.
    for (auto it = _transferRows.begin(); it != _transferRows.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        it->second->hide();
        it->second->deleteLater();
        it = _transferRows.erase(it);
    }
    int at = 0;
    for (const auto& transfer : transfers) {
        // A reference into the map: for a new transfer the lookup adds a null pointer, and the
        // assignment below fills that same place.
        FilesTransferRow*& row = _transferRows[transfer.get()];
        if (!row) {
            row = new FilesTransferRow(*_session, transfer, _transferLayout->parentWidget());
            row->show();
        } else {
            row->showState();
        }
        // A new row has index -1 and is inserted. A removed row stays in the layout until it is
        // deleted, so if A goes from A, B, then B is found at 1 while `at` is 0 and moves in front
        // of it. Rows already in place are left alone.
        if (_transferLayout->indexOf(row) != at) {
            _transferLayout->removeWidget(row);
            _transferLayout->insertWidget(at, row);
        }
        ++at;
    }
    _clearFinished->setEnabled(anyFinished);
    // Has to come after both lists are up to date, since the chain is read from _rows and from the
    // transfer layout. refresh therefore updates the listing before the transfers.
    _orderTabs();
}

void FilesScreen::_orderTabs() {
    // Rows come and go with the listing and the transfers; Tab still runs down the page as it is shown.
    std::vector<QWidget*> chain{_up, _path, _refresh, _newFolder, _upload, _compress, _listRetry};
    for (FilesEntryRow* row : _rows) {
        chain.push_back(row);
        chain.push_back(row->check());
        chain.push_back(row->more());
    }
    chain.push_back(_clearFinished);
    // Reads the layout and not the map, whose order is that of addresses. The stretch at the end
    // has no widget, so the cast gives null and it is skipped.
    for (int i = 0; i < _transferLayout->count(); ++i)
        if (auto* row = dynamic_cast<FilesTransferRow*>(_transferLayout->itemAt(i)->widget()))
            chain.push_back(row->cancelButton());
    // Each call places the second widget right after the first, so the pairs must run from front
    // to back. Without any rows or transfers the chain has 8 widgets and takes 7 calls.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        QWidget::setTabOrder(chain[i], chain[i + 1]);
}

void FilesScreen::_setDragging(bool dragging) {
    _dragging = dragging;
    _overlay->setVisible(dragging);
    if (dragging) {
        // The area may have changed size since the last drag, and newer child widgets could lie on
        // top, so the overlay is fitted and raised each time it appears.
        _overlay->setGeometry(_dropArea->rect());
        _overlay->raise();
    }
}

void FilesScreen::dropped(const QStringList& localPaths) {
    // Done before the checks, so the overlay goes away even when the drop brings nothing to upload
    // or the connection has ended during the drag.
    _setDragging(false);
    if (_session->status() != FilesStatus::connected || localPaths.isEmpty())
        return;
    _session->upload(localPaths);
}

// Runs an action under guard(). It is passed as a function and not as a started task, because a
// QCoro task begins at once and its first steps would otherwise run outside the guard.
QCoro::Task<> FilesScreen::_run(std::function<QCoro::Task<>()> action) {
    auto guarded = guard(this, std::move(action));
    co_await guarded;
}

// Answers the text as typed after Save or Enter, or no value after a cancel or if the dialog was
// destroyed. The strings are taken by value because the coroutine goes on after the caller's
// temporaries are gone.
QCoro::Task<std::optional<QString>> FilesScreen::_askName(QString title, QString initial) {
    auto* dialog = new FilesNameDialog(dialogParent(this), title, initial);
    QPointer<FilesNameDialog> alive = dialog;
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !alive)
        co_return std::nullopt;
    co_return alive->text();
}

// Answers the name to use, or no value when there is nothing to do. "  logs " becomes "logs"; a
// cancel or mere spaces end quietly; "a/b" and ".." bring a message.
std::optional<QString> FilesScreen::_validName(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    const QString name = text->trimmed();
    if (name.isEmpty())
        return std::nullopt;
    // A slash, "." or ".." would point to another place on the server and not name an entry in the
    // current folder.
    if (name.contains(QLatin1Char('/')) || name == QStringLiteral(".") || name == QStringLiteral("..")) {
        showMessage(this, QStringLiteral("A name cannot contain \"/\"."), true);
        return std::nullopt;
    }
    return name;
}

QCoro::Task<> FilesScreen::uploadFiles() {
    auto running = _run([this] { return _uploadPicked(LocalPick{false, QString()}); });
    co_await running;
}

QCoro::Task<> FilesScreen::uploadFolder() {
    auto running = _run([this] { return _uploadPicked(LocalPick{true, QStringLiteral("Upload")}); });
    co_await running;
}

// Shared by both upload actions. It runs inside _run, so the picking is guarded along with the
// upload.
QCoro::Task<> FilesScreen::_uploadPicked(LocalPick pick) {
    QPointer<FilesScreen> self = this;
    auto picking = filesPickLocal(this, pick);
    QStringList paths = co_await picking;
    // `self` is tested first: if the page was closed while the dialog was open, _session must not
    // be touched. The test for an empty list also makes front() below valid.
    if (!self || paths.isEmpty())
        co_return;
    // A folder dialog answers one folder.
    if (pick.folder)
        paths = QStringList{paths.front()};
    _session->upload(paths);
}

QCoro::Task<> FilesScreen::newFolder() {
    QPointer<FilesScreen> self = this;
    auto asking = _askName(QStringLiteral("New folder"), QString());
    const std::optional<QString> answer = co_await asking;
    // Must come before _validName, which may show a message on this screen.
    if (!self)
        co_return;
    const std::optional<QString> name = _validName(answer);
    if (!name)
        co_return;
    // The session is fetched after the wait, when the screen is known to be there. The action
    // captures the pointer and the name and does not need the screen itself.
    SftpSession* session = _session.get();
    const QString chosen = *name;
    auto making = _run([session, chosen] { return session->makeDirectory(chosen); });
    co_await making;
}

// The entry is a copy from when the menu was used, so it keeps its old name and path even if the
// listing changes while the user types.
QCoro::Task<> FilesScreen::renameEntry(RemoteEntry entry) {
    QPointer<FilesScreen> self = this;
    auto asking = _askName(QStringLiteral("Rename"), entry.name);
    const std::optional<QString> answer = co_await asking;
    if (!self)
        co_return;
    const std::optional<QString> name = _validName(answer);
    // An unchanged name sends no request. The comparison is made after trimming, so adding a space
    // to the end of "a.txt" counts as unchanged.
    if (!name || *name == entry.name)
        co_return;
    SftpSession* session = _session.get();
    const QString chosen = *name;
    auto renaming = _run([session, entry, chosen] { return session->rename(entry, chosen); });
    co_await renaming;
}

// Deletes the entries given at the start. A selection changed while the question is open makes no
// difference, so what is deleted matches what the question named.
QCoro::Task<> FilesScreen::deleteEntries(std::vector<RemoteEntry> entries) {
    if (entries.empty())
        co_return;
    QPointer<FilesScreen> self = this;
    // One entry is named and more are counted: `Delete "logs"?` or `Delete 3 items?`.
    const QString what = entries.size() == 1
                             ? QString(QStringLiteral("\"") + entries.front().name + QStringLiteral("\""))
                             : QString(QString::number(entries.size()) + QStringLiteral(" items"));
    // One folder among the entries is enough for the warning that its contents go too.
    const bool anyFolder =
        std::any_of(entries.begin(), entries.end(), [](const RemoteEntry& entry) { return entry.isDirectory; });
    const QString message = (anyFolder ? QStringLiteral("Folders are deleted with everything in them. ") : QString()) +
                            QStringLiteral("This is done on ") + _session->server().host +
                            QStringLiteral(" and cannot be undone.");
    auto asking =
        confirm(this, QStringLiteral("Delete"), message, QStringLiteral("Delete ") + what + QLatin1Char('?'), true);
    const bool sure = co_await asking;
    // The order of the tests does not matter here, but both must pass before the session is used
    // for something that cannot be undone.
    if (!self || !sure)
        co_return;
    SftpSession* session = _session.get();
    auto removing = _run([session, entries] { return session->remove(entries); });
    co_await removing;
}

QCoro::Task<> FilesScreen::downloadEntries(std::vector<RemoteEntry> entries) {
    // Returns before a folder is asked for, as there would be nothing to save in it.
    if (entries.empty())
        co_return;
    auto running = _run([this, entries] { return _downloadPicked(entries); });
    co_await running;
}

// Asks for a local folder, then hands the entries to the session. The transfers are not waited
// for; they show up in the panel through the session's signals.
QCoro::Task<> FilesScreen::_downloadPicked(std::vector<RemoteEntry> entries) {
    QPointer<FilesScreen> self = this;
    auto picking = filesPickLocal(this, LocalPick{true, QStringLiteral("Save here")});
    const QStringList folders = co_await picking;
    if (!self || folders.isEmpty())
        co_return;
    _session->download(entries, folders.front());
    // Clears the whole selection, even if the download came from the menu of a single row. The
    // selection is not part of the session, so the refresh has to be called by hand.
    _selected.clear();
    refresh();
}

// Leaves the page in the way it was opened: popped from its stack, or closed as a window. A screen
// placed inside another widget without a stack stays where it is.
void FilesScreen::_closePage() {
    if (PageStack* stack = PageStack::of(this)) {
        stack->popPage(this);
        return;
    }
    if (isWindow())
        close();
}

// Opens the screen as a page where the context has a page stack, and otherwise in a window of its
// own. The session starts connecting in the constructor, so before the page is shown.
void openFilesScreen(QWidget* context, const Server& server) {
    AppState& state = AppScope::read(context);
    if (PageStack* stack = PageStack::of(context)) {
        stack->pushPage(new FilesScreen(state, server));
        return;
    }
    auto* window = new FilesScreen(state, server, context->window());
    // The screen has a parent, and without this flag it would be drawn inside that window instead
    // of as one of its own. Setting flags also hides a widget, so show() comes last.
    window->setWindowFlags(Qt::Window);
    // Closing the window destroys the screen, and its destructor then disposes of the session.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(800, 560);
    window->show();
}

} // namespace zelvon
