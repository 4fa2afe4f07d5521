#include "widgets/secret_field.h"

#include <QAction>
#include <QApplication>
#include <QChildEvent>
#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>

#include "widgets/accessibility.h"

namespace zelvon {

namespace {

// An eye drawn in the field's muted text colour; struck through while the secret is shown (pressing hides it).
QIcon revealIcon(bool revealed, const QColor& color) {
    QIcon icon;
    for (const int size : {16, 20, 24, 32, 48}) {
        QPixmap image(size, size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal unit = size / 24.0;
        painter.scale(unit, unit);
        QPen pen(color, 1.8);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        QPainterPath outline;
        outline.moveTo(2, 12);
        outline.quadTo(12, 1, 22, 12);
        outline.quadTo(12, 23, 2, 12);
        painter.drawPath(outline);
        painter.drawEllipse(QPointF(12, 12), 3.2, 3.2);
        if (revealed)
            painter.drawLine(QPointF(4, 20), QPointF(20, 4));
        painter.end();
        icon.addPixmap(image);
    }
    return icon;
}

bool isBlockedShortcut(QKeyEvent* event) {
    return event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo) ||
           event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut);
}

// What the line edit holds for each character of a hidden secret.
constexpr QChar kBullet(0x2022);

int codePoints(const QString& text) {
    int count = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

// Where the given character (counted in code points) starts in the text, in UTF-16 units.
qsizetype unitOffset(const QString& text, int character) {
    qsizetype i = 0;
    for (int seen = 0; seen < character && i < text.size(); ++seen) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++i;
    }
    return i;
}

bool allBullets(QStringView text) {
    for (const QChar c : text)
        if (c != kBullet)
            return false;
    return true;
}

// Overwrites the characters of a string that no one else shares, then empties it.
void overwrite(QString& text) {
    if (!text.isDetached()) {
        text = QString();
        return;
    }
    text.fill(QChar(0));
    text.clear();
}

} // namespace

SecretField::SecretField(QWidget* parent)
    : QLineEdit(parent)
    , _reveal(new QAction(this)) {
    setEchoMode(QLineEdit::Password);
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    setAcceptDrops(false);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    setProperty("secret", true);
    // The bullet as the echo character, whatever the style's own.
    setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));

    // First of all connections, so that whoever follows the text reads the secret as it now is.
    connect(this, &QLineEdit::textChanged, this, [this] { _follow(); });
    _reveal->setObjectName(QStringLiteral("revealSecret"));
    _reveal->setCheckable(true);
    connect(_reveal, &QAction::toggled, this, [this](bool on) { _applyReveal(on); });
    _applyReveal(false);
    addAction(_reveal, QLineEdit::TrailingPosition);
}

SecretField::~SecretField() {
    wipe();
}

void SecretField::setText(const QString& text) {
    _setSecret(text);
    const QString before = QLineEdit::text();
    _showInLineEdit(codePoints(_secret));
    // Bullets of the same number look alike: those who follow the text still learn that it changed.
    if (QLineEdit::text() == before && !isRevealed())
        Q_EMIT textChanged(before);
}

void SecretField::_setSecret(const QString& secret) {
    if (secret.isSharedWith(_secret))
        return;
    overwrite(_secret);
    _secret = secret;
    _shown = codePoints(_secret);
}

void SecretField::_showInLineEdit(int cursor) {
    const bool wasUpdating = _updating;
    _updating = true;
    QLineEdit::setText(isRevealed() ? _secret : QString(_shown, kBullet));
    setCursorPosition(isRevealed() ? int(unitOffset(_secret, cursor)) : cursor);
    _updating = wasUpdating;
}

void SecretField::_enter(const QString& text) {
    if (text.isEmpty() || isReadOnly())
        return;
    if (isRevealed()) {
        insert(text);
        _dropHistory();
        return;
    }
    const int start = hasSelectedText() ? selectionStart() : cursorPosition();
    const int replaced = hasSelectedText() ? int(QLineEdit::selectedText().size()) : 0;
    QString next = _secret;
    const qsizetype from = unitOffset(_secret, start);
    next.replace(from, unitOffset(_secret, start + replaced) - from, text);
    _setSecret(next);
    const bool wasUpdating = _updating;
    _updating = true;
    insert(QString(codePoints(text), kBullet));
    _updating = wasUpdating;
    _dropHistory();
}

