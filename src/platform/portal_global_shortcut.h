// A global shortcut through the desktop portal (org.freedesktop.portal.GlobalShortcuts on the session bus), for
// desktops where no X server takes key grabs, such as Wayland. One combination is bound in a portal session of
// its own; binding another closes that session first, and so does unbinding.
#pragma once

#include <cstdint>
#include <functional>

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "platform/global_hot_key.h"

namespace zelvon {

// Waits for the Response signal of one portal request object and hands it on once.
class PortalRequestWatch final : public QObject {
    Q_OBJECT
public:
    explicit PortalRequestWatch(std::function<void(uint, const QVariantMap&)> answered, QObject* parent)
        : QObject(parent)
        , _answered(std::move(answered)) {}

public Q_SLOTS:
    void Response(uint response, const QVariantMap& results);

private:
    std::function<void(uint, const QVariantMap&)> _answered;
};

class PortalGlobalShortcut final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    static constexpr const char* interface = "org.freedesktop.portal.GlobalShortcuts";
    // The id under which the quick-search combination is bound.
    static constexpr const char* shortcutId = "quick-search";

    // The callback runs on the UI thread once for every activation that the portal reports.
    explicit PortalGlobalShortcut(std::function<void()> onActivated, QObject* parent = nullptr);
    ~PortalGlobalShortcut() override;

    // The combination in the shortcut notation of the desktop portals, e.g. "CTRL+ALT+space"; empty for a key
    // symbol that has no name.
    static QString trigger(std::uint32_t keysym, bool super, bool control, bool alt, bool shift);

    // Binds the combination; `done` runs once with ok when the portal bound it, failed when the session bus, the
    // portal or its GlobalShortcuts interface is missing or the portal refused. A later bind or unbind answers
    // an earlier one that is still running with failed.
    void bind(const QString& trigger, std::function<void(HotKeyRegistration)> done);
    void unbind();
    bool bound() const { return !_session.isEmpty() && _bound; }

private Q_SLOTS:
    // Activated(o session_handle, s shortcut_id, t timestamp, a{sv} options).
    void _activated(const QDBusMessage& message);

private:
    void _createSession(std::uint64_t generation);
    void _bindShortcut(std::uint64_t generation);
    void _finish(std::uint64_t generation, HotKeyRegistration outcome);
    void _closeSession(const QString& session);
    void _request(std::uint64_t generation, const QString& method, const QList<QVariant>& arguments,
                  const QString& token, std::function<void(uint, const QVariantMap&)> answered);

    std::function<void()> _onActivated;
    std::function<void(HotKeyRegistration)> _done;
    QString _trigger;
    QString _session;
    bool _bound = false;
    bool _listening = false;
    std::uint64_t _generation = 0;
    std::uint64_t _tokens = 0;
};

} // namespace zelvon
