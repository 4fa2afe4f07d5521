// The file browser of one server: the connection's progress and host-key question, then the remote folder with its
// toolbar, the line about compressed transfers, the listing with selection and per-entry actions, a drop area for
// local files and folders, and the transfer panel. The session ends with the page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QStringList>
#include <QWidget>

#include "core/records/vault_item.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class SftpSession;
struct RemoteEntry;
struct Transfer;

// What a native dialog of the browser is asked: several files to open, or one folder with a confirm button.
struct LocalPick {
    bool folder = false;
    QString confirmLabel;
};
// Answers the chosen local paths (none when cancelled); tests install one in place of the dialogs.
using LocalPicker = std::function<QStringList(const LocalPick& pick)>;
// Installs the picker that answers in place of the dialogs (none restores the dialogs).
void setLocalPicker(LocalPicker picker);

class FilesDropArea;
class FilesEntryRow;
class FilesTransferRow;
enum class FilesEntryAction;

class FilesScreen final : public QWidget {
    Q_OBJECT
public:
    // Opens a session to the server through the state's terminal host, connecting at once.
    FilesScreen(AppState& state, const Server& server, QWidget* parent = nullptr);
    // Shows the given session (made and connected by the caller).
    FilesScreen(std::unique_ptr<SftpSession> session, QWidget* parent = nullptr);
    ~FilesScreen() override;

    SftpSession& session() const { return *_session; }
    // The ticked entries of the current listing, in listing order.
    std::vector<RemoteEntry> selection() const;
    void setSelected(const QString& path, bool selected);
    // Whether local files are being dragged over the listing.
    bool dragging() const { return _dragging; }
    void refresh();

    // The actions of the page, as its buttons run them.
    QCoro::Task<> uploadFiles();
    QCoro::Task<> uploadFolder();
    QCoro::Task<> newFolder();
    QCoro::Task<> renameEntry(RemoteEntry entry);
    QCoro::Task<> deleteEntries(std::vector<RemoteEntry> entries);
    QCoro::Task<> downloadEntries(std::vector<RemoteEntry> entries);
    // Local files and folders dropped on the listing: uploaded as one transfer while connected.
    void dropped(const QStringList& localPaths);

private:
    void _build();
    void _changed();
    void _refreshStatus();
    void _refreshToolbar();
    void _refreshListing();
    void _refreshTransfers();
    void _tap(const RemoteEntry& entry);
    void _act(const RemoteEntry& entry, FilesEntryAction action);
    void _setDragging(bool dragging);
    void _orderTabs();
    void _closePage();
    QCoro::Task<> _uploadPicked(LocalPick pick);
    QCoro::Task<> _downloadPicked(std::vector<RemoteEntry> entries);
    QCoro::Task<> _run(std::function<QCoro::Task<>()> action);
    QCoro::Task<std::optional<QString>> _askName(QString title, QString initial);
    std::optional<QString> _validName(const std::optional<QString>& text);

    std::unique_ptr<SftpSession> _session;
    // Whether the session belongs to the demo, whose servers refuse every connection.
    bool _demo = false;
    std::set<QString> _selected;
    bool _dragging = false;

    QToolButton* _downloadSelected = nullptr;
    QToolButton* _deleteSelected = nullptr;
    QStackedWidget* _body = nullptr;

    QWidget* _statusPage = nullptr;
    QScrollArea* _statusScroll = nullptr;
    QWidget* _statusCard = nullptr;
    QString _statusKey;

    QWidget* _browser = nullptr;
    QToolButton* _up = nullptr;
    QLineEdit* _path = nullptr;
    QProgressBar* _listing = nullptr;
    QToolButton* _refresh = nullptr;
    QToolButton* _newFolder = nullptr;
    QToolButton* _upload = nullptr;
    QLabel* _capabilityIcon = nullptr;
    QLabel* _capabilityText = nullptr;
    QCheckBox* _compress = nullptr;

    FilesDropArea* _dropArea = nullptr;
    QStackedWidget* _listingStack = nullptr;
    QWidget* _listError = nullptr;
    QLabel* _listErrorText = nullptr;
    QPushButton* _listRetry = nullptr;
    QLabel* _emptyText = nullptr;
    QScrollArea* _rowsScroll = nullptr;
    QVBoxLayout* _rowsLayout = nullptr;
    std::vector<FilesEntryRow*> _rows;
    QWidget* _overlay = nullptr;
    QLabel* _overlayText = nullptr;

    QWidget* _transfersPanel = nullptr;
    QPushButton* _clearFinished = nullptr;
    QVBoxLayout* _transferLayout = nullptr;
    std::map<const Transfer*, FilesTransferRow*> _transferRows;
};

// Opens the file browser for the server over the screen the context lies in (a window elsewhere).
void openFilesScreen(QWidget* context, const Server& server);

} // namespace zelvon
