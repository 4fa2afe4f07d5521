/*
 * Builds a scrolling page that centres a column of limited width, and a strength row made of a bar
 * and a word. Screens fill the column through the frame or its layout, while resizing keeps the
 * content nearly as tall as the viewport, so that the stretches around the column have room to
 * centre it. The meter passes its score through setScore, which updates bar, colour role, word and
 * spoken text together.
 */
#include "widgets/auth_frame.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "core/items/password_tools.h"
#include "widgets/theme.h"

namespace zelvon {

AuthFrame::AuthFrame(QWidget* parent)
    : QScrollArea(parent)
    , _content(new QWidget)
    , _column(new QWidget)
    , _columnLayout(new QVBoxLayout(_column)) {
    setObjectName(QStringLiteral("authFrame"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    _column->setObjectName(QStringLiteral("authColumn"));
    _column->setMaximumWidth(columnMaxWidth);
    _column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _columnLayout->setContentsMargins(margins(space::none));
    _columnLayout->setSpacing(space::none);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(margins(space::none));
    row->addStretch(1);
    // At 100 to 1 the column takes nearly the whole of a narrow row. Once it reaches its maximum
    // width the side stretches share the rest: a row of 1000 pixels leaves 260 on each side of the
    // 480.
    row->addWidget(_column, 100);
    row->addStretch(1);

    auto* outer = new QVBoxLayout(_content);
    outer->setContentsMargins(margins(space::xl));
    outer->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    _content->setAutoFillBackground(false);
    setWidget(_content);
}

void AuthFrame::addChild(QWidget* child) {
    _columnLayout->addWidget(child);
}

void AuthFrame::addSpacing(int pixels) {
    _columnLayout->addSpacing(pixels);
}

void AuthFrame::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // A viewport 600 pixels high gives a minimum of 552; one of 30 gives 0, not -18. It is only a
    // minimum, so taller content still scrolls.
    _content->setMinimumHeight(std::max(0, viewport()->height() - viewportAllowance));
}

namespace {

int clampedScore(int score) {
    return std::clamp(score, 0, 4);
}

} // namespace

StrengthMeter::StrengthMeter(int score, QWidget* parent)
    : LiveRegion(new QWidget, {}, false, parent)
    , _bar(new QProgressBar)
    , _word(new QLabel) {
    setObjectName(QStringLiteral("strengthMeter"));
    _bar->setObjectName(QStringLiteral("strengthBar"));
    // Five steps for five scores: the value is the score plus one, so even score 0 fills a fifth
    // of the bar.
    _bar->setRange(0, 5);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    // The row is one node for screen readers: its parts stay silent.
    _bar->setAccessibleName(QString());
    _word->setObjectName(QStringLiteral("strengthWord"));
    _word->setProperty("textStyle", QStringLiteral("labelSmall"));
    _word->setTextFormat(Qt::PlainText);
    auto* layout = new QHBoxLayout(child());
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::s + space::xxs);
    layout->addWidget(_bar, 1);
    layout->addWidget(_word);
    // The stored score starts at -1, which no clamped score equals, so this first call gets past
    // the early return and fills the row.
    setScore(score);
}

QString StrengthMeter::barRole(int score) {
    switch (clampedScore(score)) {
    case 0:
    case 1:
        return QStringLiteral("error");
    case 2:
        return QStringLiteral("primary");
    default:
        return QStringLiteral("tertiary");
    }
}

QString StrengthMeter::word() const {
    return passwordStrengthName(_score);
}

void StrengthMeter::setScore(int score) {
    score = clampedScore(score);
    if (score == _score)
        return;
    _score = score;
    _bar->setValue(score + 1);
    _bar->setProperty("role", barRole(score));
    // A style sheet does not look again at a dynamic property by itself; without this pair the bar
    // would keep the colour of its former role.
    _bar->style()->unpolish(_bar);
    _bar->style()->polish(_bar);
    _word->setText(word());
    const QString label = QStringLiteral("Password strength: ") + word();
    setAccessibleName(label);
    setMessage(label);
}

} // namespace zelvon
