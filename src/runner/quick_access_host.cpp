/*
 * Carries out the application's method calls on one main window, its tray icon, shortcut and login
 * entry, and sends the user's actions back as "event" calls whose argument is the event's name.
 * Calls enter through handleMethodCall; window messages enter through handleWindowMessage, which
 * passes them to the current host if there is one. Both paths share a few flags: the quick-mode
 * flag says which form the window has, the quitting and close-to-tray flags decide whether a close
 * only hides it. The window's normal form is saved on entering quick mode and must be put back
 * before the window counts as the main window again.
 */
#include "runner/quick_access_host.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "platform/autostart.h"
#include "platform/global_hot_key.h"

namespace zelvon {

Q_LOGGING_CATEGORY(quickHostLog, "zelvon.runner.quick_access")

namespace {

// Holds the single host. A host left here is destroyed only after main returns, so destroy() has
// to run while the QApplication still exists, since the host owns a menu and an icon.
std::unique_ptr<QuickAccessHost>& hostSlot() {
    static std::unique_ptr<QuickAccessHost> slot;
    return slot;
}

// The program's mark for the notification area: drawn here, so that it shows without an icon theme.
QIcon trayImage() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x2f, 0x5d, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
    painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(20, 20), QPointF(44, 20), QPointF(20, 44), QPointF(44, 44)}));
    // The painter has to let go of the pixmap before it is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

// A value of another type counts as absent: the number 1 gives the fallback, not true.
bool boolOf(const ChannelValue& arguments, const char* key, bool fallback) {
    const ChannelValue* value = arguments.find(key);
    return value && value->is<bool>() ? *value->getIf<bool>() : fallback;
}

// Takes whole numbers as well as reals, so a width sent as 600 and one sent as 600.0 give the same
// result; anything else gives none and leaves the default to the caller.
std::optional<double> numberOf(const ChannelValue& arguments, const char* key) {
    const ChannelValue* value = arguments.find(key);
    if (!value)
        return std::nullopt;
    if (const auto* real = value->getIf<double>())
        return *real;
    if (const auto whole = value->integer())
        return double(*whole);
    return std::nullopt;
}

} // namespace

QuickAccessHost& QuickAccessHost::create(ChannelMessenger& messenger, QWidget* window) {
    // The old host must be gone before the new one is built. With the assignment alone, the old
    // destructor would run after the new constructor and clear the handler on the same channel
    // name.
    hostSlot().reset();
    hostSlot() = std::make_unique<QuickAccessHost>(messenger, window);
    return *hostSlot();
}

QuickAccessHost* QuickAccessHost::current() {
    return hostSlot().get();
}

void QuickAccessHost::destroy() {
    hostSlot().reset();
}

bool QuickAccessHost::handleWindowMessage(WindowMessage message) {
    return hostSlot() && hostSlot()->handleMessage(message);
}

QuickAccessHost::QuickAccessHost(ChannelMessenger& messenger, QWidget* window)
    : _channel(messenger, channelName)
    , _window(window)
    , _hotKey(std::make_unique<GlobalHotKey>([this] { _sendEvent("hotKey"); }))
    , _autostart(std::make_unique<AutostartEntry>()) {
    // Set last, because handleMethodCall uses the shortcut and autostart objects without checking
    // them.
    _channel.setMethodCallHandler(
        [this](const MethodCall& call, MethodResult result) { handleMethodCall(call, std::move(result)); });
}

QuickAccessHost::~QuickAccessHost() {
    // Cleared first, so that no call reaches a host that is being taken apart. The icon then goes
    // before the menu it points to, which is freed with the members.
    _channel.setMethodCallHandler({});
    _removeTray();
    _hotKey->unregisterKey();
}

void QuickAccessHost::_sendEvent(const char* name) {
    _channel.invokeMethod("event", ChannelValue(name));
}

