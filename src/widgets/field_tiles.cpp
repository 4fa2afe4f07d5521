/*
 * Draws the rows of an item: a label over a value, with action buttons at the end. The plain tile
 * holds its value from the start, the fill-only tile shows a description in place of one, and the
 * secret tile loads its value on demand. In the secret tile, toggle and copy share _fetch,
 * _refresh derives the widgets from the stored state, and _hide drops a revealed value when its
 * timer ends, the user hides it or the tile goes off screen.
 */
#include "widgets/field_tiles.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/secret_text.h"
#include "widgets/accessibility.h"
#include "widgets/clipboard_actions.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace detail {

FieldRow::FieldRow(const QString& label, QWidget* value, QWidget* parent)
    : QWidget(parent)
    , _column(new QWidget(this))
    , _label(new QLabel(label, _column))
    , _row(new QHBoxLayout(this)) {
    _row->setContentsMargins(margins(space::none, space::xs));
    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::xxs);
    _label->setObjectName(QStringLiteral("fieldLabel"));
    _label->setTextFormat(Qt::PlainText);
    _label->setProperty("role", QStringLiteral("muted"));
    _label->setProperty("textStyle", QStringLiteral("labelMedium"));
    column->addWidget(_label);
    // The value comes in without a parent or with another one; from here on the column owns it,
    // and it is destroyed with the row.
    value->setParent(_column);
    column->addWidget(value);
    // Label and value are one element for screen readers.
    _column->setObjectName(QStringLiteral("fieldColumn"));
    _column->setAccessibleName(label);
    _row->addWidget(_column, 1);
}

void FieldRow::addAction(QWidget* action) {
    _row->addWidget(action, 0, Qt::AlignVCenter);
}

// The label is the column's accessible name and the value its description, so tiles must call this
// whenever the shown value changes.
void FieldRow::setValueDescription(const QString& text) {
    _column->setAccessibleDescription(text);
}

} // namespace detail

namespace {

QLabel* valueText(QWidget* parent, bool monospace, bool multiline) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("fieldValue"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(monospace ? monospaceFont(15) : [] {
        QFont f;
        f.setPixelSize(15);
        return f;
    }());
    label->setWordWrap(true);
    if (!multiline)
        label->setMaximumHeight(label->fontMetrics().lineSpacing() * 2 + 2);
    return label;
}

} // namespace

ValueTile::ValueTile(const QString& label, const QString& value, bool monospace, bool multiline, QWidget* parent)
    : detail::FieldRow(label, valueText(nullptr, monospace, multiline), parent) {
    setObjectName(QStringLiteral("valueTile"));
    // The label was created inside the call to the base constructor, so it is found again by its
    // object name.
    _value = findChild<QLabel*>(QStringLiteral("fieldValue"));
    _value->setText(value);
    _value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setValueDescription(value);
    _copy = makeBarButton(Icon::copy, QStringLiteral("Copy ") + label, QStringLiteral("copyValue"), this);
    // The lambda keeps its own copies of label and value, so the button copies what the tile was
    // built with.
    connect(_copy, &QToolButton::clicked, this,
            [this, label, value] { startViewTask(this, copyToClipboard(this, value, label, false)); });
    addAction(_copy);
}

// The tile is given no value, only a description, and an icon stands where the other tiles have
// their buttons.
FillOnlyTile::FillOnlyTile(const QString& label, const QString& description, const QString& tooltip, QWidget* parent)
    : detail::FieldRow(label, valueText(nullptr, false, false), parent) {
    setObjectName(QStringLiteral("fillOnlyTile"));
    auto* text = findChild<QLabel*>(QStringLiteral("fieldValue"));
    text->setText(description);
    text->setProperty("role", QStringLiteral("muted"));
    setValueDescription(description);
    auto* mark = new QLabel(this);
    mark->setObjectName(QStringLiteral("fillOnlyMark"));
    mark->setProperty("role", QStringLiteral("muted"));
    setIconPixmap(mark, Icon::eyeOff, 20);
    mark->setToolTip(tooltip);
    mark->setAccessibleName(tooltip);
    addAction(mark);
}

// The clock is held by reference and has to outlive the tile. The loader is not called here: the
// tile starts hidden and loads when the user shows or copies the secret.
SecretTile::SecretTile(const QString& label, Load load, bool multiline, QWidget* parent, Clock& clock)
    : detail::FieldRow(label, valueText(nullptr, true, multiline), parent)
    , _labelText(label)
    , _load(std::move(load))
    , _multiline(multiline)
    , _clock(clock) {
    setObjectName(QStringLiteral("secretTile"));
    _value = findChild<QLabel*>(QStringLiteral("fieldValue"));
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("loadingSecret"));
    // An empty range makes the bar a busy indicator without a percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedSize(20, 20);
    _progress->setAccessibleName(QStringLiteral("Loading ") + label);
    _toggle = makeBarButton(Icon::eye, QStringLiteral("Show ") + label, QStringLiteral("toggleSecret"), this);
    _copy = makeBarButton(Icon::copy, QStringLiteral("Copy ") + label, QStringLiteral("copySecret"), this);
    connect(_toggle, &QToolButton::clicked, this, [this] { startViewTask(this, toggle()); });
    connect(_copy, &QToolButton::clicked, this, [this] { startViewTask(this, copy()); });
    addAction(_progress);
    addAction(_toggle);
    addAction(_copy);
    _refresh();
}

