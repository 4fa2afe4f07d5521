// A desktop portal of our own for the tests: it takes the portal's name on the session bus over a connection of
// its own (so it answers while the code under test waits on the same thread), offers the GlobalShortcuts
// interface in the version it is given, answers CreateSession and BindShortcuts through request objects as the
// real portal does, records every call, and reports activations when told.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

namespace zelvon::test {

struct TestPortalShortcut {
    QString id;
    QVariantMap properties;
};

inline QDBusArgument& operator<<(QDBusArgument& argument, const TestPortalShortcut& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, TestPortalShortcut& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace zelvon::test

Q_DECLARE_METATYPE(zelvon::test::TestPortalShortcut)
Q_DECLARE_METATYPE(QList<zelvon::test::TestPortalShortcut>)

namespace zelvon::test {

class TestDesktopPortal final : public QDBusVirtualObject {
public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    static constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

    // version 0: the portal runs but has no GlobalShortcuts interface.
    explicit TestDesktopPortal(uint version)
        : _version(version)
        , _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("zelvon-test-portal"))) {
        qDBusRegisterMetaType<TestPortalShortcut>();
        qDBusRegisterMetaType<QList<TestPortalShortcut>>();
    }
    ~TestDesktopPortal() override {
        _bus.unregisterService(QLatin1String(service));
        _bus.unregisterObject(QLatin1String(path), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(QStringLiteral("zelvon-test-portal"));
    }

    // Whether the portal took its name and path.
    bool start() {
        return _bus.isConnected() && _bus.registerVirtualObject(QLatin1String(path), this, QDBusConnection::SubPath) &&
               _bus.registerService(QLatin1String(service));
    }

    // Answers only the program on this bus connection (its unique name); anyone else is told the portal has no such
    // method, as by a portal without the interface, and is not recorded. The session bus is shared by the test
    // programs that run at the same time, and any of them may bind its hot key through whatever portal it finds.
    void answerOnly(const QString& uniqueName) { _caller = uniqueName; }

    // The response code that BindShortcuts answers with: 0 bound, 1 cancelled by the user, 2 failed.
    void setBindResponse(uint response) { _bindResponse = response; }

    // Reports that the user pressed the shortcut with this id, bound in this session.
    void activate(const QString& session, const QString& id) {
        QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(path), QLatin1String(shortcutsInterface),
                                                         QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1) << QVariantMap();
        _bus.send(signal);
    }

    // "CreateSession", "BindShortcuts <session> <id>=<preferred trigger>", "Close <session>", in order.
    const QStringList& calls() const { return _calls; }
    // The sessions created and not closed.
    const QStringList& openSessions() const { return _open; }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (!_caller.isEmpty() && message.service() != _caller) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     QStringLiteral("No such method")));
            return true;
        }
        const QString member = message.member();
        const QList<QVariant> arguments = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == u"Get") {
            if (_version == 0 || arguments.value(0).toString() != QLatin1String(shortcutsInterface) ||
                arguments.value(1).toString() != u"version") {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                         QStringLiteral("No such property")));
                return true;
            }
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(_version))));
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") && member == u"Close") {
            _calls << QStringLiteral("Close ") + message.path();
            _open.removeAll(message.path());
            connection.send(message.createReply());
            return true;
        }
        if (_version == 0 || message.interface() != QLatin1String(shortcutsInterface))
            return false;
        if (member == u"CreateSession") {
            const QVariantMap options = mapOf(arguments.value(0));
            const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/") + sender(message) +
                                    u'/' + options.value(QStringLiteral("session_handle_token")).toString();
            _calls << QStringLiteral("CreateSession");
            _open << session;
            respond(message, options, 0, {{QStringLiteral("session_handle"), session}});
            return true;
        }
        if (member == u"BindShortcuts") {
            const QString session = arguments.value(0).value<QDBusObjectPath>().path();
            QList<TestPortalShortcut> shortcuts;
            arguments.value(1).value<QDBusArgument>() >> shortcuts;
            QString call = QStringLiteral("BindShortcuts ") + session;
            for (const TestPortalShortcut& shortcut : shortcuts)
                call += u' ' + shortcut.id + u'=' +
                        shortcut.properties.value(QStringLiteral("preferred_trigger")).toString();
            _calls << call;
            QVariantMap results;
            if (_bindResponse == 0)
                results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts));
            respond(message, mapOf(arguments.value(3)), _bindResponse, results);
            return true;
        }
        return false;
    }

private:
    static QVariantMap mapOf(const QVariant& value) {
        return value.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(value.value<QDBusArgument>())
                                                 : value.toMap();
    }

    static QString sender(const QDBusMessage& message) {
        QString name = message.service();
        name.remove(0, name.startsWith(u':') ? 1 : 0);
        return name.replace(u'.', u'_');
    }

    // Answers the call with its request object, then sends the request's Response from that object.
    void respond(const QDBusMessage& message, const QVariantMap& options, uint code, const QVariantMap& results) {
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender(message) + u'/' +
                                options.value(QStringLiteral("handle_token")).toString();
        _bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QTimer::singleShot(0, [bus = _bus, request, code, results]() mutable {
            QDBusMessage response = QDBusMessage::createSignal(
                request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            response << code << results;
            bus.send(response);
        });
    }

    uint _version;
    uint _bindResponse = 0;
    QDBusConnection _bus;
    QString _caller;
    QStringList _calls;
    QStringList _open;
};

} // namespace zelvon::test
