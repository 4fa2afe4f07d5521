/*
 * Registers one key combination, through X key grabs when the toolkit has an X connection and
 * through the desktop portal otherwise. On X, Filter turns the key symbol into keycodes, grabs
 * them on the root window and picks their events out of Qt's native event stream. The keycodes it
 * remembers are both the sign of a live grab and the list to ungrab. Each new registration first
 * drops what either path held, and both paths share the same callback.
 */
#include "platform/global_hot_key.h"

#include <vector>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "platform/portal_global_shortcut.h"

namespace zelvon {

namespace {

// Null without a GUI application or on a platform other than X11. The connection belongs to Qt and
// must not be closed here.
xcb_connection_t* xConnection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// Num Lock and Caps Lock change the modifier state but not the meaning of a combination: each is grabbed with
// every mix of them.
constexpr std::uint16_t kIgnoredMasks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Lock bits are stripped before comparing: Control+Alt with Num Lock on arrives as 0x1c, and
// masking with 0x4d leaves 0x0c.
constexpr std::uint16_t kMeaningfulMasks = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// The X protocol's Access error, which the server gives when another client already holds the
// grab.
constexpr std::uint8_t kBadAccess = 10;

} // namespace

class GlobalHotKey::Filter final : public QAbstractNativeEventFilter {
public:
    explicit Filter(std::function<void()> onPressed)
        : _onPressed(std::move(onPressed)) {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~Filter() override {
        release();
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    // Returning true keeps the event from Qt; false lets it go on as usual.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (_keycodes.empty() || eventType != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit only marks events sent by another client, so 0x82 still counts as key press
        // 2.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        // Press and release events share one layout, so this cast serves both.
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (!isOurs(key->detail))
            return false;
        if (type == XCB_KEY_RELEASE) {
            // The modifiers may already be up when the key itself is released.
            _down = false;
            return (key->state & kMeaningfulMasks) == _modifiers;
        }
        // The match is exact: with Control+K registered, Control+Shift+K passes through.
        if ((key->state & kMeaningfulMasks) != _modifiers)
            return false;
        // A further press before the release is a repeat: it is swallowed without another call.
        if (!_down) {
            _down = true;
            if (_onPressed)
                _onPressed();
        }
        return true;
    }

    HotKeyRegistration grab(std::uint32_t keysym, std::uint16_t modifiers) {
        release();
        xcb_connection_t* connection = xConnection();
        if (!connection)
            return HotKeyRegistration::failed;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
        if (!symbols)
            return HotKeyRegistration::failed;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        std::vector<xcb_keycode_t> keycodes;
        // A symbol can sit on several keys. The list is null when there is none and otherwise ends
        // with XCB_NO_SYMBOL.
        for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code)
            keycodes.push_back(*code);
        free(codes);
        xcb_key_symbols_free(symbols);
        if (keycodes.empty())
            return HotKeyRegistration::failed;

        std::vector<xcb_void_cookie_t> cookies;
        const xcb_window_t root = rootWindow(connection);
        // One keycode needs four grabs, two need eight. All are sent before the first is checked,
        // so they do not each wait for the server.
        for (xcb_keycode_t code : keycodes)
            for (std::uint16_t ignored : kIgnoredMasks)
                cookies.push_back(xcb_grab_key_checked(connection, 1, root, modifiers | ignored, code,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        HotKeyRegistration outcome = HotKeyRegistration::ok;
        // Every cookie is checked even after a failure, so that each error is collected and freed;
        // the first one decides the outcome.
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                if (outcome == HotKeyRegistration::ok)
                    outcome = error->error_code == kBadAccess ? HotKeyRegistration::inUse : HotKeyRegistration::failed;
                free(error);
            }
        }
        // Stored before the outcome is acted on, because release() ungrabs what is listed here.
        // That way a partly successful attempt leaves no grab behind.
        _keycodes = keycodes;
        _modifiers = modifiers;
        if (outcome != HotKeyRegistration::ok)
            release();
        return outcome;
    }

    void release() {
        xcb_connection_t* connection = xConnection();
        if (connection && !_keycodes.empty()) {
            const xcb_window_t root = rootWindow(connection);
            for (xcb_keycode_t code : _keycodes)
                for (std::uint16_t ignored : kIgnoredMasks)
                    xcb_ungrab_key(connection, code, root, _modifiers | ignored);
            // Ungrab requests have no reply to wait for, so without a flush they could sit in the
            // output buffer.
            xcb_flush(connection);
        }
        _keycodes.clear();
        _down = false;
    }

    bool registered() const { return !_keycodes.empty(); }

private:
    bool isOurs(xcb_keycode_t code) const {
        for (xcb_keycode_t ours : _keycodes)
            if (ours == code)
                return true;
        return false;
    }

    std::function<void()> _onPressed;
    std::vector<xcb_keycode_t> _keycodes;
    std::uint16_t _modifiers = 0;
    bool _down = false;
};

// The filter is declared before the portal, so it copies the callback before the portal's
// initialiser moves it away.
GlobalHotKey::GlobalHotKey(std::function<void()> onPressed)
    : _filter(std::make_unique<Filter>(onPressed))
    , _portal(std::make_unique<PortalGlobalShortcut>(std::move(onPressed))) {}

// Defined here because destroying the two pointers needs the complete types.
GlobalHotKey::~GlobalHotKey() = default;

bool GlobalHotKey::available() {
    return xConnection() != nullptr;
}

void GlobalHotKey::registerKey(std::uint32_t keysym, bool super, bool control, bool alt, bool shift,
                               std::function<void(HotKeyRegistration)> done) {
    _portal->unbind();
    if (!available()) {
        _filter->release();
        _portal->bind(PortalGlobalShortcut::trigger(keysym, super, control, alt, shift), std::move(done));
        return;
    }
    // By the usual X mapping Mod4 is Super and Mod1 is Alt: Super+Shift gives 0x40 | 0x01 = 0x41.
    std::uint16_t modifiers = 0;
    if (super)
        modifiers |= XCB_MOD_MASK_4;
    if (control)
        modifiers |= XCB_MOD_MASK_CONTROL;
    if (alt)
        modifiers |= XCB_MOD_MASK_1;
    if (shift)
        modifiers |= XCB_MOD_MASK_SHIFT;
    // Runs before registerKey returns, so the callback must not be empty and the caller must be
    // ready for it.
    done(_filter->grab(keysym, modifiers));
}

void GlobalHotKey::unregisterKey() {
    _filter->release();
    _portal->unbind();
}

bool GlobalHotKey::registered() const {
    return _filter->registered() || _portal->bound();
}

} // namespace zelvon