void SecretField::_follow() {
    if (_updating)
        return;
    const QString shown = QLineEdit::text();
    if (isRevealed()) {
        _setSecret(shown);
        _dropHistory();
        return;
    }
    if (shown.isEmpty()) {
        _setSecret(QString());
        return;
    }
    // The bullets stand for the secret's characters; what else there is came in just before the cursor (a
    // change made through the line edit itself), or replaces everything.
    const int cursor = cursorPosition();
    int begin = cursor;
    while (begin > 0 && shown.at(begin - 1) != kBullet)
        --begin;
    const QString entered = shown.mid(begin, cursor - begin);
    QString next;
    int nextCursor = cursor;
    if (!allBullets(QStringView(shown).left(begin)) || !allBullets(QStringView(shown).mid(cursor))) {
        next = shown;
        nextCursor = codePoints(next);
    } else {
        const int before = begin;
        const int after = int(shown.size()) - cursor;
        if (before + after > _shown) {
            // Bullets from nowhere (the line edit's own history): show the secret as it was.
            _showInLineEdit(std::min(cursor, _shown));
            return;
        }
        next = _secret.left(unitOffset(_secret, before)) + entered + _secret.mid(unitOffset(_secret, _shown - after));
        nextCursor = before + codePoints(entered);
    }
    _setSecret(next);
    if (!allBullets(shown))
        _showInLineEdit(nextCursor);
    _dropHistory();
}

void SecretField::_dropHistory() {
    const int position = cursorPosition();
    const QSignalBlocker quiet(this);
    // Setting the same text again resets the edit history and tells nobody anything.
    const bool wasUpdating = _updating;
    _updating = true;
    QLineEdit::setText(QLineEdit::text());
    setCursorPosition(position);
    _updating = wasUpdating;
}

bool SecretField::isRevealed() const {
    return _reveal->isChecked();
}

void SecretField::setRevealed(bool revealed) {
    _reveal->setChecked(revealed);
}

void SecretField::_applyReveal(bool revealed) {
    const int cursor = codePoints(QLineEdit::text().left(cursorPosition()));
    setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    _showInLineEdit(cursor);
    _nameReveal();
}

void SecretField::_nameReveal() {
    const bool revealed = isRevealed();
    const QString tip = (revealed ? QStringLiteral("Hide ") : QStringLiteral("Show ")) + _noun;
    _reveal->setIcon(revealIcon(revealed, palette().color(QPalette::PlaceholderText)));
    _reveal->setText(tip);
    _reveal->setToolTip(tip);
}

void SecretField::setSecretNoun(const QString& noun) {
    _noun = noun;
    _nameReveal();
}

std::string SecretField::secretUtf8() const {
    const QByteArray utf8 = _secret.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

void SecretField::wipe() {
    overwrite(_secret);
    _shown = 0;
    // setText, unlike clear(), leaves no undo step that could bring the text back.
    _showInLineEdit(0);
}

void SecretField::keyPressEvent(QKeyEvent* event) {
    // A key that a button inside the field (Show, Generate...) does not use comes up to the field. Typed there it
    // would enter the secret unseen, while a screen reader, its focus on the button, speaks each key aloud.
    if (const QWidget* focused = QApplication::focusWidget(); focused && focused != this && isAncestorOf(focused)) {
        event->ignore();
        return;
    }
    if (isBlockedShortcut(event)) {
        event->accept();
        return;
    }
    if (!isRevealed() && !isReadOnly()) {
        if (event->matches(QKeySequence::Paste)) {
            _enter(QGuiApplication::clipboard()->text());
            event->accept();
            return;
        }
        const QString typed = event->text();
        const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (plain && !typed.isEmpty() && typed.at(0).isPrint()) {
            _enter(typed);
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void SecretField::inputMethodEvent(QInputMethodEvent* event) {
    if (isRevealed()) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    // Text being composed is not shown: only what is committed enters, as bullets.
    _enter(event->commitString());
    event->accept();
}

void SecretField::mouseReleaseEvent(QMouseEvent* event) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!isRevealed() && event->button() == Qt::MiddleButton && clipboard->supportsSelection()) {
        if (!isReadOnly()) {
            deselect();
            _enter(clipboard->text(QClipboard::Selection));
        }
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void SecretField::hideEvent(QHideEvent* event) {
    setRevealed(false);
    wipe();
    QLineEdit::hideEvent(event);
}

void SecretField::dragEnterEvent(QDragEnterEvent* event) {
    event->ignore();
}

QWidget* SecretField::revealButton() const {
    for (QToolButton* button : findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
        if (button->defaultAction() == _reveal)
            return button;
    }
    return nullptr;
}

void SecretField::childEvent(QChildEvent* event) {
    QLineEdit::childEvent(event);
    // The buttons inside the field (show, generate, ...) are reached with the keyboard too, right after it; a
    // picture that only says what the field is for is no button.
    if (event->type() == QEvent::ChildPolished)
        if (auto* button = qobject_cast<QToolButton*>(event->child());
            button && !isFieldDecoration(button->defaultAction())) {
            button->setFocusPolicy(Qt::TabFocus);
            // Show stays pressed while the secret shows: a toggle button, not a check box.
            if (button->isCheckable())
                setAccessibleRole(button, QAccessible::Button);
        }
}

QString enteredText(const QLineEdit* edit) {
    if (!edit)
        return {};
    if (const auto* secret = qobject_cast<const SecretField*>(edit))
        return secret->text();
    return edit->text();
}

void setEnteredText(QLineEdit* edit, const QString& text) {
    if (auto* secret = qobject_cast<SecretField*>(edit))
        secret->setText(text);
    else if (edit)
        edit->setText(text);
}

} // namespace zelvon
