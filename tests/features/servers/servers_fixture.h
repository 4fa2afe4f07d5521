// An opened account on the demo server with a manual clock (also the default clock, so the demo shell and the
// terminal's paint timer follow it), the servers screen shown in a scope of the state, and small finders.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/app_state/items_fixture.h"
#include "core/app_state/server_connections.h"
#include "features/servers/servers_screen.h"
#include "features/terminal/server_terminals.h"
#include "features/terminal/terminal_session.h"
#include "widgets/scoped_view_fixture.h"

namespace zelvon::test {

class ServersViewTest : public ScopedViewTest<ItemsFixture> {
protected:
    void TearDown() override {
        scope.reset();
        for (auto& state : states)
            for (auto& session : state->part<ServerConnections>().sessions())
                session->dispose();
        ScopedViewTest::TearDown();
    }

    // The servers screen in a shown scope of the state.
    ServersScreen* showServers(AppState& state, QSize size = {1100, 800}) {
        scope = std::make_unique<AppScope>(state);
        scope->resize(size);
        auto* layout = new QVBoxLayout(scope.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* screen = new ServersScreen(state, scope.get());
        layout->addWidget(screen);
        scope->show();
        settleTurns(2);
        return screen;
    }

    template <typename T = QWidget> T* find(const QString& name) const {
        T* found = scope->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << "no " << name.toStdString();
        return found;
    }

    // A saved SSH key or login and a server entry in it.
    VaultItem saveKeyItem(AppState& state, VaultItemType type, const QString& name) {
        VaultItem item = login(name, QStringLiteral("pw"));
        item.type = type;
        return runTask(saving(state).saveItem(item));
    }
    Server saveServer(AppState& state, const QString& keyItemId, const QString& name, std::int64_t port = 22,
                      const QString& notes = QString()) {
        Server server;
        server.name = name;
        server.host = name + QStringLiteral(".example");
        server.port = port;
        server.username = QStringLiteral("deploy");
        server.keyItemId = keyItemId;
        server.notes = notes;
        return runTask(state.part<ServerConnections>().saveServer(server));
    }
};

} // namespace zelvon::test
