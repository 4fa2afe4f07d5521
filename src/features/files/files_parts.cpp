/*
 * Builds the widgets that show remote entries and transfers, plus the surface that takes files
 * dropped from the desktop. Entry rows and the drop area hold no logic of their own: they turn
 * clicks, keys, menu choices and drags into calls on the callbacks given to their constructors. A
 * transfer row instead keeps a shared Transfer and copies its current values into its widgets each
 * time showState runs, so whoever changes the transfer must have showState called afterwards.
 * Sizes, subtitles and theme colours come from the small helpers at the top, which keeps both
 * kinds of row worded alike.
 */
#include "features/files/files_parts.h"

#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace zelvon {

// Divides by 1024 until the value is below 1024 or the last unit is reached, so anything past
// terabytes stays in TB. For example, 1536 is divided once to 1.5 and gives "1.5 KB", while 153600
// gives "150 KB".
QString formatBytes(std::int64_t count) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(count);
    int divisions = 0;
    // The limit of 4 is the index of the last unit, so it has to change along with the array.
    while (value >= 1024 && divisions < 4) {
        value /= 1024;
        ++divisions;
    }
    // Undivided counts are printed from the integer, so bytes never get a decimal: 512 gives "512
    // B", not "512.0 B".
    if (divisions == 0)
        return QString::number(count) + QStringLiteral(" B");
    return QString::number(value, 'f', value < 100 ? 1 : 0) + QLatin1Char(' ') + QString::fromLatin1(units[divisions]);
}

