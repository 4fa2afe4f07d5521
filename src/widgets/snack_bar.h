// Short messages at the bottom of a window: one bar per window, a new message replaces the one showing at once,
// and each stays 4 seconds. The theme styles the bar (object name "snackBar", property "error").
#pragma once

#include <chrono>
#include <functional>

#include <QFrame>
#include <QString>

#include "base/clock.h"

class QLabel;
class QPushButton;

namespace zelvon {

class SnackBar final : public QFrame {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds showFor{4};
    static constexpr int themeWidth = 420;
    static constexpr int narrowWindow = 480;
    static constexpr int narrowMargin = 24;
    static constexpr int bottomMargin = 16;

    // The bar of the window, made on first use. The window owns it.
    static SnackBar* of(QWidget* window);

    // Replaces whatever shows with the text for 4 seconds (timed by the clock).
    void showText(const QString& text, bool error, Clock& clock = Clock::defaultClock());
    // The same for the given time, with a text button at the end that runs the action and dismisses the bar.
    void showText(const QString& text, std::chrono::milliseconds duration, const QString& actionLabel,
                  std::function<void()> action, Clock& clock = Clock::defaultClock());
    void dismiss();

    QString text() const;
    // The action button; hidden while the message has no action.
    QPushButton* actionButton() const { return _action; }
    bool isError() const { return _error; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit SnackBar(QWidget* window);
    void _show(const QString& text, bool error, std::chrono::milliseconds duration, const QString& actionLabel,
               std::function<void()> action, Clock& clock);
    void _place();

    QLabel* _label;
    QPushButton* _action;
    std::function<void()> _onAction;
    bool _error = false;
    TimerHandle _timer;
};

// Shows the text in the snack bar of the context's window and announces it (assertively for an error).
void showMessage(QWidget* context, const QString& text, bool error = false);

} // namespace zelvon
