// The application's end of "zelvon/quick_access": every call to the runner's quick-access host with its answer,
// and the events the host sends back. A runner that is absent, has no handler or reports an error answers as if
// it offered nothing; no call throws for that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include "core/app_state/tray_menu.h"
#include "core/quick_access/quick_shortcut.h"
#include "platform/channel_codec.h"
#include "platform/channel_messenger.h"

namespace zelvon {

class MethodChannel;
struct MethodCall;
class MethodResult;

struct QuickAccessCapabilities {
    bool tray = false;
    bool hotKey = false;
    bool loginItem = false;
};

enum class HotKeyResult { ok, inUse, failed, unsupported, invalid };
enum class LoginItemStatus { enabled, disabled, requiresApproval, unsupported };
enum class QuickPlatformEvent {
    trayOpen,
    trayQuickSearch,
    trayLock,
    trayQuit,
    hotKey,
    quickBlur,
    quickClosedByWindow,
    reopen
};

HotKeyResult hotKeyResultFromWire(const std::optional<std::string>& answer, bool answered);
LoginItemStatus loginItemStatusFromWire(const std::optional<std::string>& answer);
std::optional<QuickPlatformEvent> quickPlatformEventFromWire(const std::string& name);
// The wire names of the events, in the order of the enumeration.
const char* quickPlatformEventName(QuickPlatformEvent event);

class MethodChannelQuickAccess {
public:
    static constexpr const char* channelName = "zelvon/quick_access";
    // The modifier bits sent with a hot key: Alt, Ctrl, Shift, Super.
    static constexpr int altBit = 1, controlBit = 2, shiftBit = 4, superBit = 8;

    // The messenger must outlive this object.
    explicit MethodChannelQuickAccess(ChannelMessenger& messenger);
    ~MethodChannelQuickAccess();

    QCoro::Task<QuickAccessCapabilities> capabilities();
    QCoro::Task<bool> showTray(std::vector<TrayMenuEntry> entries);
    // invalid, without a call, for a key that has no X key symbol.
    QCoro::Task<HotKeyResult> registerHotKey(QuickShortcut shortcut);
    QCoro::Task<> unregisterHotKey();
    QCoro::Task<> setCloseToTray(bool enabled);
    QCoro::Task<> enterQuick();
    QCoro::Task<> exitQuick(bool showMain);
    QCoro::Task<> showMainWindow();
    QCoro::Task<> hideMainWindow();
    QCoro::Task<> quit();
    QCoro::Task<LoginItemStatus> loginItemStatus();
    QCoro::Task<LoginItemStatus> setLoginItem(bool enabled);

    // Installs the callback for the host's events (and the channel's handler for them).
    void setOnEvent(std::function<void(QuickPlatformEvent)> onEvent);

    static ChannelValue entryToMap(const TrayMenuEntry& entry);

private:
    // The answer of a call; null when the host is missing, has no handler or reports an error.
    QCoro::Task<ChannelValue> _invoke(std::string method, ChannelValue arguments = {});
    void _onCall(const MethodCall& call, MethodResult result);

    QPointer<ChannelMessenger> _messenger;
    std::unique_ptr<MethodChannel> _channel;
    std::function<void(QuickPlatformEvent)> _onEvent;
};

} // namespace zelvon
