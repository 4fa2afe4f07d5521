// The screen shown while no one is signed in on this device: signing in (with its two-factor step), creating an
// account, asking again for the verification link, trusting a server key that was replaced on purpose, starting
// over as a new device after the stored keys could not be opened, and entering the demo.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "widgets/icons.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class BusyState;
class Heading;
class LiveRegion;
class SecretField;
class StrengthMeter;
class AuthProgressCircle;

class AuthScreen final : public QWidget {
    Q_OBJECT
public:
    // The longest device name that can be typed.
    static constexpr int deviceNameLimit = 100;

    explicit AuthScreen(AppState& state, QWidget* parent = nullptr);
    ~AuthScreen() override;

    bool createMode() const { return _createMode; }
    bool twoFactorStep() const { return _twoFactorStep; }
    bool busy() const;
    // Follows the state now instead of at the next turn of the event loop.
    void refresh();

    // The actions of the screen's buttons; each answers when its work is over.
    QCoro::Task<> submit();
    QCoro::Task<> resend();
    QCoro::Task<> trustNewServerKey();
    QCoro::Task<> startOver();
    QCoro::Task<> enterDemo();
    void switchMode();

private:
    // One labelled field: the caption, the entry, an optional explanation, and the message of its check.
    struct Field {
        QWidget* box = nullptr;
        QLineEdit* edit = nullptr;
        QLabel* error = nullptr;
    };

    Field _makeField(const QString& caption, QLineEdit* edit, Icon icon, const QString& explanation);
    // The sections that the sign-in form does not show are made the first time they are shown, so that the page
    // made ahead at start builds and styles fewer widgets. Each goes where it stands in the column.
    void _makeShownSections();
    void _makeNotice();
    void _makeError();
    void _makeFieldFor(const QString& key);
    void _insertBefore(QWidget* next, std::initializer_list<QWidget*> widgets);
    // Puts the Tab stops of sections made after the page right before `next`, keeping the order of all the others.
    void _placeTabStops(const QList<QWidget*>& made, QWidget* next);
    void _onStateChanged();
    void _render();
    void _applyBoxColours();
    // Checks every shown field, the server's message for a field first; answers whether all passed.
    bool _validate();
    std::optional<QString> _check(const QString& key) const;
    void _clearMessages();

    AppState& _state;
    BusyState* _busyState;

    bool _createMode = false;
    bool _twoFactorStep = false;
    bool _demoStarting = false;
    bool _serverKeyTrouble = false;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    // The server's messages per field, keyed by the server's field names.
    std::map<QString, QString> _fieldErrors;
    // The messages that stand under the fields since the last check.
    std::map<QString, QString> _shownErrors;

    QWidget* _content;
    QVBoxLayout* _column;
    Heading* _title;
    QLabel* _lead;
    QFrame* _noticeBox = nullptr;
    QLabel* _noticeText = nullptr;
    LiveRegion* _noticeRegion = nullptr;
    QPushButton* _resendButton = nullptr;
    QFrame* _errorBox = nullptr;
    QLabel* _errorText = nullptr;
    LiveRegion* _errorRegion = nullptr;
    QPushButton* _trustKeyButton = nullptr;
    QPushButton* _newDeviceButton = nullptr;
    QWidget* _errorGap = nullptr;
    std::map<QString, Field> _fields;
    QLineEdit* _name = nullptr;
    QLineEdit* _email;
    SecretField* _password;
    QLineEdit* _code = nullptr;
    QLineEdit* _deviceName;
    QWidget* _meterGap;
    StrengthMeter* _meter;
    QPushButton* _submitButton;
    AuthProgressCircle* _progress;
    QPushButton* _switchButton;
    QPushButton* _demoButton;
};

} // namespace zelvon
