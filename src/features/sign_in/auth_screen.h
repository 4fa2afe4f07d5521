// The screen shown while no one is signed in on this device: signing in (with its two-factor step), creating an
// account, asking again for the verification link, trusting a server key that was replaced on purpose, starting
// over as a new device after the stored keys could not be opened, and entering the demo.
#pragma once

#include <map>
#include <optional>

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "widgets/icons.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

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

    Heading* _title;
    QLabel* _lead;
    QFrame* _noticeBox;
    QLabel* _noticeText;
    LiveRegion* _noticeRegion;
    QPushButton* _resendButton;
    QFrame* _errorBox;
    QLabel* _errorText;
    LiveRegion* _errorRegion;
    QPushButton* _trustKeyButton;
    QPushButton* _newDeviceButton;
    QWidget* _errorGap;
    std::map<QString, Field> _fields;
    QLineEdit* _name;
    QLineEdit* _email;
    SecretField* _password;
    QLineEdit* _code;
    QLineEdit* _deviceName;
    QWidget* _meterGap;
    StrengthMeter* _meter;
    QPushButton* _submitButton;
    AuthProgressCircle* _progress;
    QPushButton* _switchButton;
    QPushButton* _demoButton;
};

} // namespace zelvon