void SecretTile::setEmptyText(const QString& text) {
    _emptyText = text;
    _refresh();
}

void SecretTile::setKnownEmpty(bool empty) {
    if (empty == _knownEmpty)
        return;
    _knownEmpty = empty;
    _refresh();
}

// Derives the whole look from _loading, _knownEmpty, _revealed and _emptyText, so a method that
// changes one of them calls this afterwards. A value known to be empty shows its text without
// buttons, an unrevealed one shows the placeholder, and a revealed one can be selected.
void SecretTile::_refresh() {
    _progress->setVisible(_loading);
    _toggle->setVisible(!_loading && !_knownEmpty);
    _copy->setVisible(!_knownEmpty);
    _copy->setEnabled(!_loading);
    if (_knownEmpty && !_revealed) {
        _value->setText(_emptyText);
        _value->setTextInteractionFlags(Qt::NoTextInteraction);
        _value->setAccessibleName(_emptyText);
        setValueDescription(_emptyText);
        return;
    }
    const QString toggleTip = (isRevealed() ? QStringLiteral("Hide ") : QStringLiteral("Show ")) + _labelText;
    _toggle->setToolTip(toggleTip);
    _toggle->setAccessibleName(toggleTip);
    _toggle->setIcon(tintedIcon(isRevealed() ? Icon::eyeOff : Icon::eye, _toggle));
    if (!_revealed) {
        _value->setText(hiddenText);
        _value->setTextInteractionFlags(Qt::NoTextInteraction);
        _value->setAccessibleName(QStringLiteral("hidden"));
        setValueDescription(QStringLiteral("hidden"));
        return;
    }
    // A loaded value can turn out to be empty; the tile then shows the empty text instead of a
    // blank row.
    const QString shown = _revealed->isEmpty() ? _emptyText : *_revealed;
    _value->setText(shown);
    _value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A single-line secret is spelled out for screen readers, since read as a word its characters
    // could not be told apart. Multiline text and the empty text are spoken as they are.
    const QString spoken = !_multiline && !_revealed->isEmpty() ? spellCharacters(*_revealed) : shown;
    _value->setAccessibleName(spoken);
    setValueDescription(spoken);
}

// Loads the value for toggle and copy, showing the progress bar meanwhile. It answers nothing when
// the load failed or the tile was destroyed, and it does not reveal the value: that is left to
// toggle.
QCoro::Task<std::optional<QString>> SecretTile::_fetch() {
    QPointer<SecretTile> self = this;
    _loading = true;
    _refresh();
    std::optional<QString> value;
    std::exception_ptr failure;
    try {
        // A tile without a loader takes the same path as a failed load, so the user gets a
        // message.
        if (!_load)
            throw std::logic_error("no loader");
        auto loading = _load();
        value = co_await loading;
    } catch (...) {
        // The failure is kept for later because the tile may be gone by now, and its members must
        // not be touched before that is checked.
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    if (failure && isStillShown(this))
        showMessage(this, describeError(failure), true);
    // Reset after success and failure alike; otherwise toggle and copy would return at once from
    // then on.
    _loading = false;
    _refresh();
    co_return failure ? std::nullopt : value;
}

// Hides a revealed secret, or loads and reveals a hidden one. A call during a load does nothing,
// so two loads never overlap.
QCoro::Task<> SecretTile::toggle() {
    if (_loading)
        co_return;
    _hideTimer.cancel();
    if (_revealed) {
        _hide();
        co_return;
    }
    QPointer<SecretTile> self = this;
    auto fetching = _fetch();
    std::optional<QString> value = co_await fetching;
    // If the tile went off screen during the load, its hideEvent has already run; revealing the
    // value now would escape that clean-up.
    if (!self || !value || !isStillShown(this))
        co_return;
    _revealed = std::move(value);
    // The limit starts when the value appears, not when loading began.
    _hideTimer = _clock.schedule(std::chrono::duration_cast<Microseconds>(revealFor), [this] { _hide(); });
    _refresh();
}

// A revealed value is copied without a new load. A hidden one is loaded just for the clipboard and
// stays hidden on screen.
QCoro::Task<> SecretTile::copy() {
    if (_loading)
        co_return;
    QPointer<SecretTile> self = this;
    std::optional<QString> value = _revealed;
    if (!value) {
        auto fetching = _fetch();
        value = co_await fetching;
    }
    if (!self || !value || !isStillShown(this))
        co_return;
    try {
        auto copying = copyToClipboard(this, *value, _labelText, true);
        co_await copying;
    } catch (...) {
        // The tile is checked again, since it can also be destroyed while the copy is awaited.
        if (self && isStillShown(self))
            showMessage(self, describeError(std::current_exception()), true);
    }
}

void SecretTile::_hide() {
    _hideTimer.cancel();
    std::optional<QString> revealed = std::move(_revealed);
    // An optional that was moved from still counts as holding a value. Without the reset, _refresh
    // would take the tile for revealed and show the empty text instead of the placeholder.
    _revealed.reset();
    // The label lets go of the text first, so that the text is overwritten where it lies, not in a copy.
    _refresh();
    if (revealed)
        wipeText(*revealed);
}

void SecretTile::hideEvent(QHideEvent* event) {
    // Off screen the secret is dropped as well: it must not come back without its 30-second limit.
    _hide();
    detail::FieldRow::hideEvent(event);
}

} // namespace zelvon
