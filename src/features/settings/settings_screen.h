// The page of the Settings destination: the signed-in account, its devices with approval and revocation, and
// the sections that change this device and the account. Pages opened from it (two-factor, e-mail, new recovery
// code) are shown over it in the same place.
#pragma once

#include <QCoroTask>
#include <QWidget>

#include "core/records/server_records.h"
#include "widgets/settings_parts.h"

class QButtonGroup;
class QLabel;
class QSlider;

namespace zelvon {

class AppState;

// One device of the account.
class DeviceTile final : public QFrame {
    Q_OBJECT
public:
    DeviceTile(AppState& state, const Device& device, bool thisDevice, QWidget* parent = nullptr);

    // This device's local key differs from the key the server lists for it.
    static bool keyMismatch(const AppState& state, const Device& device, bool thisDevice);
    // The key shown: the local one on a mismatch, else the server's.
    static QString shownKey(const AppState& state, const Device& device, bool thisDevice);

    QCoro::Task<> approve();
    QCoro::Task<> revoke();

private:
    AppState& _state;
    Device _device;
};

// The settings page itself (inside the navigator).
class SettingsPage final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(AppState& state, QWidget* parent = nullptr);

    QCoro::Task<> clearHistory();
    QCoro::Task<> signOut();
    // The sign-out question's message for the open terminal sessions.
    static QString signOutMessage(std::size_t openSessions);
    // "?" or the first character of the name in upper case.
    static QString avatarText(const QString& name);
    // "<n> secret(s) should be changed." or the default text.
    static QString alertsText(std::size_t openAlerts);

private:
    void _build();
    void _refresh();

    AppState& _state;
    QLabel* _avatar;
    QLabel* _name;
    QLabel* _email;
    QLabel* _accountKey;
    SettingsCard* _devices;
    // The first card after the devices.
    QWidget* _security = nullptr;
    QString _devicesShown;
    QWidget* _alertsBox;
    QWidget* _passkeysBox;
    SettingsRow* _alerts;
    QButtonGroup* _theme;
    QSlider* _fontSize;
    QLabel* _fontSizeText;
    SettingsSwitchRow* _keyBar;
};

// The Settings destination: the page stack with the settings page at its bottom.
class SettingsScreen final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(AppState& state, QWidget* parent = nullptr);
    SettingsNavigator* navigator() const { return _navigator; }
    SettingsPage* page() const { return _page; }

private:
    SettingsNavigator* _navigator;
    SettingsPage* _page;
};

} // namespace zelvon
