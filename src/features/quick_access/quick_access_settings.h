// The settings section of quick access and the dialog that records a new shortcut.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "core/quick_access/quick_shortcut.h"

class QLabel;
class QPushButton;

namespace zelvon {

class QuickAccessController;
class SettingsCard;
class SettingsRow;
class SettingsSwitchRow;

class QuickAccessSettingsSection final : public QWidget {
    Q_OBJECT
public:
    explicit QuickAccessSettingsSection(QWidget* parent = nullptr);

    void refresh();

private:
    QPointer<QuickAccessController> _controller;
    SettingsCard* _card;
    SettingsSwitchRow* _tray;
    QWidget* _trayDivider;
    SettingsRow* _shortcut;
    QPushButton* _turnOff;
    QPushButton* _change;
    QWidget* _loginDivider;
    SettingsSwitchRow* _login;
};

class ShortcutRecorder final : public QDialog {
    Q_OBJECT
public:
    ShortcutRecorder(QuickAccessController& controller, QWidget* parent = nullptr);

    const std::optional<QuickShortcut>& recorded() const { return _shortcut; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _update();
    void _save();

    QuickAccessController& _controller;
    QLabel* _box;
    QLabel* _error;
    QPushButton* _saveButton;
    std::optional<QuickShortcut> _shortcut;
    std::optional<QString> _errorText;
    bool _saving = false;
};

// Pauses the shortcut, shows the recorder and waits for it; the old shortcut works again unless a new one was saved.
QCoro::Task<> showShortcutRecorder(QWidget* context, QuickAccessController* controller);

} // namespace zelvon
