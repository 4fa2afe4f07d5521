// The Servers destination of the navigation shell: one card per SSH server recorded in the vault, a card for the
// open terminal sessions, and the way into the server editor, the terminal and the file browser. Pages opened from
// here (the editor, the terminal) are stacked over the list inside the screen.
#pragma once

#include <vector>

#include <QCoroTask>

#include <QFrame>
#include <QString>
#include <QWidget>

#include "core/records/vault_item.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class EmptyState;
class PageBody;
class PageStack;

// The tinted notes panel of a server card; long notes start collapsed to three lines.
class ServerNotes final : public QFrame {
    Q_OBJECT
public:
    ServerNotes(const Server& server, QWidget* parent = nullptr);
    void setServer(const Server& server);

    // At least 3 line breaks or more than 240 characters.
    static bool isLong(const QString& notes);
    bool expanded() const { return _expanded; }
    void setExpanded(bool expanded);

private:
    void _apply();

    QString _notes;
    QString _name;
    bool _expanded = false;
    QLabel* _text;
    QPushButton* _toggle;
};

// One server: name, address, what signs in, the labels, notes and the Connect and Files buttons.
class ServerCard final : public QFrame {
    Q_OBJECT
public:
    ServerCard(AppState& state, const Server& server, QWidget* parent = nullptr);
    // Shows the server again (same id, values may have changed).
    void setServer(const Server& server);
    const Server& server() const { return _server; }

    void connectTerminal();
    void openFiles();
    void edit();
    QCoro::Task<> remove();

private:
    void _rebuildPills();

    AppState& _state;
    Server _server;
    QLabel* _name;
    QLabel* _address;
    QToolButton* _menu;
    QAction* _editAction;
    QWidget* _pills;
    ServerNotes* _notes;
    QPushButton* _connect;
    QPushButton* _files;
};

// The card of the open terminal sessions, with Resume.
class OpenSessionsCard final : public QFrame {
    Q_OBJECT
public:
    explicit OpenSessionsCard(AppState& state, QWidget* parent = nullptr);
    void refresh();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _resumeSessions();

    AppState& _state;
    QLabel* _title;
    QLabel* _names;
    QPushButton* _resume;
};

class ServersScreen final : public QWidget {
    Q_OBJECT
public:
    explicit ServersScreen(AppState& state, QWidget* parent = nullptr);

    // The servers screen the view lies in, or null.
    static ServersScreen* of(QWidget* view);
    // Shows a page over the list; the screen takes it over.
    void pushPage(QWidget* page);
    // Removes the page (the top one when none is given) and shows the one below; the list always stays.
    void popPage(QWidget* page = nullptr);
    QWidget* currentPage() const;

    void refresh();
    const std::vector<ServerCard*>& cards() const { return _cards; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _placeAddButton();

    AppState& _state;
    PageStack* _pages;
    QWidget* _main;
    QStackedWidget* _body;
    QWidget* _loading;
    EmptyState* _empty;
    PageBody* _list;
    OpenSessionsCard* _sessions;
    QWidget* _cardColumn;
    QVBoxLayout* _cardLayout;
    QPushButton* _add;
    std::vector<ServerCard*> _cards;
};

} // namespace zelvon
