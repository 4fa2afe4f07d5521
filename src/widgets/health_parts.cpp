/*
 * Words the times and counts of the health views and checks one password against known breaches on
 * request. HealthWatch finds the application state above a view and folds its notifications into
 * one refresh per event loop turn. BreachCheckButton keeps its state in a few fields, and _refresh
 * derives all widgets from them, so each change of a field is followed by _refresh. A counter ties
 * each running check to the password it was started for.
 */
#include "widgets/health_parts.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include "base/counted_words.h"
#include "core/app_state/health_scan.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvon {

// ---- Texts ----

QString healthAgo(TimePoint past, TimePoint now) {
    // Each limit belongs to the next unit: exactly 60 minutes reads as 1 h. A past that lies after
    // now gives a negative span and reads "just now".
    const auto elapsed = now - past;
    if (elapsed < std::chrono::minutes(1))
        return QStringLiteral("just now");
    if (elapsed < std::chrono::hours(1))
        return QString::number(std::chrono::duration_cast<std::chrono::minutes>(elapsed).count()) +
               QStringLiteral(" min ago");
    if (elapsed < std::chrono::hours(24))
        return QString::number(std::chrono::duration_cast<std::chrono::hours>(elapsed).count()) +
               QStringLiteral(" h ago");
    // Whole days, rounded down. 59 days are still counted in days; 60 give 60 / 30.4 = 1.97,
    // floored to 1 month, and 61 give 2.
    const auto days = std::chrono::duration_cast<std::chrono::hours>(elapsed).count() / 24;
    if (days > 59)
        return countedWords(static_cast<long long>(std::floor(static_cast<double>(days) / 30.4)), u"month") +
               QStringLiteral(" ago");
    return countedWords(days, u"day") + QStringLiteral(" ago");
}

QString healthTimes(std::int64_t count) {
    if (count == 1)
        return QStringLiteral("once");
    // The sign is taken off first, else -123 would get a comma right after the minus.
    QString digits = QString::number(count < 0 ? -count : count);
    // Works from the right, so an insertion doesn't shift the places still to come: 1234567
    // becomes 1234,567 at 4, then 1,234,567 at 1. Three digits start at 0 and get no comma.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, u',');
    return (count < 0 ? QStringLiteral("-") : QString()) + digits + QStringLiteral(" times");
}

QString healthScanDuration(int passwords) {
    // Counts 1.5 seconds a password, widened before the multiplication so a large int can't
    // overflow. 39 passwords give 58 seconds, under a minute; 40 give 60, one minute; 41 give 61,
    // rounded up to two.
    const long long seconds = static_cast<long long>(passwords) * 1500 / 1000;
    if (seconds > 59)
        return QStringLiteral("about ") + countedWords((seconds + 59) / 60, u"minute");
    return QStringLiteral("under a minute");
}

// ---- HealthWatch ----

HealthWatch::HealthWatch(QWidget* view, std::function<void()> refresh)
    : QObject(view)
    , _view(view)
    , _refresh(std::move(refresh)) {}

// Safe to call repeatedly: the signals are connected only on the call that finds the state.
// Without a scope the logic_error becomes null and the next call tries again.
AppState* HealthWatch::attach() {
    if (_state)
        return _state;
    try {
        _state = &AppScope::read(_view);
    } catch (const std::logic_error&) {
        return nullptr;
    }
    connect(_state, &AppState::changed, this, &HealthWatch::schedule);
    connect(&_state->part<HealthScan>().vaultHealth(), &VaultHealthState::changed, this, &HealthWatch::schedule);
    return _state;
}

void HealthWatch::schedule() {
    if (_pending)
        return;
    _pending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the refresh, so a notification raised during it schedules another turn
        // instead of being lost.
        _pending = false;
        _refresh();
    });
}

// ---- BreachCheckButton ----

