// The runner's side of "zelvon/quick_access": owns the notification-area icon and its menu, the global shortcut,
// the compact quick-search form of the main window, closing to the tray and the autostart entry. It does only what
// the application asks and reports the user's actions back as events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QRect>
#include <QString>
#include <Qt>

#include "platform/method_channel.h"
#include "runner/desktop_window.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace zelvon {

class AutostartEntry;
class ChannelMessenger;
class GlobalHotKey;

class QuickAccessHost {
public:
    static constexpr const char* channelName = "zelvon/quick_access";

    // The process-wide host for the window (replacing an earlier one); the window must outlive it.
    static QuickAccessHost& create(ChannelMessenger& messenger, QWidget* window);
    static QuickAccessHost* current();
    // Removes the icon, releases the shortcut and ends the host.
    static void destroy();
    // The host's look at a message of the main window before anything else; true when the message goes no further.
    static bool handleWindowMessage(WindowMessage message);

    QuickAccessHost(ChannelMessenger& messenger, QWidget* window);
    ~QuickAccessHost();
    QuickAccessHost(const QuickAccessHost&) = delete;
    QuickAccessHost& operator=(const QuickAccessHost&) = delete;

    void handleMethodCall(const MethodCall& call, MethodResult result);
    bool handleMessage(WindowMessage message);

    bool trayShown() const { return _trayShown; }
    bool quickMode() const { return _quickMode; }
    QSystemTrayIcon* trayIcon() const { return _tray.get(); }
    QMenu* trayMenu() const { return _menu.get(); }

private:
    void _sendEvent(const char* name);
    bool _showTray(const ChannelValue& items);
    void _removeTray();
    void _enterQuick(double width, double height);
    void _putBack(bool show);
    void _exitQuick(bool showMain);
    void _showMainWindow();
    std::string _loginItemStatus() const;

    MethodChannel _channel;
    QPointer<QWidget> _window;
    std::unique_ptr<QSystemTrayIcon> _tray;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<GlobalHotKey> _hotKey;
    std::unique_ptr<AutostartEntry> _autostart;
    bool _trayShown = false;
    bool _closeToTray = false;
    bool _quitting = false;
    bool _quickMode = false;
    bool _awaitingActivation = false;
    QRect _savedGeometry;
    Qt::WindowFlags _savedFlags;
    Qt::WindowStates _savedState;
    bool _savedVisible = false;
    // Whether the window had the keyboard when quick mode began: it gets it back when it ends.
    bool _savedActive = false;
};

} // namespace zelvon