QToolButton* filesIconButton(Icon icon, const QString& name, const char* objectName, QWidget* parent) {
    QToolButton* button = makeBarButton(icon, name, QString::fromLatin1(objectName), parent);
    // Strong focus lets the button be reached with Tab as well as by clicking.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// An arrow pointing up, for "Up one folder".
QColor filesRoleColour(ColorRole role) {
    // The theme is looked up at each call. A pixmap or style sheet made from the result keeps the
    // colour of that moment, while code that asks again on every paint follows the current theme.
    return currentTheme().color(role);
}

static QString filesModifiedText(const QDateTime& modified) {
    return modified.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Joins just the details the entry has, so no stray separator appears. A link of 1536 bytes
// without a date gives "1.5 KB · link", and an entry with none of the three gives an empty string,
// for which the row adds no details label.
QString filesSubtitle(const RemoteEntry& entry) {
    QStringList parts;
    // This tests whether a size is present, not its value, so an empty file still shows "0 B".
    if (entry.size)
        parts << formatBytes(*entry.size);
    if (entry.modified)
        parts << filesModifiedText(*entry.modified);
    if (entry.isLink)
        parts << QStringLiteral("link");
    return parts.join(QStringLiteral(" · "));
}

FilesElidedLabel::FilesElidedLabel(QWidget* parent)
    : QLabel(parent) {
    // Names come from outside the program, so markup in them has to appear as typed instead of
    // being rendered.
    setTextFormat(Qt::PlainText);
    // The ignored horizontal policy and the zero minimum let the layout shrink the label below the
    // width of its text. Without them a long name would widen the whole row instead of being cut.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(0);
}

void FilesElidedLabel::setFullText(const QString& text) {
    if (text == _full)
        return;
    _full = text;
    // Screen readers and the tooltip get the whole text, because the visible one may be shortened.
    setAccessibleName(text);
    setToolTip(text);
    _elide();
}

void FilesElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _elide();
}

void FilesElidedLabel::_elide() {
    // Always cuts from the stored full text, never from what is displayed, so widening the label
    // brings back the characters that were hidden.
    setText(fontMetrics().elidedText(_full, Qt::ElideRight, std::max(0, width())));
}

// Copies the entry, so the row shows the values from when it was built; new values need a new row.
// The three callbacks are called without a check and must therefore not be empty.
FilesEntryRow::FilesEntryRow(const RemoteEntry& entry, std::function<void()> onTap, std::function<void(bool)> onCheck,
                             std::function<void(FilesEntryAction)> onAction, QWidget* parent)
    : QFrame(parent)
    , _entry(entry)
    , _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("filesRow"));
    setProperty("path", entry.path);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(entry.name);
    setAccessibleDescription(entry.isDirectory ? QStringLiteral("Folder. Press Enter to open it.")
                                               : QStringLiteral("File. Press Enter to select it."));
    // Needed for setSelected, which shows the selection through the palette's window colour; that
    // colour is painted only when the background is filled.
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(space::s, space::xs, space::xs, space::xs);
    _check = new QCheckBox(this);
    _check->setObjectName(QStringLiteral("filesRowCheck"));
    _check->setAccessibleName(QStringLiteral("Select ") + entry.name);
    QObject::connect(_check, &QCheckBox::toggled, this, [onCheck = std::move(onCheck)](bool on) { onCheck(on); });
    row->addWidget(_check);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("filesRowIcon"));
    const QColor colour = filesRoleColour(entry.isDirectory ? ColorRole::primary : ColorRole::onSurfaceVariant);
    icon->setPixmap(tintedIcon(entry.isDirectory ? Icon::folder : Icon::file, colour).pixmap(24, 24));
    icon->setAccessibleName(entry.isDirectory ? QStringLiteral("Folder") : QStringLiteral("File"));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::none);
    auto* name = new FilesElidedLabel(this);
    name->setObjectName(QStringLiteral("filesRowName"));
    name->setFullText(entry.name);
    texts->addWidget(name);
    const QString subtitle = filesSubtitle(entry);
    if (!subtitle.isEmpty()) {
        auto* details = plainTextLabel(subtitle, this, "filesRowDetails");
        details->setWordWrap(false);
        details->setProperty("textStyle", QStringLiteral("muted"));
        texts->addWidget(details);
    }
    row->addLayout(texts, 1);
    _more = filesIconButton(Icon::menu, QStringLiteral("More actions for ") + entry.name, "filesRowMore", this);
    _more->setPopupMode(QToolButton::InstantPopup);
    _more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    // setMenu does not take ownership, so the button is made the menu's parent and deletes it.
    auto* menu = new QMenu(_more);
    menu->setObjectName(QStringLiteral("filesRowMenu"));
    // The three menu entries share one callback object through this pointer, since a moved
    // function could be given to only one of them.
    auto act = std::make_shared<std::function<void(FilesEntryAction)>>(std::move(onAction));
    for (const auto& [label, action] :
         {std::pair{"Download", FilesEntryAction::download}, std::pair{"Rename", FilesEntryAction::rename},
          std::pair{"Delete", FilesEntryAction::remove}}) {
        const FilesEntryAction chosen = action;
        QObject::connect(menu->addAction(QString::fromLatin1(label)), &QAction::triggered, this,
                         [act, chosen] { (*act)(chosen); });
    }
    _more->setMenu(menu);
    row->addWidget(_more);
}

// Applies a selection decided elsewhere. The box and the shade are compared separately because a
// click on the box has already changed the box, but not yet the shade.
void FilesEntryRow::setSelected(bool selected) {
    if (_check->isChecked() != selected) {
        // Blocks the toggled signal, so setting the box from code is not reported through onCheck
        // as if the user had done it.
        const QSignalBlocker quiet(_check);
        _check->setChecked(selected);
    }
    if (_shown == selected)
        return;
    _shown = selected;
    setProperty("selected", selected);
    QPalette shade = palette();
    shade.setColor(QPalette::Window, selected ? filesRoleColour(ColorRole::primaryContainer) : QColor(Qt::transparent));
    setPalette(shade);
}

void FilesEntryRow::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing outside the row does not count as a tap, so a press can be abandoned by moving
    // away first.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        _onTap();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void FilesEntryRow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        event->accept();
        _onTap();
        return;
    }
    QFrame::keyPressEvent(event);
}

