// The pieces of password health that other screens show: the breach-check button under a login's password in the
// item editor, the watch that refreshes a view when the state or its vault health notifies, and the texts the health
// views share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/clock.h"

class QLabel;
class QPushButton;

namespace zelvon {

class AppState;
class LiveRegion;

// "just now", "<m> min ago", "<h> h ago", "<d> days ago", or from 60 days on "<months> months ago".
QString healthAgo(TimePoint past, TimePoint now);
// "once", or the count with "," between groups of three digits and " times".
QString healthTimes(std::int64_t count);
// "under a minute", or "about <minutes> minutes", for opening n passwords at the scan's pace.
QString healthScanDuration(int passwords);

// Calls a view's refresh once per turn of the event loop whenever the application state or its vault health
// notifies. It connects the first time the view is shown, when the view has found its place under the scope.
class HealthWatch final : public QObject {
    Q_OBJECT
public:
    HealthWatch(QWidget* view, std::function<void()> refresh);
    // Connects when not yet connected; answers the state, or null without a scope above the view.
    AppState* attach();
    AppState* state() const { return _state; }
    void schedule();

private:
    QWidget* _view;
    std::function<void()> _refresh;
    AppState* _state = nullptr;
    bool _pending = false;
};

// "Check for breaches" for the password being typed: shows nothing unless the breach check is available and the
// password is not empty; a result for an older password is dropped.
class BreachCheckButton final : public QWidget {
    Q_OBJECT
public:
    explicit BreachCheckButton(const QString& password = {}, QWidget* parent = nullptr);

    // A new password: a check under way is forgotten and the result cleared.
    void setPassword(const QString& password);
    QCoro::Task<> check();

    bool busy() const { return _busy; }
    const std::optional<QString>& result() const { return _result; }
    bool alarm() const { return _alarm; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refresh();

    QString _password;
    bool _busy = false;
    std::optional<QString> _result;
    bool _alarm = false;
    int _counter = 0;
    HealthWatch* _watch;
    QPushButton* _button;
    QLabel* _spinner;
    LiveRegion* _region;
    QLabel* _resultLabel;
};

} // namespace zelvon
