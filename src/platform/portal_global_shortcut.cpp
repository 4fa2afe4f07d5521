/*
 * Binds one shortcut by a chain of asynchronous bus calls: read the interface version, create a
 * session, bind the shortcut in it, then report through `_finish`. Each portal request is answered
 * twice, first by the method reply and later by a Response signal, which a `PortalRequestWatch`
 * passes to the next step. `_generation` ties the steps together: bind and unbind raise it, and a
 * step that carries an older number stops or just closes the session it made. Activations arrive
 * separately and count only for the current, bound session.
 */
#include "platform/portal_global_shortcut.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QStringList>
#include <xkbcommon/xkbcommon.h>

namespace zelvon {

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// One entry of BindShortcuts' list: the shortcut's id and its properties, a (sa{sv}) on the bus.
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};

// Writes the fields in the order of the (sa{sv}) structure; the reading operator below must keep
// the same order, or the lists in requests and answers no longer match their signature.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace
} // namespace zelvon

// The macro specialises a Qt template and has to stand at global scope, which is why the
// namespaces are closed here and opened again below.
Q_DECLARE_METATYPE(zelvon::PortalShortcutEntry)
Q_DECLARE_METATYPE(QList<zelvon::PortalShortcutEntry>)

namespace zelvon {

namespace {

// Qt can put these types on the bus only after registration, so the constructor calls this before
// any request is built. The static initialiser makes it run once, however many objects are
// created.
void registerPortalTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
        return true;
    }();
    (void)registered;
}

// The object path at which the portal announces the answer to a request made with this token.
QString requestPath(const QDBusConnection& bus, const QString& token) {
    // The unique bus name becomes a path element: ":1.42" loses its colon and turns into "1_42",
    // so token "zelvon_3" gives "/org/freedesktop/portal/desktop/request/1_42/zelvon_3".
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(u':') ? 1 : 0);
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' + token;
}

// A session handle can arrive as an object path or as a plain string. Both are reduced to text
// here, so that the handle from CreateSession compares equal to the one in an Activated signal.
QString pathText(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// Whether the answer's list of bound shortcuts holds ours.
bool holdsShortcut(const QVariant& shortcuts) {
    // A missing "shortcuts" entry is an invalid variant and ends here, so it counts as not bound.
    if (!shortcuts.canConvert<QDBusArgument>())
        return false;
    QList<PortalShortcutEntry> entries;
    shortcuts.value<QDBusArgument>() >> entries;
    for (const PortalShortcutEntry& entry : entries)
        if (entry.id == QLatin1String(PortalGlobalShortcut::shortcutId))
            return true;
    return false;
}

} // namespace

void PortalRequestWatch::Response(uint response, const QVariantMap& results) {
    if (!_answered)
        return;
    // The callback is moved out before it runs, so a second Response finds none and is ignored.
    // That can matter because the watch may be connected to two paths and lives until the event
    // loop carries out deleteLater.
    auto answered = std::move(_answered);
    _answered = nullptr;
    answered(response, results);
    deleteLater();
}

PortalGlobalShortcut::PortalGlobalShortcut(std::function<void()> onActivated, QObject* parent)
    : QObject(parent)
    , _onActivated(std::move(onActivated)) {
    registerPortalTypes();
}

PortalGlobalShortcut::~PortalGlobalShortcut() {
    unbind();
}

// The modifiers come in a fixed order, whatever the keyboard order: the keysym of "a" with super,
// control and shift gives "CTRL+SHIFT+LOGO+a".
QString PortalGlobalShortcut::trigger(std::uint32_t keysym, bool super, bool control, bool alt, bool shift) {
    char name[64] = {};
    if (keysym == XKB_KEY_NoSymbol || xkb_keysym_get_name(keysym, name, sizeof name) <= 0 || name[0] == '\0')
        return {};
    QStringList parts;
    if (control)
        parts << QStringLiteral("CTRL");
    if (alt)
        parts << QStringLiteral("ALT");
    if (shift)
        parts << QStringLiteral("SHIFT");
    if (super)
        parts << QStringLiteral("LOGO");
    parts << QString::fromLatin1(name);
    return parts.join(u'+');
}

void PortalGlobalShortcut::bind(const QString& trigger, std::function<void(HotKeyRegistration)> done) {
    // Ends the earlier binding first, which may run its `done` with failed, before the new
    // callback is stored. Both unbind and the next line raise the generation: a first bind runs as
    // number 2, the second as 4.
    unbind();
    const std::uint64_t generation = ++_generation;
    _done = std::move(done);
    _trigger = trigger;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // In this case `done` runs before bind returns; callers must be ready for that.
    if (trigger.isEmpty() || !bus.isConnected()) {
        _finish(generation, HotKeyRegistration::failed);
        return;
    }
    // A portal without the interface, or an older one, answers the property with an error.
    QDBusMessage get =
        QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(path),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QLatin1String(interface) << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* call) {
        // Freed before the generation check, so that replies to outdated calls are cleaned up too.
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (generation != _generation)
            return;
        // A value that is not a number converts to 0 and is refused like a missing interface.
        if (reply.isError() || reply.value().variant().toUInt() < 1) {
            _finish(generation, HotKeyRegistration::failed);
            return;
        }
        _createSession(generation);
    });
}

