/*
 * Shows an account recovery code once and lets the user leave only after confirming that it was
 * saved. RecoveryCodeView holds the code and hands it to a RecoveryCodeBox, which lays out the
 * dash-separated groups and paints them by hand. Copy and download run as view tasks, while the
 * tick box alone decides whether the finish button is enabled. Saving goes from _saveFile through
 * saveTextFile, which waits for a location, writes on a worker and reports back if the view is
 * still shown. The box's size hints and its painting all depend on the same row calculation and
 * the same font.
 */
#include "features/sign_in/recovery_code_view.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "base/worker_outcome.h"
#include "features/sign_in/setup_screen_parts.h"
#include "platform/text_file_saver.h"
#include "widgets/accessibility.h"
#include "widgets/clipboard_actions.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

constexpr int kRecoveryBoxPadding = 16;

QPushButton* recoveryTextButton(const QString& text, Icon icon, const QString& objectName, QWidget* parent) {
    auto* button = withIcon(new QPushButton(text, parent), icon);
    button->setObjectName(objectName);
    button->setProperty("flat", true);
    button->setIconSize(QSize(18, 18));
    button->setAccessibleName(text);
    return button;
}

} // namespace

// The clock gives an absolute time, and the date is taken after conversion to the local time zone,
// so the stamp can differ from the UTC date: 23:30 UTC on 6 March gives 2026-03-07 in a zone one
// hour ahead.
QString todayStamp(Clock& clock) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    const QDate day = QDateTime::fromMSecsSinceEpoch(millis).toLocalTime().date();
    return QStringLiteral("%1-%2-%3")
        .arg(day.year())
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'));
}

// The lines are joined with a newline between them, so the empty last entry makes the file end
// with a newline after the code.
QString recoveryCodeFileText(const QString& code, const QString& stamp) {
    const QStringList lines = {
        QStringLiteral("Zelvon account recovery code"),
        QStringLiteral("Created ") + stamp,
        QString(),
        QStringLiteral("This code opens your account if you forget the master password."),
        QStringLiteral("Creating a new recovery code makes this one stop working."),
        QStringLiteral("Keep this file somewhere safe, outside the vault, or print it and delete the file."),
        QString(),
        code,
        QString(),
    };
    return lines.join(QLatin1Char('\n'));
}

// The strings are taken by value because the coroutine outlives the call that started it, and a
// caller's temporaries would be gone after the first wait.
QCoro::Task<> saveTextFile(QWidget* context, QString success, QString suggestedName, QString content) {
    // The widget can be destroyed during either wait, so the code after them goes through this
    // pointer and no longer through context.
    QPointer<QWidget> view = context;
    SaveLocationPicker::Request request{QStringLiteral("Text"), QStringLiteral("txt"), QStringLiteral("Save"),
                                        suggestedName};
    auto choose = SaveLocationPicker::current().chooseSaveLocation(context, request);
    const std::optional<QString> path = co_await choose;
    // A cancelled picker gives no path. Nothing has been written yet, so both cases can simply end
    // here.
    if (!path || !isStillShown(view))
        co_return;

    // The sentence is kept until after the try block, so that success and failure pass the same
    // check that the view is still shown.
    std::optional<QString> failure;
    try {
        // The worker gets its own copies of the path and the UTF-8 bytes and shares nothing with
        // the view. The returned true is not used: a failed write arrives as an exception at the
        // co_await.
        auto write = offThread<bool>([target = *path, bytes = content.toStdString()]() mutable {
            writePrivateTextFile(target, bytes);
            return true;
        });
        co_await write;
    } catch (const TextFileError& error) {
        failure = error.message();
    } catch (const std::exception&) {
        // An exception of another kind shows this fixed sentence in place of its own text.
        failure = QString::fromUtf8(kFileNotSavedSentence);
    }
    // Reached after a good write and after a caught failure, and placed before the next check so
    // that leaving the view during the write does not skip it.
    content.fill(QChar(u'\0'));
    if (!isStillShown(view))
        co_return;
    if (failure)
        showMessage(view, *failure, true);
    else
        showMessage(view, success);
}

