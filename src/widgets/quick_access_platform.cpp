/*
 * Sends each quick-access request over one method channel and turns the host's answer into a typed
 * result. Requests pass through _invoke, which reduces a vanished messenger, a missing handler and
 * a reported error to a null value, so callers decode one kind of failure. In the other direction,
 * setOnEvent installs the channel's handler, _onCall translates the wire name it receives, and the
 * stored callback gets the event. Until setOnEvent has run, this class has no handler for events.
 */
#include "widgets/quick_access_platform.h"

#include <QLoggingCategory>

#include "platform/method_channel.h"

namespace zelvon {

Q_LOGGING_CATEGORY(quickPlatformLog, "zelvon.quick_access")

namespace {

// A name's position is its enumerator's value, and both conversions below rely on it: "trayLock"
// at index 2 is QuickPlatformEvent::trayLock. Adding or moving an event means the same change in
// both lists.
constexpr const char* kEventNames[] = {"trayOpen",  "trayQuickSearch",     "trayLock", "trayQuit", "hotKey",
                                       "quickBlur", "quickClosedByWindow", "reopen"};

std::optional<std::string> textOf(const ChannelValue& value) {
    if (const auto* text = value.getIf<std::string>())
        return *text;
    return std::nullopt;
}

// A null pointer or a value of another type, such as the number 1, counts as false.
bool isTrue(const ChannelValue* value) {
    return value && value->is<bool>() && *value->getIf<bool>();
}

} // namespace

HotKeyResult hotKeyResultFromWire(const std::optional<std::string>& answer, bool answered) {
    // Tested first because silence and an answer that is not text both arrive as an empty
    // optional. Only silence means unsupported; an unreadable or unknown answer falls through to
    // failed.
    if (!answered)
        return HotKeyResult::unsupported;
    if (answer == "ok")
        return HotKeyResult::ok;
    if (answer == "in_use")
        return HotKeyResult::inUse;
    return HotKeyResult::failed;
}

LoginItemStatus loginItemStatusFromWire(const std::optional<std::string>& answer) {
    if (answer == "enabled")
        return LoginItemStatus::enabled;
    if (answer == "disabled")
        return LoginItemStatus::disabled;
    if (answer == "requires_approval")
        return LoginItemStatus::requiresApproval;
    // Unlike the hot key, no distinction is made here: no answer, a non-text answer and an unknown
    // word all end as unsupported.
    return LoginItemStatus::unsupported;
}

std::optional<QuickPlatformEvent> quickPlatformEventFromWire(const std::string& name) {
    for (std::size_t i = 0; i < std::size(kEventNames); ++i)
        if (name == kEventNames[i])
            return static_cast<QuickPlatformEvent>(i);
    return std::nullopt;
}

const char* quickPlatformEventName(QuickPlatformEvent event) {
    return kEventNames[static_cast<std::size_t>(event)];
}

MethodChannelQuickAccess::MethodChannelQuickAccess(ChannelMessenger& messenger)
    : _messenger(&messenger)
    , _channel(std::make_unique<MethodChannel>(messenger, channelName)) {}

// Defined here, where MethodChannel is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
MethodChannelQuickAccess::~MethodChannelQuickAccess() = default;

// Both parameters are taken by value so that the coroutine's frame owns them, whatever becomes of
// the caller's variables.
QCoro::Task<ChannelValue> MethodChannelQuickAccess::_invoke(std::string method, ChannelValue arguments) {
    // The QPointer turns null when the messenger is destroyed, so the channel built on it is not
    // called after that.
    if (!_messenger)
        co_return ChannelValue();
    // The await is inside the try as well, since a failure may surface only when the answer
    // arrives. Exceptions of other types still reach the caller.
    try {
        auto call = _channel->call(std::move(method), std::move(arguments));
        ChannelValue answer = co_await call;
        co_return answer;
    } catch (const MissingChannelHandler&) {
        co_return ChannelValue();
    } catch (const ChannelMethodError& e) {
        qCDebug(quickPlatformLog, "The quick-access host reported %s", e.error().code.c_str());
        co_return ChannelValue();
    }
}

QCoro::Task<QuickAccessCapabilities> MethodChannelQuickAccess::capabilities() {
    auto asking = _invoke("capabilities");
    const ChannelValue answer = co_await asking;
    QuickAccessCapabilities capabilities;
    capabilities.tray = isTrue(answer.find("tray"));
    capabilities.hotKey = isTrue(answer.find("hotKey"));
    capabilities.loginItem = isTrue(answer.find("loginItem"));
    co_return capabilities;
}

ChannelValue MethodChannelQuickAccess::entryToMap(const TrayMenuEntry& entry) {
    ChannelMap map{{"id", entry.id.toStdString()},
                   {"label", entry.label.toStdString()},
                   {"enabled", entry.enabled},
                   {"separatorBefore", entry.separatorBefore}};
    if (entry.shortcut) {
        // The modifiers travel only together with a key: a shortcut without a menu equivalent
        // leaves out all five fields, and the entry is sent without a shortcut.
        if (const std::optional<QString> key = entry.shortcut->menuKeyEquivalent()) {
            map.set("key", key->toStdString());
            map.set("command", entry.shortcut->command());
            map.set("option", entry.shortcut->option());
            map.set("control", entry.shortcut->control());
            map.set("shift", entry.shortcut->shift());
        }
    }
    return ChannelValue(std::move(map));
}

QCoro::Task<bool> MethodChannelQuickAccess::showTray(std::vector<TrayMenuEntry> entries) {
    ChannelList items;
    for (const TrayMenuEntry& entry : entries)
        items.push_back(entryToMap(entry));
    auto showing = _invoke("showTray", ChannelValue(ChannelMap{{"items", ChannelValue(std::move(items))}}));
    const ChannelValue answer = co_await showing;
    co_return answer.is<bool>() && *answer.getIf<bool>();
}

QCoro::Task<HotKeyResult> MethodChannelQuickAccess::registerHotKey(QuickShortcut shortcut) {
    const std::optional<std::uint32_t> keysym = shortcut.xKeysym();
    if (!keysym)
        co_return HotKeyResult::invalid;
    // The flags combine into one number: Ctrl+Shift gives 2 | 4 = 6, and all four give 15.
    const int modifiers = (shortcut.option() ? altBit : 0) | (shortcut.control() ? controlBit : 0) |
                          (shortcut.shift() ? shiftBit : 0) | (shortcut.command() ? superBit : 0);
    // The unsigned 32-bit symbol is widened to 64 bits, so that a value above 2147483647 does not
    // turn negative.
    auto registering =
        _invoke("registerHotKey",
                ChannelValue(ChannelMap{{"xKeysym", std::int64_t(*keysym)}, {"modifiers", std::int32_t(modifiers)}}));
    const ChannelValue answer = co_await registering;
    co_return hotKeyResultFromWire(textOf(answer), !answer.isNull());
}

QCoro::Task<> MethodChannelQuickAccess::unregisterHotKey() {
    auto call = _invoke("unregisterHotKey");
    co_await call;
}

QCoro::Task<> MethodChannelQuickAccess::setCloseToTray(bool enabled) {
    auto call = _invoke("setCloseToTray", ChannelValue(ChannelMap{{"enabled", enabled}}));
    co_await call;
}

QCoro::Task<> MethodChannelQuickAccess::enterQuick() {
    auto call = _invoke("enterQuick", ChannelValue(ChannelMap{{"width", 600.0}, {"height", 420.0}}));
    co_await call;
}

QCoro::Task<> MethodChannelQuickAccess::exitQuick(bool showMain) {
    auto call = _invoke("exitQuick", ChannelValue(ChannelMap{{"showMain", showMain}}));
    co_await call;
}

QCoro::Task<> MethodChannelQuickAccess::showMainWindow() {
    auto call = _invoke("showMainWindow");
    co_await call;
}

QCoro::Task<> MethodChannelQuickAccess::hideMainWindow() {
    auto call = _invoke("hideMainWindow");
    co_await call;
}

QCoro::Task<> MethodChannelQuickAccess::quit() {
    auto call = _invoke("quit");
    co_await call;
}

QCoro::Task<LoginItemStatus> MethodChannelQuickAccess::loginItemStatus() {
    auto call = _invoke("loginItemStatus");
    const ChannelValue answer = co_await call;
    co_return loginItemStatusFromWire(textOf(answer));
}

QCoro::Task<LoginItemStatus> MethodChannelQuickAccess::setLoginItem(bool enabled) {
    auto call = _invoke("setLoginItem", ChannelValue(ChannelMap{{"enabled", enabled}}));
    const ChannelValue answer = co_await call;
    // The result is the state the host reports, not an echo of the request: enabling can come back
    // as requiresApproval.
    co_return loginItemStatusFromWire(textOf(answer));
}

void MethodChannelQuickAccess::setOnEvent(std::function<void(QuickPlatformEvent)> onEvent) {
    // Stored before the handler is installed, so the first event already finds it. A later call
    // replaces the callback, and an empty one makes events be dropped.
    _onEvent = std::move(onEvent);
    _channel->setMethodCallHandler([this](const MethodCall& call, MethodResult result) { _onCall(call, result); });
}

void MethodChannelQuickAccess::_onCall(const MethodCall& call, MethodResult result) {
    if (call.method == "event") {
        if (const auto* name = call.arguments.getIf<std::string>())
            if (const auto event = quickPlatformEventFromWire(*name); event && _onEvent)
                _onEvent(*event);
    }
    // Reached for unknown methods and event names too, so the host gets a success reply after the
    // callback has returned, whether or not anything was done.
    result.success();
}

} // namespace zelvon