// Sends one portal method and arranges for `answered` to run on its Response signal. The token
// must be the handle_token inside `arguments`, since the path listened on is derived from it. If
// the call itself fails, `answered` never runs and `_finish` reports the failure instead.
void PortalGlobalShortcut::_request(std::uint64_t generation, const QString& method, const QList<QVariant>& arguments,
                                    const QString& token, std::function<void(uint, const QVariantMap&)> answered) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The answer comes as a signal on the request's object: listen before asking, so that it cannot be missed.
    auto* watch = new PortalRequestWatch(std::move(answered), this);
    const QString expected = requestPath(bus, token);
    bus.connect(QLatin1String(service), expected, QLatin1String(kRequestInterface), QStringLiteral("Response"), watch,
                SLOT(Response(uint, QVariantMap)));
    QDBusMessage message =
        QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(path), QLatin1String(interface), method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    // The Response may be handled before this reply and delete the watch, so the lambda holds it
    // by QPointer and tests it before use.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation, pending = QPointer<PortalRequestWatch>(watch), expected](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *call;
                if (reply.isError()) {
                    if (pending)
                        pending->deleteLater();
                    _finish(generation, HotKeyRegistration::failed);
                    return;
                }
                // A request that is no longer wanted still gets its answer: a session it made is then closed.
                // An older portal may name another request object than the one derived from the token.
                const QString actual = reply.value().path();
                if (pending && actual != expected)
                    QDBusConnection::sessionBus().connect(QLatin1String(service), actual,
                                                          QLatin1String(kRequestInterface), QStringLiteral("Response"),
                                                          pending.data(), SLOT(Response(uint, QVariantMap)));
            });
}

void PortalGlobalShortcut::_createSession(std::uint64_t generation) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The subscription belongs to this object, not to one session, so later binds reuse it. If
    // connecting fails, the flag stays false and the next session tries again.
    if (!_listening)
        _listening = bus.connect(QLatin1String(service), QLatin1String(path), QLatin1String(interface),
                                 QStringLiteral("Activated"), this, SLOT(_activated(QDBusMessage)));
    // The counter is never reset, so each request of this object has its own path: a first bind
    // uses "zelvon_1" here and "zelvon_2" for BindShortcuts.
    const QString token = QStringLiteral("zelvon_%1").arg(++_tokens);
    const QVariantMap options{{QStringLiteral("handle_token"), token}, {QStringLiteral("session_handle_token"), token}};
    _request(generation, QStringLiteral("CreateSession"), {options}, token,
             [this, generation](uint response, const QVariantMap& results) {
                 const QString session = pathText(results.value(QStringLiteral("session_handle")));
                 if (generation != _generation) {
                     // Unbound or replaced meanwhile: the session is not wanted.
                     if (response == 0 && !session.isEmpty())
                         _closeSession(session);
                     return;
                 }
                 if (response != 0 || session.isEmpty()) {
                     _finish(generation, HotKeyRegistration::failed);
                     return;
                 }
                 // Stored before binding, because `_bindShortcut` names the session in its request
                 // and from here on unbind or a failed `_finish` has to close it.
                 _session = session;
                 _bindShortcut(generation);
             });
}

void PortalGlobalShortcut::_bindShortcut(std::uint64_t generation) {
    const QString token = QStringLiteral("zelvon_%1").arg(++_tokens);
    // The trigger is only a preference; the portal may settle on another combination, and the
    // outcome below does not compare it.
    const QList<PortalShortcutEntry> shortcuts{{QLatin1String(shortcutId),
                                                {{QStringLiteral("description"), QStringLiteral("Open quick search")},
                                                 {QStringLiteral("preferred_trigger"), _trigger}}}};
    const QVariantMap options{{QStringLiteral("handle_token"), token}};
    _request(generation, QStringLiteral("BindShortcuts"),
             {QVariant::fromValue(QDBusObjectPath(_session)), QVariant::fromValue(shortcuts), QString(), options},
             token, [this, generation](uint response, const QVariantMap& results) {
                 if (generation != _generation)
                     return;
                 // Response 0 means the request succeeded, but it counts as bound only if the
                 // returned list also names our id.
                 const bool ok = response == 0 && holdsShortcut(results.value(QStringLiteral("shortcuts")));
                 _bound = ok;
                 _finish(generation, ok ? HotKeyRegistration::ok : HotKeyRegistration::failed);
             });
}

// Ends the current attempt at most once; outdated attempts and those already answered do nothing.
// On failure the session is closed and cleared before `done` runs, so the callback sees bound()
// false. `done` is moved out first, so it may start a new bind that stores its own callback.
void PortalGlobalShortcut::_finish(std::uint64_t generation, HotKeyRegistration outcome) {
    if (generation != _generation || !_done)
        return;
    if (outcome != HotKeyRegistration::ok && !_session.isEmpty()) {
        _closeSession(_session);
        _session.clear();
    }
    auto done = std::move(_done);
    _done = nullptr;
    done(outcome);
}

// The reply is not awaited. `_session` is left alone, because the handle may belong to an outdated
// attempt; callers clear it themselves where needed.
void PortalGlobalShortcut::_closeSession(const QString& session) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.asyncCall(QDBusMessage::createMethodCall(QLatin1String(service), session, QLatin1String(kSessionInterface),
                                                 QStringLiteral("Close")));
}

void PortalGlobalShortcut::unbind() {
    // Raised even when nothing is bound: replies still on their way become outdated, and a session
    // created by one of them is closed when it arrives.
    ++_generation;
    _bound = false;
    if (!_session.isEmpty()) {
        _closeSession(_session);
        _session.clear();
    }
    if (_done) {
        auto done = std::move(_done);
        _done = nullptr;
        done(HotKeyRegistration::failed);
    }
}

void PortalGlobalShortcut::_activated(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    const QString session = pathText(arguments.at(0));
    // After unbind `_bound` is false, so an activation that was still queued does not reach the
    // callback.
    if (_bound && session == _session && arguments.at(1).toString() == QLatin1String(shortcutId) && _onActivated)
        _onActivated();
}

} // namespace zelvon
