/*
 * Builds the rows and cards of the settings and runs the page stack that opens over them. A page
 * never removes itself: it emits closeRequested, through goBack only if canLeave agrees, and the
 * navigator answers by taking the page off the stack, scheduling its deletion and emitting popped.
 * That signal resumes the coroutine waiting in push, and with it whoever awaited openSettingsPage.
 * Rows send mouse, keyboard and direct activation through one method, and rebuild their accessible
 * name whenever title or text changes.
 */
#include "widgets/settings_parts.h"

#include <QCheckBox>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace zelvon {

QLabel* settingsLabel(const QString& text, QWidget* parent, const QString& style) {
    QLabel* label = plainTextLabel(text, parent);
    if (!style.isEmpty())
        label->setProperty("textStyle", style);
    return label;
}

// Each unit is cut down from the one before: 150 minutes make 2 hours and 0 days, so "2 h ago";
// 1500 minutes make 25 hours and 1 day, so "1 d ago". A time later than now gives a count below 1
// and leaves at the first comparison.
QString settingsAge(std::optional<TimePoint> time, TimePoint now) {
    if (!time)
        return QStringLiteral("never");
    const auto elapsed = now - *time;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
    if (minutes < 1)
        return QStringLiteral("just now");
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" min ago");
    const auto hours = minutes / 60;
    const auto days = hours / 24;
    if (days >= 1)
        return QString::number(days) + QStringLiteral(" d ago");
    return QString::number(hours) + QStringLiteral(" h ago");
}

SettingsCard::SettingsCard(QWidget* parent)
    : QFrame(parent)
    , _column(new QVBoxLayout(this)) {
    setProperty("card", true);
    _column->setContentsMargins(margins(space::none, space::xs));
    _column->setSpacing(space::none);
}

void SettingsCard::addRow(QWidget* row) {
    _column->addWidget(row);
}

void SettingsCard::addDivider(int indent) {
    auto* holder = new QWidget(this);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(indent, 0, 0, 0);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    _column->addWidget(holder);
}