BreachCheckButton::BreachCheckButton(const QString& password, QWidget* parent)
    : QWidget(parent)
    , _password(password)
    , _watch(new HealthWatch(this, [this] { _refresh(); }))
    , _button(new QPushButton(QStringLiteral("Check for breaches"), this))
    , _spinner(new QLabel(QStringLiteral("…"), this))
    , _region(nullptr)
    , _resultLabel(new QLabel) {
    setObjectName(QStringLiteral("breachCheckButton"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margins(space::none));
    row->setSpacing(space::s);
    _button->setObjectName(QStringLiteral("checkBreachesButton"));
    _button->setIcon(tintedIcon(Icon::search, _button));
    _button->setFlat(true);
    _button->setProperty("flat", true);
    connect(_button, &QPushButton::clicked, this, [this] { startViewTask(this, check()); });
    row->addWidget(_button);
    _spinner->setObjectName(QStringLiteral("breachCheckSpinner"));
    _spinner->setFixedSize(16, 16);
    _spinner->setAccessibleName(QStringLiteral("Checking"));
    row->addWidget(_spinner);
    _resultLabel->setObjectName(QStringLiteral("breachCheckResult"));
    _resultLabel->setTextFormat(Qt::PlainText);
    _resultLabel->setWordWrap(true);
    _resultLabel->setProperty("textStyle", QStringLiteral("labelSmall"));
    // The region is declared before the label it wraps, so it can only be made here, once the
    // label exists.
    _region = new LiveRegion(_resultLabel, QString(), false, this);
    row->addWidget(_region, 1);
    _refresh();
    // Made before its form has found its place, the button looks for the state again once the form is built.
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void BreachCheckButton::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Another chance to find the state, for a button placed under the scope after its
    // construction. Once the state is known this does nothing.
    if (!_watch->state() && _watch->attach())
        _refresh();
}

void BreachCheckButton::setPassword(const QString& password) {
    if (password == _password)
        return;
    _password = password;
    // Makes the ticket of a running check stale. That check still runs to its end, but busy is off
    // at once, so the new password can be checked without waiting.
    ++_counter;
    _busy = false;
    _result.reset();
    _alarm = false;
    _refresh();
}

QCoro::Task<> BreachCheckButton::check() {
    AppState* state = _watch->attach();
    if (!state || _busy)
        co_return;
    QPointer<BreachCheckButton> self = this;
    // The ticket of this check. If it is 1 and setPassword raises the counter to 2 during the
    // wait, the answer is dropped below.
    const int mine = ++_counter;
    _busy = true;
    _result.reset();
    _alarm = false;
    _refresh();
    const bool demo = state->isDemo();
    // The outcome is gathered in locals, because the button may be gone once the wait is over.
    std::optional<QString> text;
    bool alarm = false;
    try {
        auto checking = state->part<HealthScan>().checkPasswordBreach(_password);
        const std::int64_t count = co_await checking;
        if (count > 0) {
            text = QStringLiteral("Found in known breaches (seen ") + healthTimes(count) +
                   QStringLiteral("). Do not use it.");
            alarm = true;
        } else {
            text = QStringLiteral("Not found in known breaches.");
        }
        if (demo)
            *text += QStringLiteral(" (Simulated in the demo.)");
    } catch (const BreachCheckUnavailable& unavailable) {
        text = QStringLiteral("Could not check: ") + unavailable.reason() +
               QStringLiteral(". That does not mean it is safe.");
        // No answer is shown as an alarm too, so that it can't pass for a good result. A
        // HealthStateError below only shows its message, in the muted style.
        alarm = true;
    } catch (const HealthStateError& off) {
        text = off.message();
    }
    // self is tested first, since reading the counter of a destroyed button would be invalid.
    if (!self || _counter != mine)
        co_return;
    _busy = false;
    _result = text;
    _alarm = alarm;
    _refresh();
}

void BreachCheckButton::_refresh() {
    // Hidden until the check is available, the button may never be shown before it finds the state.
    AppState* state = _watch->attach();
    const bool available = state && state->part<HealthScan>().breachCheckAvailable();
    setVisible(available && !_password.isEmpty());
    _button->setVisible(!_busy);
    _button->setEnabled(!_busy);
    _spinner->setVisible(_busy);
    // The region keeps its place (empty without a result) so the button stays at the start of the row.
    _resultLabel->setText(_result.value_or(QString()));
    _resultLabel->setProperty("state", _alarm ? QStringLiteral("error") : QString());
    _resultLabel->setProperty("textStyle", _alarm ? QStringLiteral("labelSmall") : QStringLiteral("muted"));
    // A style sheet doesn't look at changed properties by itself; unpolish and polish make it
    // apply the new state and textStyle.
    _resultLabel->style()->unpolish(_resultLabel);
    _resultLabel->style()->polish(_resultLabel);
    if (_result)
        _region->setMessage(*_result);
}

} // namespace zelvon