FilesTransferRow::FilesTransferRow(SftpSession& session, std::shared_ptr<Transfer> transfer, QWidget* parent)
    : QFrame(parent)
    , _transfer(std::move(transfer)) {
    setObjectName(QStringLiteral("filesTransferRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(space::s, space::xs, space::xs, space::xs);
    _icon = new QLabel(this);
    _icon->setObjectName(QStringLiteral("filesTransferIcon"));
    _icon->setFixedSize(18, 18);
    row->addWidget(_icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::xxs);
    _title = new FilesElidedLabel(this);
    _title->setObjectName(QStringLiteral("filesTransferTitle"));
    texts->addWidget(_title);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("filesTransferProgress"));
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    texts->addWidget(_bar);
    _status = plainTextLabel(QString(), this, "filesTransferStatus");
    _status->setWordWrap(true);
    _status->setProperty("textStyle", QStringLiteral("muted"));
    _live = new LiveRegion(_status, QString(), false, this);
    texts->addWidget(_live);
    row->addLayout(texts, 1);
    const bool upload = _transfer->upload;
    _cancel =
        filesIconButton(Icon::close,
                        QStringLiteral("Cancel ") + (upload ? QStringLiteral("upload") : QStringLiteral("download")) +
                            QStringLiteral(" of ") + _transfer->name,
                        "filesTransferCancel", this);
    // The session is kept as a plain pointer and must outlive the row. The transfer is held
    // weakly, so the connection does not prolong its life, and a click after it has gone does
    // nothing.
    SftpSession* owner = &session;
    std::weak_ptr<Transfer> weak = _transfer;
    QObject::connect(_cancel, &QToolButton::clicked, this, [owner, weak] {
        if (std::shared_ptr<Transfer> held = weak.lock())
            owner->cancel(held);
    });
    row->addWidget(_cancel, 0, Qt::AlignTop);
    // Comes last because showState writes to every widget created above.
    showState();
}

// Brings the whole row in line with the transfer and can be called repeatedly. Title, progress and
// status are written each time; the icon and the status colour only when the state differs from
// the one last shown.
void FilesTransferRow::showState() {
    const Transfer& transfer = *_transfer;
    const QString mode = transferModeLabel(transfer.mode);
    _title->setFullText((transfer.upload ? QStringLiteral("Upload") : QStringLiteral("Download")) +
                        QStringLiteral(" · ") + transfer.name);
    if (transfer.state != _shownState) {
        _shownState = transfer.state;
        Icon icon = transfer.upload ? Icon::upload : Icon::download;
        QColor colour = filesRoleColour(ColorRole::onSurfaceVariant);
        if (transfer.state == TransferState::done) {
            icon = Icon::check;
            colour = filesRoleColour(ColorRole::primary);
        } else if (transfer.state == TransferState::failed) {
            icon = Icon::error;
            colour = filesRoleColour(ColorRole::error);
        } else if (transfer.state == TransferState::cancelled) {
            icon = Icon::block;
        }
        _icon->setPixmap(tintedIcon(icon, colour).pixmap(18, 18));
        _icon->setAccessibleName(transfer.state == TransferState::done        ? QStringLiteral("Done")
                                 : transfer.state == TransferState::failed    ? QStringLiteral("Failed")
                                 : transfer.state == TransferState::cancelled ? QStringLiteral("Cancelled")
                                                                              : QStringLiteral("In progress"));
        _status->setStyleSheet(transfer.state == TransferState::failed
                                   ? QStringLiteral("color: %1;").arg(filesRoleColour(ColorRole::error).name())
                                   : QString());
    }
    const bool running = transfer.state == TransferState::running;
    _bar->setVisible(running);
    if (running) {
        // A total of zero is treated like an unknown one, which also avoids dividing by zero.
        const bool known = transfer.bytesTotal && *transfer.bytesTotal != 0;
        if (known) {
            // Clamped so that more bytes than announced still give a full bar. The share is scaled
            // to 1000 steps because the bar takes int values, which large byte counts would
            // exceed: 300 of 1200 bytes gives 0.25 and the value 250.
            const double share = std::clamp(
                static_cast<double>(transfer.bytesDone) / static_cast<double>(*transfer.bytesTotal), 0.0, 1.0);
            _bar->setRange(0, 1000);
            _bar->setValue(static_cast<int>(share * 1000));
        } else {
            // An empty range makes the bar show a busy animation instead of a percentage.
            _bar->setRange(0, 0);
        }
    }
    QString status;
    switch (transfer.state) {
    case TransferState::queued:
        status = QStringLiteral("Waiting");
        break;
    case TransferState::running: {
        QString progress = formatBytes(transfer.bytesDone);
        // With 1536 of 3072 bytes done, the text reads "1.5 KB of 3.0 KB" before the mode; without
        // a total, just the first amount is shown.
        if (transfer.bytesTotal)
            progress += QStringLiteral(" of ") + formatBytes(*transfer.bytesTotal);
        status = progress + QStringLiteral(" · ") + mode;
        break;
    }
    case TransferState::done:
        status = formatBytes(transfer.bytesDone) + QStringLiteral(" · ") + mode;
        if (transfer.detail)
            status += QStringLiteral(" · ") + *transfer.detail;
        break;
    case TransferState::failed:
        status = transfer.error.value_or(QStringLiteral("Failed"));
        break;
    case TransferState::cancelled:
        status = QStringLiteral("Cancelled");
        break;
    }
    _status->setText(status);
    _bar->setAccessibleName(_title->fullText() + QStringLiteral(": ") + status);
    // A finished row announces its outcome once.
    _live->setMessage(transfer.isActive() ? QString() : _title->fullText() + QStringLiteral(": ") + status);
    _cancel->setVisible(transfer.isActive());
}

FilesDropArea::FilesDropArea(std::function<void(bool)> onDragging, std::function<void(const QStringList&)> onDropped,
                             QWidget* parent)
    : QWidget(parent)
    , _onDragging(std::move(onDragging))
    , _onDropped(std::move(onDropped)) {
    setObjectName(QStringLiteral("filesDropArea"));
    setAcceptDrops(true);
}

// Returns the paths of local files and skips other URLs, such as web links. The result is empty
// for null data or data without URLs.
QStringList FilesDropArea::localPaths(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

void FilesDropArea::dragEnterEvent(QDragEnterEvent* event) {
    // A drag without local files is left unaccepted, so Qt sends this widget no move or drop
    // events for it. That is why the later handlers do not check again.
    if (localPaths(event->mimeData()).isEmpty())
        return;
    event->acceptProposedAction();
    _onDragging(true);
}

void FilesDropArea::dragMoveEvent(QDragMoveEvent* event) {
    event->acceptProposedAction();
}

void FilesDropArea::dragLeaveEvent(QDragLeaveEvent* event) {
    event->accept();
    _onDragging(false);
}

void FilesDropArea::dropEvent(QDropEvent* event) {
    event->acceptProposedAction();
    // Qt sends no leave event after a drop, and onDragging is not called here, so onDropped also
    // marks the end of the drag. In a mixed drop, only the local files are passed on.
    _onDropped(localPaths(event->mimeData()));
}

void FilesDropArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The overlay is sized by hand to cover the whole area, and there may be none yet when the
    // first resize arrives.
    if (_overlay)
        _overlay->setGeometry(rect());
}

FilesDropOverlay::FilesDropOverlay(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("filesDropOverlay"));
    // Mouse input passes through to the widgets beneath, although the overlay covers them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setAlignment(Qt::AlignHCenter);
    icon->setPixmap(tintedIcon(Icon::upload, filesRoleColour(ColorRole::primary)).pixmap(56, 56));
    layout->addWidget(icon);
    _text = plainTextLabel(QString(), this, "filesDropText");
    _text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(_text);
    layout->addStretch(1);
}

void FilesDropOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor tint = filesRoleColour(ColorRole::primary);
    QColor fill = tint;
    fill.setAlpha(28);
    painter.fillRect(rect(), fill);
    painter.setPen(QPen(tint, 2));
    // A 2 pixel pen is centred on the line it draws, so the rectangle is moved in by 1 on each
    // side. At width 100 the edges lie at 1 and 99, and the strokes end exactly at 0 and 100
    // instead of being clipped.
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

} // namespace zelvon
