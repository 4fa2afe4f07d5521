// One open terminal tab: the terminal model, the transport to the remote shell, the connection state, the open
// host-key question, the on-screen Ctrl and Alt modifiers and the suggestions for the line being typed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>

#include "core/records/vault_item.h"
#include "core/terminal/autocomplete.h"
#include "core/terminal/command_history.h"
#include "core/terminal/input_tracker.h"
#include "core/terminal/pending_answer.h"
#include "core/terminal/terminal_emulator.h"
#include "core/terminal/terminal_host.h"
#include "core/terminal/terminal_transport.h"
#include "core/terminal/utf8_repair.h"

namespace zelvon {

enum class SessionStatus { connecting, connected, closed, failed };
enum class ModifierState { off, once, locked };

// The open question whether to trust a server's host key. With a previously trusted line it is a changed-key
// question.
struct HostKeyPrompt {
    // The host-key algorithm name, such as ssh-ed25519.
    QString keyType{};
    // "SHA256:" and the unpadded Base64 digest.
    QString fingerprint{};
    // The pin line trusted so far; absent on a first connection.
    std::optional<QString> previouslyTrusted{};

    bool isChangedKey() const { return previouslyTrusted.has_value(); }
};

// How a session reaches the clipboard: reading plain text for a paste, and copying a selection as a secret
// (kept out of clipboard history and cleared again later).
struct TerminalClipboard {
    std::function<QString()> readText;
    std::function<void(const QString&)> copySecret;

    // The application's clipboard; a selection is copied through the global SecureClipboard (kept out of clipboard
    // histories and cleared 45 seconds later).
    static TerminalClipboard system();
};

class TerminalSession : public QObject {
    Q_OBJECT
public:
    // Given the host-key verifier, a new unconnected transport.
    using TransportFactory = std::function<std::shared_ptr<TerminalTransport>(HostKeyVerifier verifier)>;
    // Stores a trusted pin line for the server; its failure is ignored.
    using SaveHostKey = std::function<QCoro::Task<>(QString pinLine)>;

    static constexpr int kInitialColumns = 80;
    static constexpr int kInitialRows = 24;

    TerminalSession(TransportFactory openTransport, CommandHistory history, SaveHostKey saveHostKey, Server server,
                    QObject* parent = nullptr);
    ~TerminalSession() override;

    // The session's own copy of the server; its hostKeyFingerprint holds the pin line trusted so far.
    const Server& server() const { return _server; }
    CommandHistory& history() { return _history; }
    TerminalEmulator& emulator() { return *_emulator; }
    const TerminalEmulator& emulator() const { return *_emulator; }
    TerminalViewController& viewController() { return _view; }
    const InputLineTracker& inputTracker() const { return _tracker; }
    // The label of the terminal's keyboard focus.
    static QString focusLabel() { return QStringLiteral("terminal"); }

    SessionStatus status() const { return _status; }
    // The last connection failure's message.
    const std::optional<QString>& error() const { return _error; }
    const std::optional<HostKeyPrompt>& hostKeyPrompt() const { return _hostKeyPrompt; }
    ModifierState ctrlState() const { return _ctrl; }
    ModifierState altState() const { return _alt; }
    const std::vector<Suggestion>& suggestions() const { return _suggestions; }
    bool isDisposed() const { return _disposed; }
    int generation() const { return _generation; }
    void setClipboard(TerminalClipboard clipboard) { _clipboard = std::move(clipboard); }

    // Starts or restarts the connection.
    QCoro::Task<> connect();
    // Ends the connection: answers an open host-key question with no, status closed. Writes nothing into the
    // terminal.
    void disconnect();
    // Ends everything; no notification follows.
    void dispose();
    // Answers the open host-key question, if there is one not yet answered.
    void answerHostKey(bool trust);

    // The one path by which anything reaches the remote shell; only while connected.
    void send(const QString& text);
    // Sends the text after applying the on-screen modifiers (key bar symbol keys).
    void typeText(const QString& text);
    // Feeds a named key to the emulator with the on-screen modifiers as its flags, then consumes them.
    void pressKey(TerminalKey key);
    // Sends the control character for the letter; the on-screen modifiers are neither applied nor consumed.
    void sendCtrl(const QString& letter);
    void toggleCtrl();
    void toggleAlt();
    // Pastes the clipboard's plain text (bracketed when the remote side asked for it).
    void paste();
    // Copies the selection as a secret and clears it; false without a selection.
    bool copySelection();
    bool hasSelection() const { return _view.hasSelection(); }
    void selectAll();
    // Empties the scroll-back, then sends a form feed so the remote shell redraws (when connected).
    void clear();
    // Types the missing rest of the suggestion; Enter is left to the user.
    void acceptSuggestion(const Suggestion& suggestion);
    bool acceptFirstSuggestion();

    // The control character for the first character of the text: @, A-Z, [ \ ] ^ _ give code AND 31, a space
    // gives NUL, "?" gives DEL; anything else none.
    static std::optional<QString> controlCharFor(const QString& text);

Q_SIGNALS:
    void changed();

private:
    void notify();
    void tearDown();
    void onEmulatorOutput(const std::string& bytes);
    QString applyModifiers(const QString& text);
    // A modifier set for one key goes off once that key has been sent.
    void endOnceModifiers();
    void refreshSuggestions();
    void onTransportOutput(const QByteArray& chunk);
    void onTransportDone(int generation);
    QCoro::Task<bool> verifyHostKey(QString keyType, QString fingerprint);
    HostKeyVerifier hostKeyVerifier();

    TransportFactory _openTransport;
    CommandHistory _history;
    SaveHostKey _saveHostKey;
    Server _server;
    std::unique_ptr<TerminalEmulator> _emulator;
    TerminalViewController _view;
    InputLineTracker _tracker;
    TerminalClipboard _clipboard;
    std::shared_ptr<TerminalTransport> _transport;
    QMetaObject::Connection _outputConnection;
    QMetaObject::Connection _doneConnection;
    Utf8Repair _utf8;
    int _generation = 0;
    bool _disposed = false;
    SessionStatus _status = SessionStatus::connecting;
    std::optional<QString> _error;
    std::optional<HostKeyPrompt> _hostKeyPrompt;
    PendingAnswer _hostKeyAnswer;
    ModifierState _ctrl = ModifierState::off;
    ModifierState _alt = ModifierState::off;
    std::vector<Suggestion> _suggestions;
    bool _rawInput = false;
};

// A terminal session for the server, not connected yet: its server copy carries the pin line kept for the
// server id, its history starts with the stored commands and hands every change back to the host, trusted keys
// are saved through the host, and its transport is the demo shell in demo mode and SSH otherwise.
std::unique_ptr<TerminalSession> createTerminalSession(TerminalHost& host, const Server& server);

} // namespace zelvon
