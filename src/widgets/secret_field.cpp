#include "widgets/secret_field.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStyle>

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

    _reveal->setObjectName(QStringLiteral("revealSecret"));
    _reveal->setCheckable(true);
    connect(_reveal, &QAction::toggled, this, [this](bool on) { _applyReveal(on); });
    _applyReveal(false);
    addAction(_reveal, QLineEdit::TrailingPosition);
    // Every edit starts a fresh history, so no earlier text stays behind for undo.
    connect(this, &QLineEdit::textEdited, this, [this] { _dropHistory(); });
}

void SecretField::_dropHistory() {
    const int position = cursorPosition();
    const QSignalBlocker quiet(this);
    // Setting the text resets the edit history.
    setText(text());
    setCursorPosition(position);
}

SecretField::~SecretField() {
    wipe();
}

bool SecretField::isRevealed() const {
    return _reveal->isChecked();
}

void SecretField::setRevealed(bool revealed) {
    _reveal->setChecked(revealed);
}

void SecretField::_applyReveal(bool revealed) {
    setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    const QString tip = revealed ? QStringLiteral("Hide") : QStringLiteral("Show");
    _reveal->setIcon(revealIcon(revealed, palette().color(QPalette::PlaceholderText)));
    _reveal->setText(tip);
    _reveal->setToolTip(tip);
}

std::string SecretField::secretUtf8() const {
    const QByteArray utf8 = text().toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

void SecretField::wipe() {
    // setText, unlike clear(), leaves no undo step that could bring the text back.
    setText(QString());
}

void SecretField::keyPressEvent(QKeyEvent* event) {
    if (isBlockedShortcut(event)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void SecretField::hideEvent(QHideEvent* event) {
    setRevealed(false);
    wipe();
    QLineEdit::hideEvent(event);
}

void SecretField::dragEnterEvent(QDragEnterEvent* event) {
    event->ignore();
}

} // namespace zelvon
