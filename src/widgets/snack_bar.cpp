/*
 * Shows one message at a time in a bar that is a child of its window and is used again for later
 * messages. Both showText overloads end in _show, which dismisses the old message, fills and
 * places the bar, and starts a timer that dismisses it again. The bar also filters its window's
 * events, so it keeps its place when the window is resized.
 */
#include "widgets/snack_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "widgets/accessibility.h"
#include "widgets/theme.h"

namespace zelvon {

SnackBar::SnackBar(QWidget* window)
    : QFrame(window)
    , _label(new QLabel(this))
    , _action(new QPushButton(this)) {
    setObjectName(QStringLiteral("snackBar"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::ToolTipBase);
    _label->setObjectName(QStringLiteral("snackBarText"));
    _label->setForegroundRole(QPalette::ToolTipText);
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(margins(space::l, space::m));
    layout->addWidget(_label, 1);
    _action->setObjectName(QStringLiteral("snackBarAction"));
    _action->setProperty("flat", true);
    _action->setAutoDefault(false);
    _action->hide();
    layout->addWidget(_action);
    connect(_action, &QPushButton::clicked, this, [this] {
        // The action is taken out first because dismiss empties _onAction. It runs last so that a
        // message it shows itself is not dismissed straight away.
        const std::function<void()> action = std::exchange(_onAction, nullptr);
        dismiss();
        if (action)
            action();
    });
    hide();
    window->installEventFilter(this);
}

SnackBar* SnackBar::of(QWidget* window) {
    if (!window)
        return nullptr;
    // Only direct children are searched, by the object name set in the constructor; renaming the
    // bar would make each call build another.
    if (auto* bar = window->findChild<SnackBar*>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly))
        return bar;
    return new SnackBar(window);
}

void SnackBar::showText(const QString& text, bool error, Clock& clock) {
    _show(text, error, std::chrono::duration_cast<std::chrono::milliseconds>(showFor), QString(), nullptr, clock);
}

void SnackBar::showText(const QString& text, std::chrono::milliseconds duration, const QString& actionLabel,
                        std::function<void()> action, Clock& clock) {
    _show(text, false, duration, actionLabel, std::move(action), clock);
}

void SnackBar::_show(const QString& text, bool error, std::chrono::milliseconds duration, const QString& actionLabel,
                     std::function<void()> action, Clock& clock) {
    // Messages never queue: the one showing goes at once.
    dismiss();
    _error = error;
    setProperty("error", error);
    // Style sheet rules that depend on a property are not matched again when it changes, so the
    // bar is polished anew to take on the error look or lose it.
    style()->unpolish(this);
    style()->polish(this);
    _label->setText(text);
    _label->setAccessibleName(text);
    _onAction = std::move(action);
    _action->setText(actionLabel);
    _action->setAccessibleName(actionLabel);
    _action->setVisible(!actionLabel.isEmpty());
    _place();
    show();
    raise();
    // The dismiss at the top has cancelled the previous timer, so an older message cannot cut this
    // one short.
    _timer = clock.schedule(std::chrono::duration_cast<Microseconds>(duration), [this] { dismiss(); });
}

void SnackBar::dismiss() {
    _timer.cancel();
    _onAction = nullptr;
    hide();
}

QString SnackBar::text() const {
    return _label->text();
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
    // A hidden bar can skip this, since _show places it before showing it.
    if (watched == parent() && event->type() == QEvent::Resize && isVisible())
        _place();
    return QFrame::eventFilter(watched, event);
}

// A window 800 wide gets a bar of 420 at x 190; one 400 wide gets 376, leaving 12 on each side.
// Below 24 the difference turns negative and is held at 0. The width is fixed before adjustSize
// because the height of the wrapped text depends on it.
void SnackBar::_place() {
    auto* window = parentWidget();
    const int windowWidth = window->width();
    const int width = windowWidth < narrowWindow ? windowWidth - narrowMargin : themeWidth;
    setFixedWidth(std::max(width, 0));
    adjustSize();
    move((windowWidth - this->width()) / 2, window->height() - height() - bottomMargin);
}

void showMessage(QWidget* context, const QString& text, bool error) {
    if (!context)
        return;
    if (SnackBar* bar = SnackBar::of(context->window()))
        bar->showText(text, error);
    announceOnDesktop(context, text, error);
}

} // namespace zelvon
