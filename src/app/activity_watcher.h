// Watches the user's activity and the application's lifecycle for the idle lock: every key event (press,
// repeat, release), pointer press and wheel turn anywhere in the application counts as activity; pointer
// moves and hovers do not. Nothing is consumed: every event goes on to its receiver unchanged.
#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "core/app_state/app_state.h"

class QEvent;

namespace zelvon {

class ActivityWatcher final : public QObject {
    Q_OBJECT
public:
    // Watches the whole application while it lives.
    explicit ActivityWatcher(AppState& state, QObject* parent = nullptr);
    ~ActivityWatcher() override;

    // Whether the event counts as user activity.
    static bool isActivity(const QEvent& event);

    // Whether the privacy cover is up (never on the desktop build).
    bool coverShown() const { return _cover; }

Q_SIGNALS:
    void coverChanged(bool shown);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _onApplicationState(Qt::ApplicationState state);

    AppState& _state;
    bool _cover = false;
    // The last event counted: an event that travels on to the receiver's parents is counted once.
    QPointer<QWidget> _lastReceiver;
    quint64 _lastTimestamp = 0;
    int _lastType = 0;
};

} // namespace zelvon
