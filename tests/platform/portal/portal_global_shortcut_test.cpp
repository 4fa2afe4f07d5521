// The global shortcut without an X server (the offscreen platform has none): bound through the desktop portal's
// GlobalShortcuts interface, served here by a test portal on the private session bus.
#include <optional>

#include <QDBusConnection>
#include <gtest/gtest.h>

#include "platform/global_hot_key.h"
#include "platform/portal_global_shortcut.h"
#include "support/run_task.h"
#include "support/test_desktop_portal.h"

namespace zelvon {
namespace {

// For these two keys the keysym equals the character code: 0x20 is the space and 0x6b the
// lower-case k.
constexpr std::uint32_t kSpaceKeysym = 0x20;
constexpr std::uint32_t kKKeysym = 0x6b;

bool sessionBusPresent() {
    return QDBusConnection::sessionBus().isConnected();
}

// Registers the key and waits for the outcome.
HotKeyRegistration registerAndWait(GlobalHotKey& hotKey, std::uint32_t keysym, bool super, bool control, bool alt,
                                   bool shift) {
    std::optional<HotKeyRegistration> outcome;
    // The four flags are plain bools, told apart only by position: super, control, alt, shift.
    // PortalGlobalShortcut::trigger takes them in the same order.
    hotKey.registerKey(keysym, super, control, alt, shift, [&outcome](HotKeyRegistration value) { outcome = value; });
    test::processEventsUntil([&] { return outcome.has_value(); });
    // An outcome that does not come in time is reported as inUse, a value no test here expects, so
    // a timeout fails the caller's check.
    return outcome.value_or(HotKeyRegistration::inUse);
}

TEST(PortalGlobalShortcut, TriggersAreWrittenInThePortalsNotation) {
    EXPECT_EQ(PortalGlobalShortcut::trigger(kSpaceKeysym, false, true, true, false), QStringLiteral("CTRL+ALT+space"));
    // The written order is not the argument order: super comes first among the flags, yet LOGO
    // stands last before the key.
    EXPECT_EQ(PortalGlobalShortcut::trigger(kKKeysym, true, true, false, true), QStringLiteral("CTRL+SHIFT+LOGO+k"));
    EXPECT_EQ(PortalGlobalShortcut::trigger(0xffc2, false, false, true, false), QStringLiteral("ALT+F5"));
    // Keysym 0 names no key, so the result is empty even though modifiers are set.
    EXPECT_EQ(PortalGlobalShortcut::trigger(0, false, true, true, false), QString());
}

TEST(PortalGlobalShortcut, WithoutXTheShortcutIsBoundThroughThePortalAndItsActivationsArrive) {
    if (!sessionBusPresent())
        GTEST_SKIP() << "no session bus: run inside scripts/with-secret-service.sh";
    // With an X server the key might be taken without the portal, and the calls checked below
    // would not be made.
    ASSERT_FALSE(GlobalHotKey::available());
    test::TestDesktopPortal portal(1);
    // baseService() is the unique bus name of this process's own connection, which limits the test
    // portal to this program's requests. It is set before start(), so no request comes in earlier.
    portal.answerOnly(QDBusConnection::sessionBus().baseService());
    ASSERT_TRUE(portal.start());
    int presses = 0;
    GlobalHotKey hotKey([&presses] { ++presses; });

    ASSERT_EQ(registerAndWait(hotKey, kSpaceKeysym, false, true, true, false), HotKeyRegistration::ok);
    EXPECT_TRUE(hotKey.registered());
    // One registration makes two calls, in this order: the session is created, then the shortcut
    // is bound in it. The size is asserted first because the entries are then read by index.
    ASSERT_EQ(portal.calls().size(), 2);
    EXPECT_EQ(portal.calls()[0], QStringLiteral("CreateSession"));
    ASSERT_EQ(portal.openSessions().size(), 1);
    const QString session = portal.openSessions().front();
    EXPECT_EQ(portal.calls()[1],
              QStringLiteral("BindShortcuts ") + session + QStringLiteral(" quick-search=CTRL+ALT+space"));

    // Only our id in our session counts.
    portal.activate(session, QStringLiteral("quick-search"));
    test::processEventsUntil([&] { return presses == 1; });
    EXPECT_EQ(presses, 1);
    // The two activations that must not count, a foreign id and a foreign session, go out ahead of
    // the valid one, so they are delivered before the press that ends the wait.
    portal.activate(session, QStringLiteral("other"));
    portal.activate(QStringLiteral("/org/freedesktop/portal/desktop/session/x/other"), QStringLiteral("quick-search"));
    portal.activate(session, QStringLiteral("quick-search"));
    test::processEventsUntil([&] { return presses == 2; });
    EXPECT_EQ(presses, 2);

    // A new combination replaces the session; the old one is closed and no longer reaches the program.
    ASSERT_EQ(registerAndWait(hotKey, kKKeysym, false, true, false, true), HotKeyRegistration::ok);
    // The list grows from 2 to 5: the old session's Close at index 2, then the two calls of the
    // new binding, whose BindShortcuts entry is at index 4.
    ASSERT_EQ(portal.calls().size(), 5);
    EXPECT_EQ(portal.calls()[2], QStringLiteral("Close ") + session);
    ASSERT_EQ(portal.openSessions().size(), 1);
    const QString second = portal.openSessions().front();
    EXPECT_NE(second, session);
    EXPECT_TRUE(portal.calls()[4].endsWith(QStringLiteral(" quick-search=CTRL+SHIFT+k")));
    // Sent to the closed session first, then to the live one; together they may add only one
    // press.
    portal.activate(session, QStringLiteral("quick-search"));
    portal.activate(second, QStringLiteral("quick-search"));
    test::processEventsUntil([&] { return presses == 3; });
    EXPECT_EQ(presses, 3);

    hotKey.unregisterKey();
    EXPECT_FALSE(hotKey.registered());
    // registered() is false at once, but the portal learns of the closing through the bus, so the
    // test has to wait for it.
    test::processEventsUntil([&] { return portal.openSessions().isEmpty(); });
    EXPECT_TRUE(portal.openSessions().isEmpty());
    portal.activate(second, QStringLiteral("quick-search"));
    // The portal's messages arrive in order: once the next binding is answered, the activation before it was seen.
    ASSERT_EQ(registerAndWait(hotKey, kSpaceKeysym, false, true, true, false), HotKeyRegistration::ok);
    EXPECT_EQ(presses, 3);
}

TEST(PortalGlobalShortcut, FailsWhereThePortalCannotBindIt) {
    if (!sessionBusPresent())
        GTEST_SKIP() << "no session bus: run inside scripts/with-secret-service.sh";
    struct Case {
        const char* name;
        std::optional<uint> version; // none: no portal on the bus
        // The portal's answer to BindShortcuts: 0 accepts, and the cases below use 1 for a refusal
        // by the user and 2 for another failure.
        uint bindResponse;
        // The expected call names, in order and joined by commas; empty when no call may reach the
        // portal.
        const char* calls;
    };
    const Case cases[] = {
        {"no portal", std::nullopt, 0, ""},
        {"a portal without GlobalShortcuts", 0u, 0, ""},
        {"the user refuses", 1u, 1, "CreateSession,BindShortcuts,Close"},
        {"the portal fails", 1u, 2, "CreateSession,BindShortcuts,Close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the hot key, so it is destroyed after it and is still on the bus while
        // the hot key cleans up.
        std::optional<test::TestDesktopPortal> portal;
        // Version 0 still starts a portal, but one that does not offer GlobalShortcuts; only an
        // empty version leaves the bus without any.
        if (c.version) {
            portal.emplace(*c.version);
            portal->answerOnly(QDBusConnection::sessionBus().baseService());
            ASSERT_TRUE(portal->start());
            portal->setBindResponse(c.bindResponse);
        }
        GlobalHotKey hotKey([] {});
        EXPECT_EQ(registerAndWait(hotKey, kSpaceKeysym, false, true, true, false), HotKeyRegistration::failed);
        EXPECT_FALSE(hotKey.registered());
        if (portal) {
            // A refused binding has already opened a session, and the program must close it again.
            // That Close may arrive after the failure was reported.
            test::processEventsUntil([&] { return portal->openSessions().isEmpty(); });
            QStringList names;
            for (const QString& call : portal->calls())
                names << call.section(u' ', 0, 0);
            EXPECT_EQ(names.join(u',').toStdString(), c.calls);
            EXPECT_TRUE(portal->openSessions().isEmpty());
        }
    }
}

} // namespace
} // namespace zelvon
