/*
 * Runs the quick-access state machine between the host channel and the application state. start()
 * asks the host what it offers, shows the tray icon and registers the shortcut; after that, host
 * events arrive in _onEvent and stage changes in _onApp. Quick mode is the flag _quickActive plus
 * a generation number: openQuick and closeQuick change the flag first, emit changed() so that the
 * content is swapped, wait one turn and only then have the host change the window. Most operations
 * are coroutines that hold a weak_ptr to _alive and test it after a wait before they touch the
 * controller again.
 */
#include "features/quick_access/quick_access_controller.h"

#include <chrono>

#include <QCoroTimer>

#include "core/app_state/app_state.h"
#include "core/app_state/quick_access_state.h"
#include "core/app_state/unlock_lock.h"
#include "features/vault/vault_screen.h"
#include "platform/clipboard.h"
#include "widgets/accessibility.h"
#include "widgets/clipboard_actions.h"
#include "widgets/page_parts.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {

namespace {

// Set by start() once the host has reported a tray or a global shortcut, and reset by the
// destructor. On a desktop with neither it stays null, even though started() is true there.
QuickAccessController* currentController = nullptr;

// Runs a task that nobody waits for; its failure is dropped (the controller's operations report by state).
QCoro::Task<> runDetached(QCoro::Task<> task) {
    // The task is a by-value parameter, so it lives in this coroutine's frame for as long as the
    // wait lasts and callers can pass a temporary.
    try {
        co_await task;
    } catch (...) {
    }
}

} // namespace

QuickAccessController::QuickAccessController(AppState& state, ChannelMessenger& messenger, QObject* parent)
    : QObject(parent)
    , _state(state)
    , _platform(messenger) {}

// Suspended operations hold a weak_ptr to _alive. Once this object's shared_ptr is destroyed their
// lock() fails, and they return instead of using the members.
QuickAccessController::~QuickAccessController() {
    *_alive = false;
    // A different controller that has taken the pointer in the meantime keeps it.
    if (currentController == this)
        currentController = nullptr;
}

QuickAccessController* QuickAccessController::current() {
    return currentController;
}

// The order matters: capabilities decide what is tried, the tray result decides whether closing to
// the tray may be switched on, and the shortcut result decides what the tray menu shows.
QCoro::Task<> QuickAccessController::start() {
    if (_started)
        co_return;
    // Set before the first wait, so a second call that comes while the host is still answering
    // also returns at once.
    _started = true;
    std::weak_ptr<bool> alive = _alive;
    auto asking = _platform.capabilities();
    _capabilities = co_await asking;
    if (!alive.lock() || (!_capabilities.tray && !_capabilities.hotKey))
        co_return;
    currentController = this;
    _platform.setOnEvent([this](QuickPlatformEvent event) { _onEvent(event); });
    const QuickAccessPrefs prefs = _state.part<QuickAccessState>().loadQuickAccessPrefs();
    // Closing to the tray is on until the user has saved a choice.
    _closeToTray = prefs.closeToTray.value_or(true);
    // Only a missing value gives the default shortcut. A stored text, including the "off" that
    // setShortcut writes, goes through decode instead.
    _shortcut = prefs.shortcut ? QuickShortcut::decode(prefs.shortcut) : QuickShortcut::defaultShortcut();
    // Taken before the connection below, so _onApp reacts to later stage changes and not to the
    // stage that start() already used.
    _lastStage = _state.stage;
    connect(&_state, &AppState::changed, this, &QuickAccessController::_onApp);
    connect(&_state, &AppState::locked, this, &QuickAccessController::_hideAfterLock);
    if (_capabilities.tray) {
        auto showing = _platform.showTray(_menu());
        _trayShown = co_await showing;
        if (!alive.lock())
            co_return;
    }
    // The host is told to hide on close only if the icon really exists; otherwise a closed window
    // would have no icon to bring it back. With the preference on and the icon failed, the host
    // gets false.
    auto telling = _platform.setCloseToTray(_closeToTray && _trayShown);
    co_await telling;
    if (_capabilities.hotKey && _shortcut) {
        auto registering = _platform.registerHotKey(*_shortcut);
        _hotKey = co_await registering;
        if (!alive.lock())
            co_return;
        // The menu shows the shortcut once it works.
        auto step1 = _refreshTray();
        co_await step1;
    }
    if (_capabilities.loginItem) {
        auto reading = _platform.loginItemStatus();
        _loginItem = co_await reading;
    }
    // The results gathered since the preferences were read are published here in one signal, which
    // the settings section and the quick-access layer listen to.
    if (alive.lock())
        Q_EMIT changed();
}

