// The file browser of one server: connects a file session, asks about the host key, and lists the remote folder,
// whose sub-folders open on a double click. The session ends with the page.
#pragma once

#include <memory>

#include <QWidget>

#include "core/records/vault_item.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace zelvon {

class AppState;
class SftpSession;

class FilesScreen final : public QWidget {
    Q_OBJECT
public:
    FilesScreen(AppState& state, const Server& server, QWidget* parent = nullptr);
    ~FilesScreen() override;

    SftpSession& session() const { return *_session; }
    void refresh();

private:
    void _closePage();

    AppState& _state;
    std::unique_ptr<SftpSession> _session;
    QLabel* _path;
    QStackedWidget* _body;
    QWidget* _status;
    QLabel* _statusHeading;
    QLabel* _statusText;
    QPushButton* _trust;
    QPushButton* _cancel;
    QPushButton* _retry;
    QPushButton* _up;
    QListWidget* _entries;
};

// Opens the file browser for the server over the servers screen the context lies in (a window elsewhere).
void openFilesScreen(QWidget* context, const Server& server);

} // namespace zelvon
