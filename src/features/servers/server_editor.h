// The page in which a server is added or changed: its name, address, user, the vault item that signs in to it,
// certificates, notes, and the trusted host key. Saving hands the server to the state, which stores it inside
// that item.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "core/records/vault_item.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zelvon {

class AppState;

class ServerEditor final : public QDialog {
    Q_OBJECT
public:
    static constexpr int maxNotes = 10000;

    // For a new server when none is given.
    ServerEditor(AppState& state, std::optional<Server> server, QWidget* parent = nullptr);

    bool isNew() const { return !_server.has_value(); }
    bool busy() const { return _busy; }
    bool forget() const { return _forget; }
    const std::optional<QString>& keyItemId() const { return _keyItemId; }

    // Checks every field and shows the messages under them; answers whether all are valid.
    bool validate();
    QCoro::Task<> save();

    // The message for a port text, empty when it is 1 to 65535.
    static QString portError(const QString& text);

private:
    void refresh();
    void _chooseItem(int index);

    AppState& _state;
    std::optional<Server> _server;
    std::optional<QString> _keyItemId;
    bool _certificate = false;
    bool _forget = false;
    bool _busy = false;

    QPushButton* _save;
    QLineEdit* _name;
    QLineEdit* _host;
    QLineEdit* _port;
    QLineEdit* _username;
    QComboBox* _item;
    QLabel* _itemNote;
    QWidget* _certificateRow;
    QCheckBox* _certificateSwitch;
    QPlainTextEdit* _notes;
    QWidget* _trusted;
    QLabel* _fingerprint;
    QLabel* _nameError;
    QLabel* _hostError;
    QLabel* _portError;
    QLabel* _usernameError;
    QLabel* _itemError;
    QLabel* _notesError;
};

// Opens the editor as a page over the servers screen (a window elsewhere) for the server, or for a new one;
// completes when the page closes.
QCoro::Task<> showServerEditor(QWidget* context, std::optional<Server> server);

} // namespace zelvon