void QuickAccessHost::handleMethodCall(const MethodCall& call, MethodResult result) {
    const std::string& method = call.method;
    const ChannelValue& arguments = call.arguments;
    if (method == "capabilities") {
        result.success(ChannelValue(ChannelMap{{"tray", QSystemTrayIcon::isSystemTrayAvailable()},
                                               // Offered always: where neither X nor the portal takes it, the
                                               // registration answers "failed" and the settings say so.
                                               {"hotKey", true},
                                               {"loginItem", true}}));
    } else if (method == "showTray") {
        const ChannelValue* items = arguments.find("items");
        result.success(_showTray(items ? *items : ChannelValue()));
    } else if (method == "hideTray") {
        _removeTray();
        result.success();
    } else if (method == "registerHotKey") {
        const ChannelValue* keyValue = arguments.find("xKeysym");
        const ChannelValue* modifierValue = arguments.find("modifiers");
        // A missing key becomes 0 and missing modifiers become -1, and the check below refuses
        // both. Modifiers of 0 pass, so a shortcut without modifiers is accepted here.
        const std::int64_t keysym = keyValue ? keyValue->integer().value_or(0) : 0;
        const std::int64_t modifiers = modifierValue ? modifierValue->integer().value_or(-1) : -1;
        if (keysym <= 0 || keysym > 0xffffffff || modifiers < 0 || modifiers > 15) {
            result.success(ChannelValue("failed"));
            return;
        }
        // Released only after the arguments have passed the check: a malformed request answers
        // "failed" and leaves the present shortcut registered.
        _hotKey->unregisterKey();
        // The modifiers are a mask of four bits, hence the limit of 15; for example 10 is 8 + 2
        // and passes true, true, false, false. The callback gives the answer once the outcome is
        // known, so this branch must not answer by itself.
        _hotKey->registerKey(std::uint32_t(keysym), (modifiers & 8) != 0, (modifiers & 2) != 0, (modifiers & 1) != 0,
                             (modifiers & 4) != 0, [result](HotKeyRegistration outcome) mutable {
                                 result.success(ChannelValue(outcome == HotKeyRegistration::ok      ? "ok"
                                                             : outcome == HotKeyRegistration::inUse ? "in_use"
                                                                                                    : "failed"));
                             });
    } else if (method == "unregisterHotKey") {
        _hotKey->unregisterKey();
        result.success();
    } else if (method == "setCloseToTray") {
        _closeToTray = boolOf(arguments, "enabled", false);
        result.success();
    } else if (method == "enterQuick") {
        _enterQuick(numberOf(arguments, "width").value_or(600), numberOf(arguments, "height").value_or(420));
        result.success();
    } else if (method == "exitQuick") {
        _exitQuick(boolOf(arguments, "showMain", false));
        result.success();
    } else if (method == "showMainWindow") {
        if (_quickMode)
            _exitQuick(true);
        else
            _showMainWindow();
        result.success();
    } else if (method == "hideMainWindow") {
        // Putting the window back may show it again if it was visible before quick mode, so the
        // hide must come after.
        if (_quickMode) {
            _quickMode = false;
            _putBack(false);
        }
        if (_window)
            _window->hide();
        result.success();
    } else if (method == "quit") {
        // Answered before the window closes. The close waits for the next turn of the event loop,
        // and the guarded pointer covers a window destroyed in the meantime. With the quitting
        // flag set, the close handler no longer turns the close into a hide.
        result.success();
        _quitting = true;
        if (_window)
            QTimer::singleShot(0, _window.data(), [window = _window] {
                if (window)
                    window->close();
            });
    } else if (method == "loginItemStatus") {
        // The application asks once it starts: an entry of an earlier version is moved to the current name then.
        _autostart->moveEarlierEntry();
        result.success(ChannelValue(_loginItemStatus()));
    } else if (method == "setLoginItem") {
        _autostart->moveEarlierEntry();
        _autostart->set(boolOf(arguments, "enabled", false));
        // Read back after the change, so the answer tells the state reached and not the one asked
        // for.
        result.success(ChannelValue(_loginItemStatus()));
    } else {
        result.notImplemented();
    }
}