// ---- RecoveryCodeBox ----

RecoveryCodeBox::RecoveryCodeBox(const QString& code, QWidget* parent)
    : QFrame(parent)
    , _groups(code.split(QLatin1Char('-'), Qt::SkipEmptyParts)) {
    setObjectName(QStringLiteral("recoveryCodeBox"));
    setProperty("card", true);
    // The groups are painted and not held in labels, so this name is what gives a screen reader
    // the code.
    setAccessibleName(QStringLiteral("Recovery code: ") + spellOut(code));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Measuring and painting must both use this font. With another weight or letter spacing in one of
// them, the painted groups would no longer match the widths that rows calculated.
QFont RecoveryCodeBox::_groupFont() const {
    QFont font = monospaceFont(18);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    return font;
}

int RecoveryCodeBox::_groupWidth(const QString& group) const {
    return QFontMetrics(_groupFont()).horizontalAdvance(group);
}

// Tries one row, then two and so on, until every row fits. Eight groups are tried as 8, then 4 and
// 4, then 3, 3 and 2, then four rows of 2.
std::vector<QStringList> RecoveryCodeBox::rows(int contentWidth) const {
    // As few rows as the width allows, the groups shared out evenly (4 and 4, never 7 and 1), so that the code
    // reads as a block.
    const qsizetype count = _groups.size();
    for (qsizetype lines = 1; lines <= count; ++lines) {
        // Division rounded up: 8 groups on 3 lines give (8 + 3 - 1) / 3 = 3 per row, which leaves
        // 2 for the last one.
        const qsizetype perRow = (count + lines - 1) / lines;
        std::vector<QStringList> rows;
        bool fits = true;
        for (qsizetype first = 0; first < count; first += perRow) {
            const QStringList row = _groups.mid(first, perRow);
            int width = 0;
            for (const QString& group : row)
                width += (width > 0 ? groupGap : 0) + _groupWidth(group);
            // A group alone in its row is accepted even when it is too wide. One group per row
            // therefore always passes, and the empty result below is left for a code without
            // groups.
            fits = fits && (width <= contentWidth || row.size() == 1);
            rows.push_back(row);
        }
        if (fits)
            return rows;
    }
    return {};
}

// Takes the padding off the width, asks rows for the layout and adds up the heights. Two rows with
// a line height of 24 need 2 * 16 + 2 * 24 + 10 = 90. A code without groups still gets the height
// of one line.
int RecoveryCodeBox::heightForWidth(int width) const {
    const int lineHeight = QFontMetrics(_groupFont()).height();
    const auto rows = this->rows(std::max(0, width - 2 * kRecoveryBoxPadding));
    const int count = std::max<int>(1, static_cast<int>(rows.size()));
    return 2 * kRecoveryBoxPadding + count * lineHeight + (count - 1) * rowGap;
}

// Prefers all groups in a single row. Eight groups need their own widths plus 7 gaps of 14 and the
// padding on both sides.
QSize RecoveryCodeBox::sizeHint() const {
    int width = 0;
    for (const QString& group : _groups)
        width += (width > 0 ? groupGap : 0) + _groupWidth(group);
    width += 2 * kRecoveryBoxPadding;
    return {width, heightForWidth(width)};
}

// Wide enough for the widest group alone. When the groups are equally wide this means one group
// per row, and the height is that of this tall layout.
QSize RecoveryCodeBox::minimumSizeHint() const {
    int widest = 0;
    for (const QString& group : _groups)
        widest = std::max(widest, _groupWidth(group));
    const int width = widest + 2 * kRecoveryBoxPadding;
    return {width, heightForWidth(width)};
}

void RecoveryCodeBox::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setFont(_groupFont());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(_groupFont());
    const int contentWidth = width() - 2 * kRecoveryBoxPadding;
    const auto rows = this->rows(contentWidth);
    const int count = static_cast<int>(rows.size());
    const int blockHeight = count * metrics.height() + std::max(0, count - 1) * rowGap;
    // The whole block of rows is centred vertically, and each row is then centred by its own
    // width, so a shorter last row sits in the middle.
    int y = (height() - blockHeight) / 2;
    for (const QStringList& row : rows) {
        int rowWidth = 0;
        for (const QString& group : row)
            rowWidth += (rowWidth > 0 ? groupGap : 0) + _groupWidth(group);
        int x = (width() - rowWidth) / 2;
        for (const QString& group : row) {
            const int groupWidth = _groupWidth(group);
            painter.drawText(QRect(x, y, groupWidth, metrics.height()), Qt::AlignCenter, group);
            x += groupWidth + groupGap;
        }
        y += metrics.height() + rowGap;
    }
}

