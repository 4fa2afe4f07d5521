// Stands in for the application state's one change signal, for what follows the state without needing one.
#pragma once

#include <QObject>

class FakeAppState : public QObject {
    Q_OBJECT
public:
    void notify() { Q_EMIT changed(); }
Q_SIGNALS:
    void changed();
};