std::string QuickAccessHost::_loginItemStatus() const {
    return _autostart->enabled() ? "enabled" : "disabled";
}

// Rebuilds the menu on every call but creates the icon only when none is shown. The menu object
// itself is kept, because a shown icon holds a pointer to it; new items therefore appear without
// touching the icon. Returns whether the icon is shown.
bool QuickAccessHost::_showTray(const ChannelValue& items) {
    if (!_menu)
        _menu = std::make_unique<QMenu>();
    // Also deletes the earlier actions, which the menu owns, and their connections with them.
    _menu->clear();
    if (const auto* list = items.getIf<ChannelList>()) {
        for (const ChannelValue& item : *list) {
            if (!item.is<ChannelMap>())
                continue;
            const ChannelValue* idValue = item.find("id");
            const ChannelValue* labelValue = item.find("label");
            const std::string id = idValue && idValue->is<std::string>() ? *idValue->getIf<std::string>() : "";
            QString label = labelValue && labelValue->is<std::string>()
                                ? QString::fromStdString(*labelValue->getIf<std::string>())
                                : QString();
            // A label is shown as written: an ampersand is no mnemonic.
            label.replace(u'&', QStringLiteral("&&"));
            if (boolOf(item, "separatorBefore", false))
                _menu->addSeparator();
            QAction* action = _menu->addAction(label);
            action->setObjectName(QString::fromStdString(id));
            action->setEnabled(boolOf(item, "enabled", true));
            const ChannelValue* key = item.find("key");
            // Builds the text that QKeySequence parses: key "k" with control and shift gives
            // "Ctrl+Shift+K". A space has to be spelled out as a word to be parsed.
            if (key && key->is<std::string>() && !key->getIf<std::string>()->empty()) {
                const std::string& text = *key->getIf<std::string>();
                QString combination;
                if (boolOf(item, "control", false))
                    combination += QStringLiteral("Ctrl+");
                if (boolOf(item, "option", false))
                    combination += QStringLiteral("Alt+");
                if (boolOf(item, "shift", false))
                    combination += QStringLiteral("Shift+");
                if (boolOf(item, "command", false))
                    combination += QStringLiteral("Meta+");
                combination += text == " " ? QStringLiteral("Space") : QString::fromStdString(text).toUpper();
                action->setShortcut(QKeySequence(combination));
                action->setShortcutVisibleInContextMenu(true);
            }
            // The id is captured by value because the item list is gone by the time the user
            // clicks. An entry with an unknown id is shown but does nothing. Quitting is handled
            // here without asking the application: the flag must be set before close(), or closing
            // to the tray would only hide the window.
            QObject::connect(action, &QAction::triggered, _menu.get(), [this, id] {
                if (id == "open")
                    _sendEvent("trayOpen");
                else if (id == "quickSearch")
                    _sendEvent("trayQuickSearch");
                else if (id == "lock")
                    _sendEvent("trayLock");
                else if (id == "quit") {
                    _quitting = true;
                    if (_window)
                        _window->close();
                }
            });
        }
    }
    // The menu is already up to date at this point, so an icon that is shown needs nothing more.
    if (_trayShown)
        return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    _tray = std::make_unique<QSystemTrayIcon>(trayImage());
    _tray->setToolTip(QStringLiteral("Zelvon"));
    _tray->setContextMenu(_menu.get());
    QObject::connect(_tray.get(), &QSystemTrayIcon::activated, _tray.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                             _sendEvent("trayOpen");
                     });
    _tray->show();
    // Taken from the icon and not assumed, since closing to the tray relies on it: a window hidden
    // without an icon would leave the user no way back through the tray.
    _trayShown = _tray->isVisible();
    if (_trayShown)
        // The window may hide while the program runs on in the tray.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    else
        _tray.reset();
    return _trayShown;
}

void QuickAccessHost::_removeTray() {
    if (_tray) {
        _tray->hide();
        _tray.reset();
    }
    _trayShown = false;
}