// The size hints are measured from the font, so the layout has to ask for them again when the font
// or style changes.
void RecoveryCodeBox::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateGeometry();
}

// ---- RecoveryCodeView ----

RecoveryCodeView::RecoveryCodeView(const QString& code, const QString& buttonLabel, std::function<void()> onDone,
                                   QWidget* parent, Clock& clock)
    : QWidget(parent)
    , _code(code)
    , _onDone(std::move(onDone))
    , _clock(clock) {
    setObjectName(QStringLiteral("recoveryCodeView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::none);

    layout->addWidget(new RecoveryCodeBox(code, this));
    layout->addSpacing(space::s);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* copy = recoveryTextButton(QStringLiteral("Copy code"), Icon::copy, QStringLiteral("copyRecoveryCode"), this);
    auto* download = recoveryTextButton(QStringLiteral("Download .txt"), Icon::download,
                                        QStringLiteral("downloadRecoveryCode"), this);
    actions->addWidget(copy);
    actions->addWidget(download);
    actions->addStretch(1);
    layout->addLayout(actions);

    _savedBox = new QCheckBox(QStringLiteral("I have saved this code somewhere safe"), this);
    _savedBox->setObjectName(QStringLiteral("recoveryCodeSaved"));
    layout->addWidget(_savedBox);
    layout->addSpacing(space::m);

    _finishButton = new QPushButton(buttonLabel, this);
    _finishButton->setObjectName(QStringLiteral("recoveryCodeDone"));
    _finishButton->setAccessibleName(buttonLabel);
    layout->addWidget(_finishButton);

    connect(copy, &QPushButton::clicked, this,
            [this] { startViewTask(this, copyToClipboard(this, _code, QStringLiteral("Recovery code"), true)); });
    connect(download, &QPushButton::clicked, this, [this] { startViewTask(this, _saveFile()); });
    // Copying or downloading does not tick the box. Clearing the tick disables the finish button
    // again.
    connect(_savedBox, &QCheckBox::toggled, this, [this](bool on) {
        _saved = on;
        _refresh();
    });
    connect(_finishButton, &QPushButton::clicked, this, [this] { _finish(); });
    _refresh();
}

void RecoveryCodeView::_refresh() {
    _finishButton->setEnabled(_saved && !_done);
}

// Lets the view finish once: _done is set before anything else happens, so a second click returns
// at the guard.
void RecoveryCodeView::_finish() {
    if (!_saved || _done)
        return;
    _done = true;
    _refresh();
    startViewTask(this, clearCopiedSecret());
    // The callback comes last because it may take the view away, and no member is used after it.
    if (_onDone)
        _onDone();
}

// Not a coroutine itself: it builds the texts and returns the task of saveTextFile. One stamp
// serves both the file name and the "Created" line, so the two cannot show different days.
QCoro::Task<> RecoveryCodeView::_saveFile() {
    const QString stamp = todayStamp(_clock);
    return saveTextFile(this, QStringLiteral("Recovery code saved."),
                        QStringLiteral("zelvon-account-recovery-code-") + stamp + QStringLiteral(".txt"),
                        recoveryCodeFileText(_code, stamp));
}

} // namespace zelvon