// A shortcut that is chosen but not registered, for example one in use by another app, is left out
// of the menu, so the menu does not offer keys that do nothing.
std::vector<TrayMenuEntry> QuickAccessController::_menu() const {
    return buildTrayMenu(_hotKey == HotKeyResult::ok ? _shortcut : std::nullopt, _state.stage);
}

// Sends the whole menu again, since it depends on both the shortcut result and the stage. Without
// an icon there is nothing to update.
QCoro::Task<> QuickAccessController::_refreshTray() {
    if (!_trayShown)
        co_return;
    auto showing = _platform.showTray(_menu());
    co_await showing;
}

QCoro::Task<> QuickAccessController::_frame() {
    // The layer rebuilds on changed() in the same turn; one more turn lets the new content be drawn.
    // (Awaiting QTimer::timeout through a signal awaiter binds its private-signal argument to null.)
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

void QuickAccessController::_onEvent(QuickPlatformEvent event) {
    switch (event) {
    case QuickPlatformEvent::trayOpen:
    case QuickPlatformEvent::reopen:
        runDetached(showMainWindow());
        break;
    case QuickPlatformEvent::trayQuickSearch:
    case QuickPlatformEvent::hotKey:
        // The same event opens and closes: pressing the shortcut while quick search is up closes
        // it without raising the main window.
        runDetached(_quickActive ? closeQuick() : openQuick());
        break;
    case QuickPlatformEvent::trayLock:
        _state.part<UnlockLock>().lockNow();
        break;
    case QuickPlatformEvent::trayQuit:
        runDetached(_platform.quit());
        break;
    case QuickPlatformEvent::quickBlur:
        // Losing the focus closes quick search only when the vault is unlocked. At the locked
        // stage the window stays, so an unlock in progress is not cut off by a change of focus.
        if (_quickActive && _state.stage == AppStage::ready)
            runDetached(closeQuick(false));
        break;
    case QuickPlatformEvent::quickClosedByWindow:
        // The host has already closed the window, so only the state is ended and exitQuick is not
        // called.
        if (_quickActive)
            _endQuick();
        break;
    }
}

// Ends the mode on this side only. The higher generation marks a panel built for the ended session
// as stale, and changed() makes the layer take it down in the same turn.
void QuickAccessController::_endQuick() {
    _quickActive = false;
    ++_quickGeneration;
    Q_EMIT changed();
}

QCoro::Task<> QuickAccessController::openQuick() {
    // Quick search has something to show only when the vault is ready to search or locked and can
    // be unlocked; at another stage the request becomes one for the main window.
    if (_state.stage != AppStage::ready && _state.stage != AppStage::locked) {
        auto step2 = showMainWindow();
        co_await step2;
        co_return;
    }
    std::weak_ptr<bool> alive = _alive;
    // When quick mode is already on, the content is in place and the host is simply asked to enter
    // again.
    if (!_quickActive) {
        _quickActive = true;
        Q_EMIT changed();
        auto step3 = _frame();
        co_await step3;
        // Quick mode may have ended during that turn, by a second press of the shortcut for
        // instance; entering now would show a quick window with the normal page in it.
        if (!alive.lock() || !_quickActive)
            co_return;
    }
    auto entering = _platform.enterQuick();
    co_await entering;
    if (alive.lock() && _state.stage == AppStage::ready)
        _state.noteActivity();
}

// Leaves in the reverse of openQuick: state, one turn for the normal page to be drawn, then the
// window. If quick mode is off, the call does nothing unless showMain is set.
QCoro::Task<> QuickAccessController::closeQuick(bool showMain) {
    std::weak_ptr<bool> alive = _alive;
    if (_quickActive) {
        _endQuick();
        auto step4 = _frame();
        co_await step4;
        if (!alive.lock())
            co_return;
        auto leaving = _platform.exitQuick(showMain);
        co_await leaving;
    } else if (showMain) {
        auto showing = _platform.showMainWindow();
        co_await showing;
    }
}

// Quick mode has to be ended through closeQuick; showing the main window directly would leave
// _quickActive set and the search panel in it.
QCoro::Task<> QuickAccessController::showMainWindow() {
    if (_quickActive) {
        auto step5 = closeQuick(true);
        co_await step5;
    } else {
        auto showing = _platform.showMainWindow();
        co_await showing;
    }
}

// The state's changed signal also fires when the stage is the same, so the last stage is
// remembered and equal ones are skipped.
void QuickAccessController::_onApp() {
    if (_lastStage == _state.stage)
        return;
    _lastStage = _state.stage;
    runDetached(_refreshTray());
    if (!_quickActive)
        return;
    // Locking or unlocking keeps the quick window open. The new generation makes the layer build a
    // fresh panel after an unlock, so an earlier query and its results do not come back.
    if (_state.stage == AppStage::ready || _state.stage == AppStage::locked) {
        ++_quickGeneration;
        Q_EMIT changed();
    } else {
        runDetached(closeQuick(true));
    }
}

// Without the icon the window stays up after a lock, because the user would have no icon to reopen
// it from. Quick mode is ended first, so the hidden window is not left marked as quick search.
void QuickAccessController::_hideAfterLock() {
    if (!_closeToTray || !_trayShown)
        return;
    if (_quickActive)
        _endQuick();
    runDetached(_platform.hideMainWindow());
}

// The item is taken by value because the waits below can outlast the list it came from. Where
// quickEnterAction says so, the item is opened instead of copied.
QCoro::Task<QuickOutcome> QuickAccessController::enter(VaultItem item) {
    QuickAccessState& quick = _state.part<QuickAccessState>();
    if (quick.quickEnterAction(item) == QuickEnterAction::openItem) {
        auto opening = openItem(item.id);
        const QuickOutcome outcome = co_await opening;
        co_return outcome;
    }
    std::weak_ptr<bool> alive = _alive;
    auto revealing = quick.quickRevealPassword(item.id);
    std::optional<SecretText> password = co_await revealing;
    if (!alive.lock() || !password)
        co_return QuickOutcome::unavailable;
    if (password->empty())
        co_return QuickOutcome::empty;
    // Both local copies are cleared before the wait, so this frame does not hold the password in
    // them while the clipboard call is pending.
    QString text = password->toQString();
    password->clear();
    auto copying = SecureClipboard::global().copySecret(text);
    wipeText(text);
    const SecretCopy copied = co_await copying;
    if (!alive.lock())
        co_return QuickOutcome::unavailable;
    // The panel catches this and shows it as its message, with quick search still open.
    if (copied == SecretCopy::failed)
        throw std::runtime_error("The clipboard did not take the password.");
    // Said while the quick-search window still shows, as the main window says it.
    announce(_mainView, secretCopyMessage(QStringLiteral("Password"), copied));
    auto step6 = closeQuick(false);
    co_await step6;
    co_return QuickOutcome::copied;
}

QCoro::Task<QuickOutcome> QuickAccessController::copyUsername(VaultItem item) {
    // The item may come from results found before a lock, so the stage is checked at the moment of
    // copying.
    if (_state.stage != AppStage::ready)
        co_return QuickOutcome::unavailable;
    if (item.username.isEmpty())
        co_return QuickOutcome::empty;
    if (!Clipboard::defaultClipboard().writeText(item.username))
        throw std::runtime_error("The clipboard did not take the username.");
    announce(_mainView, QStringLiteral("Username copied"));
    auto step7 = closeQuick(false);
    co_await step7;
    co_return QuickOutcome::copied;
}

// Quick mode ends first and another turn passes, because the page stacks of the main view become
// visible again only once the layer has put the normal page back; the loop below skips hidden
// ones.
QCoro::Task<QuickOutcome> QuickAccessController::openItem(QString itemId) {
    std::weak_ptr<bool> alive = _alive;
    auto step8 = closeQuick(true);
    co_await step8;
    if (!alive.lock())
        co_return QuickOutcome::unavailable;
    auto step9 = _frame();
    co_await step9;
    if (!alive.lock() || _state.stage != AppStage::ready || !_mainView)
        co_return QuickOutcome::unavailable;
    // The vault can change during the waits, so the id is looked up again in the current items
    // before a page is made for it.
    bool held = false;
    for (const VaultItem& item : _state.items)
        held = held || item.id == itemId;
    if (!held)
        co_return QuickOutcome::unavailable;
    for (PageStack* stack : _mainView->findChildren<PageStack*>()) {
        if (!stack->isVisible())
            continue;
        // The page's callback can run after the stack is gone, so it holds a guarded pointer. The
        // first visible stack found gets the page.
        QPointer<PageStack> target = stack;
        QWidget* detail = makeItemDetail(
            itemId,
            [target] {
                if (target)
                    target->popPage();
            },
            stack);
        stack->pushPage(detail);
        co_return QuickOutcome::opened;
    }
    co_return QuickOutcome::unavailable;
}

// Changes the registration first and saves a new shortcut only when the host took it. The result
// returned is that of the requested shortcut, even when the old one was put back.
QCoro::Task<HotKeyResult> QuickAccessController::setShortcut(std::optional<QuickShortcut> shortcut) {
    std::weak_ptr<bool> alive = _alive;
    QuickAccessState& quick = _state.part<QuickAccessState>();
    if (!shortcut) {
        auto off = _platform.unregisterHotKey();
        co_await off;
        if (!alive.lock())
            co_return HotKeyResult::ok;
        _shortcut.reset();
        _hotKey.reset();
        // Stored as a value of its own, since a missing preference would bring the default
        // shortcut back at the next start.
        quick.saveQuickShortcut(QStringLiteral("off"));
        auto step10 = _refreshTray();
        co_await step10;
        Q_EMIT changed();
        co_return HotKeyResult::ok;
    }
    // Refused before the host is asked for anything, so the current registration and the saved
    // value stay as they were.
    if (shortcut->reservedReason())
        co_return HotKeyResult::invalid;
    auto off = _platform.unregisterHotKey();
    co_await off;
    auto registering = _platform.registerHotKey(*shortcut);
    const HotKeyResult result = co_await registering;
    if (!alive.lock())
        co_return result;
    if (result == HotKeyResult::ok) {
        _shortcut = shortcut;
        _hotKey = result;
        quick.saveQuickShortcut(shortcut->encode());
    } else if (_shortcut) {
        // The old shortcut was given up above, so it is registered again. If the new one is in use
        // and the old one works, the caller gets inUse while _hotKey holds ok.
        auto again = _platform.registerHotKey(*_shortcut);
        _hotKey = co_await again;
        if (!alive.lock())
            co_return result;
    } else {
        _hotKey.reset();
    }
    auto step11 = _refreshTray();
    co_await step11;
    Q_EMIT changed();
    co_return result;
}

// Leaves _shortcut and _hotKey untouched, so resumeHotKey knows what to register again.
QCoro::Task<> QuickAccessController::pauseHotKey() {
    if (!_capabilities.hotKey)
        co_return;
    auto off = _platform.unregisterHotKey();
    co_await off;
}

QCoro::Task<> QuickAccessController::resumeHotKey() {
    if (!_capabilities.hotKey || !_shortcut)
        co_return;
    std::weak_ptr<bool> alive = _alive;
    auto registering = _platform.registerHotKey(*_shortcut);
    const HotKeyResult result = co_await registering;
    if (!alive.lock())
        co_return;
    // Another app may have taken the keys during the pause, so the new result replaces the earlier
    // one.
    _hotKey = result;
    Q_EMIT changed();
}

// The wish is saved as given, while the host gets it combined with the icon's presence: enabled
// without an icon is stored as true and sent as false.
QCoro::Task<> QuickAccessController::setCloseToTray(bool enabled) {
    _closeToTray = enabled;
    _state.part<QuickAccessState>().saveCloseToTray(enabled);
    std::weak_ptr<bool> alive = _alive;
    auto telling = _platform.setCloseToTray(_closeToTray && _trayShown);
    co_await telling;
    if (alive.lock())
        Q_EMIT changed();
}

QCoro::Task<> QuickAccessController::setLaunchAtLogin(bool enabled) {
    std::weak_ptr<bool> alive = _alive;
    auto setting = _platform.setLoginItem(enabled);
    const LoginItemStatus status = co_await setting;
    if (!alive.lock())
        co_return;
    // The status reported by the host is kept, not the requested value; the answer to switching on
    // can be requiresApproval.
    _loginItem = status;
    Q_EMIT changed();
}

} // namespace zelvon
