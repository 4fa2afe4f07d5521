// What the three mobile entry apps share: the frame that holds the app's state, its current screen chosen by the
// stage and its one answer, the message view, the unlock view, and the frame and base of a confirmation screen.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/app_state/app_state.h"
#include "core/app_state/fill_unlock_tracker.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace zelvon {

class AppScope;
class BusyState;
class Heading;
class LiveRegion;
class SecretField;

// The sentence of a failed fill on the confirmation screens: a PasskeyError's own, the approval sentences, else
// the failure's usual sentence.
QString entryFailureSentence(const std::exception_ptr& failure);

// The frame of an entry app: the scope that holds its state and one screen at a time. The app chooses its screen
// again on every notification of the state; a screen is made anew only when the choice names another screen.
class EntryAppFrame : public QWidget {
    Q_OBJECT
public:
    // The state must outlive the frame.
    EntryAppFrame(AppState& state, QWidget* parent = nullptr);

    AppState& state() const { return _state; }
    QWidget* screen() const { return _screen; }
    const QString& screenKey() const { return _screenKey; }
    // Whether the user unlocked the vault in this run of the app, watched from the frame's start.
    const FillUnlockTracker& tracker() const { return _tracker; }
    bool unlockedHere() const { return _tracker.unlockedHere(); }
    // Whether the app has sent its one answer.
    bool finished() const { return _finished; }

protected:
    // The screens of one request, each made only when the state asks for it.
    struct StageScreens {
        // Whether reading the request has ended, and whether it gave one.
        bool loaded = false;
        bool hasRequest = false;
        // A request that was read but cannot be answered; none when empty.
        std::function<QWidget*()> error;
        std::function<QWidget*()> expired;
        std::function<QWidget*()> confirm;
        std::function<QWidget*()> unlock;
        std::function<QWidget*()> notSignedIn;
    };

    // Shows the screen named by key, making it with make when another screen is shown.
    void showScreen(const QString& key, const std::function<QWidget*()>& make);
    // Shows the screen the stage asks for: "opening" until the request is read and while the state loads, then
    // "error", "expired" without a request, "loadingVault" until the vault has synced, "confirm" when it is ready,
    // "unlock" when it is locked, else "notSignedIn".
    void showStageScreen(const StageScreens& screens);
    // Starts the one answer: false when it was sent already, else it locks the vault again first.
    bool beginFinish();
    // Chooses the screen for the state as it is now.
    virtual void choose() = 0;
    // Runs choose once per turn of the event loop after the state changed, and keeps the application's theme
    // (light or dark) after the state's theme mode.
    void followState();

private:
    void applyStateTheme();

    AppState& _state;
    FillUnlockTracker _tracker;
    bool _finished = false;
    AppScope* _scope;
    QVBoxLayout* _holder;
    QPointer<QWidget> _screen;
    QString _screenKey;
};

// A sentence in the sign-in frame, with a spinner while something loads and a "Close" button when there is an action.
class FillMessage final : public QWidget {
    Q_OBJECT
public:
    FillMessage(const QString& text, bool busy, std::function<void()> onClose, QWidget* parent = nullptr);

    // What EntryAppFrame::showScreen makes for this message.
    static std::function<QWidget*()> maker(const QString& text, bool busy, std::function<void()> onClose);
};

// The unlock view of the entry apps: the local secret or biometrics open the vault; the app leaves the view by
// itself once the stage is ready. The iOS view announces each new error at once; the Android views do not.
class FillUnlock final : public QWidget {
    Q_OBJECT
public:
    FillUnlock(AppState& state, const QString& title, const QString& explanation, std::function<void()> onCancel,
               bool announceErrors = true, QWidget* parent = nullptr);

    bool busy() const;
    const QString& errorText() const { return _errorText; }

    QCoro::Task<> unlock();
    QCoro::Task<> unlockWithBiometrics();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _setError(const QString& text);
    void _refresh();

    std::function<void()> _onCancel;
    bool _announceErrors;
    bool _shownOnce = false;
    QString _errorText;
    BusyState* _busy;
    QLabel* _fieldLabel;
    SecretField* _field;
    QLabel* _error;
    QPushButton* _unlockButton;
    QProgressBar* _working;
    QPushButton* _biometricButton;
    QPushButton* _cancelButton;
};

// What an Android app answers when its authenticator asks whether the user is present: whether the vault was unlocked
// in this run of the app.
QCoro::Task<bool> presenceAnswer(bool present);

// The Android unlock view without a fill request (the passkey app's).
FillUnlock* androidUnlockScreen(AppState& state, const QString& explanation, std::function<void()> onCancel,
                                const QString& title);

// A tappable choice of a confirmation screen: a title, a subtitle when not empty, and a chevron.
struct ConfirmCard {
    QString title;
    QString subtitle;
    std::function<void()> onTap;
};

// The frame of a confirmation screen: the logo, the title, the body, an optional extra row (a vault choice), the
// error of the last attempt (announced assertively), the cards, then a filled action button (with a "Working"
// spinner while busy) and a "Cancel" text button.
class ConfirmFrame final : public QWidget {
    Q_OBJECT
public:
    explicit ConfirmFrame(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setBody(const QString& body);
    void setError(const QString& error);
    // Puts a row under the body (the frame takes it over), or removes it with nullptr.
    void setExtra(QWidget* extra);
    void setCards(const std::vector<ConfirmCard>& cards);
    // No text: no action button.
    void setAction(const QString& text, std::function<void()> onAction);
    // No text: no second button.
    void setCancel(const QString& text, std::function<void()> onCancel);
    void setBusy(bool busy);
    bool busy() const { return _busy; }

private:
    void _refreshButtons();

    bool _busy = false;
    QString _actionText;
    std::function<void()> _onAction;
    std::function<void()> _onCancel;
    std::vector<ConfirmCard> _cardData;
    Heading* _title;
    QLabel* _body;
    QVBoxLayout* _extraHolder;
    QPointer<QWidget> _extra;
    QLabel* _errorLabel;
    LiveRegion* _errorRegion;
    QWidget* _cards;
    QVBoxLayout* _cardsLayout;
    QPushButton* _action;
    QProgressBar* _working;
    QPushButton* _cancel;
};

// The base of an app's confirmation screen: a ConfirmFrame that fills it, drawn again at the next turn after every
// change of the state. A screen draws itself once at the end of its constructor.
class EntryConfirm : public QWidget {
    Q_OBJECT
public:
    // Draws the frame from the request and the vault as they are now.
    virtual void refresh() = 0;

protected:
    // The state must outlive the screen.
    EntryConfirm(AppState& state, const char* name);

    ConfirmFrame* frame() const { return _frame; }

private:
    ConfirmFrame* _frame;
};

} // namespace zelvon