void QuickAccessHost::_enterQuick(double width, double height) {
    if (!_window)
        return;
    // Saved only on the way in. A second call while in quick mode just resizes and recentres;
    // saving again would overwrite the normal form with the quick one.
    if (!_quickMode) {
        _savedGeometry = _window->geometry();
        _savedFlags = _window->windowFlags();
        _savedState = _window->windowState();
        _savedVisible = _window->isVisible();
        _quickMode = true;
        // Must be set before the flags change, which hides the window and can make it inactive;
        // until the next activation, losing focus is not reported.
        _awaitingActivation = true;
        _window->setWindowState(Qt::WindowNoState);
        _window->setWindowFlags(_savedFlags | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }
    // The quick form opens on the screen with the mouse pointer, centred in the area free of
    // panels. A 600 by 420 window in the 1280 by 720 fallback area lands at 340, 150.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
    const QSize size(int(width + 0.5), int(height + 0.5));
    _window->setGeometry(work.left() + (work.width() - size.width()) / 2,
                         work.top() + (work.height() - size.height()) / 2, size.width(), size.height());
    // Needed even if the window was visible, because setWindowFlags hides it.
    _window->show();
    _window->raise();
    _window->activateWindow();
}

// Callers clear the quick-mode flag first, so that a deactivation caused by the changes here is
// not reported as "quickBlur". The flags come first because setting them hides the window; the
// last step then decides its visibility, and a window visible before quick mode is shown even when
// show is false.
void QuickAccessHost::_putBack(bool show) {
    if (!_window)
        return;
    _window->setWindowFlags(_savedFlags);
    _window->setGeometry(_savedGeometry);
    _window->setWindowState(_savedState);
    if (show || _savedVisible)
        _window->show();
    else
        _window->hide();
}

void QuickAccessHost::_exitQuick(bool showMain) {
    if (_quickMode) {
        _quickMode = false;
        _putBack(showMain);
    }
    // Runs outside quick mode too, so a request to show the main window works in either form;
    // without it, leaving when not in quick mode does nothing.
    if (showMain)
        _showMainWindow();
}

void QuickAccessHost::_showMainWindow() {
    if (!_window)
        return;
    if (!_window->isVisible())
        _window->show();
    // Removes only the minimized bit, so a window that was maximized before it was minimized comes
    // back maximized.
    if (_window->isMinimized())
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
    _window->raise();
    _window->activateWindow();
}

// Returns true when the message is used up here. Activation and deactivation are only observed and
// go on to the window.
bool QuickAccessHost::handleMessage(WindowMessage message) {
    switch (message) {
    case WindowMessage::reopen:
        if (_quickMode)
            _sendEvent("reopen");
        else
            _showMainWindow();
        return true;
    case WindowMessage::quickSearch:
        // The application opens quick search as it does for the tray's entry; a quick window already open is only
        // brought forward (the tray's entry would close it).
        if (_quickMode) {
            if (_window) {
                _window->raise();
                _window->activateWindow();
            }
        } else {
            _sendEvent("trayQuickSearch");
        }
        return true;
    case WindowMessage::activate:
        _awaitingActivation = false;
        return false;
    case WindowMessage::deactivate:
        // Changing into the quick form re-creates the window, which passes through inactive: only a window that
        // was active in its quick form and lost that counts.
        if (_quickMode && !_awaitingActivation)
            _sendEvent("quickBlur");
        return false;
    case WindowMessage::close:
        // Closing the quick window first restores the normal form and tells the application; the
        // same close then goes through the check below. With closing to the tray on, the restored
        // window is hidden and the close stops here; otherwise it goes on and closes the window.
        if (_quickMode) {
            _quickMode = false;
            _putBack(true);
            _sendEvent("quickClosedByWindow");
        }
        if (_closeToTray && _trayShown && !_quitting) {
            if (_window)
                _window->hide();
            return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace zelvon