void SettingsCard::clear() {
    // takeAt gives up the layout item but leaves the widget a child of the card, so the two are
    // released separately. The widget is hidden at once because deleteLater waits for the event
    // loop, and until then it would still be painted; the delay also lets a row's own handler call
    // this.
    while (QLayoutItem* item = _column->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

SettingsRow::SettingsRow(Icon icon, const QString& title, const QString& text, QWidget* parent)
    : QFrame(parent)
    , _icon(new QLabel(this))
    , _title(new QLabel(title, this))
    , _text(new QLabel(text, this))
    , _trailing(new QHBoxLayout) {
    setObjectName(QStringLiteral("settingsRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(space::l, space::s + space::xxs, space::m, space::s + space::xxs);
    row->setSpacing(space::l);
    _icon->setFixedSize(24, 24);
    _icon->setAccessibleName(QString());
    setIcon(icon);
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(space::xxs);
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _title->setObjectName(QStringLiteral("rowTitle"));
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _text->setProperty("textStyle", QStringLiteral("muted"));
    _text->setObjectName(QStringLiteral("rowText"));
    // A hidden label takes no space in the column, so a row without text shows its title alone,
    // centred against the icon. setText applies the same rule.
    _text->setVisible(!text.isEmpty());
    column->addWidget(_title);
    column->addWidget(_text);
    row->addLayout(column, 1);
    _trailing->setSpacing(space::s);
    row->addLayout(_trailing);
    _updateName();
}

void SettingsRow::setTitle(const QString& title) {
    _title->setText(title);
    _updateName();
}

void SettingsRow::setText(const QString& text) {
    _text->setText(text);
    _text->setVisible(!text.isEmpty());
    _updateName();
}

void SettingsRow::setIcon(Icon icon) {
    // The label's foreground role supplies the tint. The result goes through the other overload,
    // so both kinds of icon share the rule that hides the label.
    setIcon(tintedIcon(icon, _icon, _icon->foregroundRole()));
}

void SettingsRow::setIcon(const QIcon& icon) {
    _icon->setVisible(!icon.isNull());
    setIconPixmap(_icon, icon, 24);
}

// An empty function turns the row back into one that takes no focus and shows the plain cursor.
// The chevron is made at most once, however often this is called. It goes into the row's outer
// layout, after the trailing layout, so widgets added later with addTrailing still stand before
// it.
void SettingsRow::setAction(std::function<void()> action, bool chevron) {
    _action = std::move(action);
    setFocusPolicy(_action ? Qt::StrongFocus : Qt::NoFocus);
    if (_action)
        setAccessibleRole(this, QAccessible::Button);
    setCursor(_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (chevron && !_chevron) {
        _chevron = new QLabel(QStringLiteral("›"), this);
        _chevron->setProperty("textStyle", QStringLiteral("muted"));
        _chevron->setAccessibleName(QString());
        layout()->addWidget(_chevron);
    }
}

void SettingsRow::addTrailing(QWidget* widget) {
    _trailing->addWidget(widget, 0, Qt::AlignVCenter);
}

// The action runs only on an enabled row; the signal is emitted in either case, after the action
// has returned.
void SettingsRow::activate() {
    if (_action && isEnabled())
        _action();
    Q_EMIT activated();
}

void SettingsRow::mouseReleaseEvent(QMouseEvent* event) {
    // The release has to fall inside the row, so a press can be taken back by dragging off before
    // letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _action) {
        activate();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void SettingsRow::keyPressEvent(QKeyEvent* event) {
    if (_action && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        activate();
        return;
    }
    // Unused keys go to the base class, which leaves them for the parent, so Escape pressed on a
    // focused row can still reach the page around it.
    QFrame::keyPressEvent(event);
}

void SettingsRow::_updateName() {
    const QString text = _text->text();
    // Title "Theme" with text "Dark" is read as "Theme, Dark"; without a text there is no trailing
    // comma.
    setAccessibleName(text.isEmpty() ? _title->text() : _title->text() + QStringLiteral(", ") + text);
}

SettingsSwitchRow::SettingsSwitchRow(Icon icon, const QString& title, const QString& text, QWidget* parent)
    : SettingsRow(icon, title, text, parent)
    , _toggle(new QCheckBox(this)) {
    _toggle->setObjectName(QStringLiteral("switch"));
    makeSwitch(_toggle);
    _toggle->setAccessibleName(title);
    addTrailing(_toggle);
    connect(_toggle, &QCheckBox::toggled, this, &SettingsSwitchRow::toggled);
    // A click on the row flips the box, and the box's own signal is what gets forwarded, so both
    // ways of switching emit toggled once. The check inside keeps a disabled box unchanged even
    // when its row is enabled.
    setAction(
        [this] {
            if (_toggle->isEnabled())
                _toggle->toggle();
        },
        false);
}

void SettingsSwitchRow::setChecked(bool checked) {
    // The box itself is silenced until this returns, so listeners connected straight to toggle()
    // hear nothing either.
    const QSignalBlocker block(_toggle);
    _toggle->setChecked(checked);
}

SettingsSubPage::SettingsSubPage(const QString& title, QWidget* parent)
    : QWidget(parent)
    , _content(new QVBoxLayout) {
    setProperty("page", true);
    setAttribute(Qt::WA_StyledBackground, true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->setSpacing(space::none);
    const PageBar bar = makePageBar(this, tintedIcon(Icon::back, this), title, [this] { goBack(); });
    bar.bar->setObjectName(QStringLiteral("topBar"));
    _back = bar.back;
    _back->setAutoRaise(false);
    _back->setText(QStringLiteral("←"));
    _back->setToolButtonStyle(Qt::ToolButtonIconOnly);
    outer->addWidget(bar.bar);
    outer->addLayout(_content, 1);
}

void SettingsSubPage::goBack() {
    if (canLeave())
        close();
}

void SettingsSubPage::close() {
    Q_EMIT closeRequested();
}

// canLeave is only asked when this runs, so a page whose answer changes while it is open has to
// call this again.
void SettingsSubPage::updateBack() {
    _back->setVisible(canLeave());
}

void SettingsSubPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || (event->key() == Qt::Key_Left && event->modifiers() & Qt::AltModifier)) {
        goBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

SettingsNavigator::SettingsNavigator(QWidget* root, QWidget* parent)
    : QWidget(parent)
    , _stack(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("settingsNavigator"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    layout->addWidget(_stack);
    // The root must stay at index 0: depth and closeAll count everything above it as opened pages.
    _stack->addWidget(root);
}

SettingsNavigator* SettingsNavigator::of(QWidget* view) {
    for (QWidget* at = view; at; at = at->parentWidget()) {
        if (auto* navigator = qobject_cast<SettingsNavigator*>(at))
            return navigator;
    }
    return nullptr;
}

QCoro::Task<> SettingsNavigator::push(SettingsSubPage* page) {
    QPointer<SettingsNavigator> self = this;
    const QObject* watched = page;
    // The opener is remembered before the page comes to the front and takes the focus, so that
    // _pop can give the focus back afterwards.
    rememberOpener(page);
    _stack->addWidget(page);
    _stack->setCurrentWidget(page);
    page->updateBack();
    focusFirstControl(page);
    connect(page, &SettingsSubPage::closeRequested, this, [this, page] { _pop(page); });
    // popped is emitted for whichever page closes, so the wait goes on until it names this one: if
    // page A has opened page B, closing B wakes A's wait, which finds another address and waits
    // again. The page is compared by address only and not touched after a suspension. The
    // navigator may be destroyed meanwhile, hence the guarded pointer and the exit on an empty
    // result. A timeout of -1 means no limit.
    while (self) {
        auto next = qCoro(this, &SettingsNavigator::popped, std::chrono::milliseconds(-1));
        const std::optional<QObject*> gone = co_await next;
        if (!gone || *gone == watched)
            break;
    }
}

SettingsSubPage* SettingsNavigator::top() const {
    return qobject_cast<SettingsSubPage*>(_stack->currentWidget());
}

void SettingsNavigator::closeAll() {
    // Pages go from the top down, and each _pop shortens the stack: with two pages open the count
    // is 3, so index 2 goes, then index 1, and the root stays. The cast holds because only push
    // adds widgets above the root.
    while (_stack->count() > 1)
        _pop(static_cast<SettingsSubPage*>(_stack->widget(_stack->count() - 1)));
}

int SettingsNavigator::depth() const {
    return _stack->count() - 1;
}

void SettingsNavigator::_pop(SettingsSubPage* page) {
    // A page lives on until its deferred deletion and could ask to close again; the second request
    // ends here, so popped is emitted once per page.
    if (_stack->indexOf(page) < 0)
        return;
    // Noted before the removal, because removeWidget makes the stack choose another current
    // widget. Focus moves only if the closed page was in front; closing one further down leaves
    // the visible page alone.
    const bool current = _stack->currentWidget() == page;
    _stack->removeWidget(page);
    if (current)
        _stack->setCurrentIndex(_stack->count() - 1);
    page->hide();
    if (current)
        focusAfterClosing(page, _stack->currentWidget());
    // Deletion is deferred because the request often comes from the page's own button or key
    // handler, still on the call stack. It also keeps the pointer valid for the listeners of
    // popped.
    page->deleteLater();
    Q_EMIT popped(page);
}

QCoro::Task<> openSettingsPage(QWidget* view, SettingsSubPage* page) {
    SettingsNavigator* navigator = SettingsNavigator::of(view);
    if (!navigator) {
        // No navigator takes the page over here, so it is deleted rather than leaked, and the
        // caller continues as if it had been closed.
        delete page;
        co_return;
    }
    auto pushing = navigator->push(page);
    co_await pushing;
}

} // namespace zelvon
