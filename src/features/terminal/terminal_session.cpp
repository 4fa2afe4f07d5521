/*
 * Runs one terminal session: it joins a terminal emulator to a transport, and is assembled from
 * host callbacks by the factory function at the end. Transport bytes pass through UTF-8 repair
 * into the emulator; typed keys, pastes and emulator output pass through the sticky Ctrl/Alt state
 * into send(), which also feeds command history and suggestions. A generation counter, raised by
 * connecting, disconnecting and disposing, lets coroutines and queued callbacks from an earlier
 * attempt recognise that they are stale. State changes are announced through one changed signal,
 * which falls silent once the session is disposed.
 */
#include "features/terminal/terminal_session.h"

#include <QClipboard>
#include <QCoroFuture>
#include <QGuiApplication>
#include <QPointer>

#include "core/ssh/ssh_transport.h"
#include "core/terminal/demo_shell.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {

namespace {

// One tap arms the modifier for the next key, a second locks it, a third releases it.
ModifierState nextModifierState(ModifierState state) {
    switch (state) {
    case ModifierState::off:
        return ModifierState::once;
    case ModifierState::once:
        return ModifierState::locked;
    case ModifierState::locked:
        return ModifierState::off;
    }
    return ModifierState::off;
}

// A character outside the BMP, such as an emoji, is two UTF-16 units but still one code point; a
// lone surrogate is refused.
bool isSingleCodePoint(const QString& text) {
    if (text.size() == 1)
        return !text.at(0).isSurrogate();
    return text.size() == 2 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate();
}

// A coroutine of its own, so that the verifier lambda can return a ready refusal without being a
// coroutine itself.
QCoro::Task<bool> refuseHostKey() {
    co_return false;
}

// Clears the raw-input flag however the feeding ends.
class RawInputScope {
public:
    explicit RawInputScope(bool& flag)
        : _flag(flag) {
        _flag = true;
    }
    // Sets false rather than the earlier value, so scopes on the same flag must not nest: the
    // inner one would end raw input for the outer.
    ~RawInputScope() { _flag = false; }
    RawInputScope(const RawInputScope&) = delete;
    RawInputScope& operator=(const RawInputScope&) = delete;

private:
    bool& _flag;
};

} // namespace

TerminalClipboard TerminalClipboard::system() {
    TerminalClipboard clipboard;
    clipboard.readText = [] {
        // The clipboard needs a QGuiApplication; without one, reading gives empty text, which
        // paste() ignores.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return QString();
        return QGuiApplication::clipboard()->text();
    };
    // Through the secure clipboard: marked for clipboard managers and cleared again after 45 seconds.
    clipboard.copySecret = [](const QString& text) { SecureClipboard::global().copySecret(text); };
    return clipboard;
}

TerminalSession::TerminalSession(TransportFactory openTransport, CommandHistory history, SaveHostKey saveHostKey,
                                 Server server, QObject* parent)
    : QObject(parent)
    , _openTransport(std::move(openTransport))
    , _history(std::move(history))
    , _saveHostKey(std::move(saveHostKey))
    , _server(std::move(server))
    , _emulator(std::make_unique<TerminalEmulator>(kInitialColumns, kInitialRows))
    , _clipboard(TerminalClipboard::system()) {
    // Both callbacks capture this, which holds because the session owns the emulator.
    _emulator->onOutput = [this](const std::string& bytes) { onEmulatorOutput(bytes); };
    _emulator->onResize = [this](int columns, int rows) {
        if (_transport)
            _transport->resize(columns, rows);
    };
}

TerminalSession::~TerminalSession() {
    if (!_disposed)
        dispose();
}

void TerminalSession::notify() {
    if (!_disposed)
        Q_EMIT changed();
}

// Signals are cut before close(), so closing on purpose does not reach onTransportDone() and print
// the end notice. The member is emptied first, so code run by close() finds no current transport.
void TerminalSession::tearDown() {
    QObject::disconnect(_outputConnection);
    QObject::disconnect(_doneConnection);
    if (_transport) {
        std::shared_ptr<TerminalTransport> old = std::move(_transport);
        _transport.reset();
        old->close();
    }
}

QCoro::Task<> TerminalSession::connect() {
    // Marks this attempt. If it is number 1 and disconnect() runs during the wait, the counter
    // becomes 2, and the resumed coroutine closes its transport instead of reporting connected.
    const int generation = ++_generation;
    tearDown();
    _status = SessionStatus::connecting;
    _error.reset();
    _tracker.reset();
    _suggestions.clear();
    notify();

    // The local shared pointer keeps the transport alive across the wait, even if tearDown() drops
    // the member meanwhile.
    std::shared_ptr<TerminalTransport> transport = _openTransport(hostKeyVerifier());
    _transport = transport;
    QPointer<TerminalSession> self(this);

    std::optional<QString> failure;
    try {
        QCoro::Task<> connecting = transport->connect(_emulator->columns(), _emulator->rows());
        co_await connecting;
    } catch (const TransportException& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }

    // The session may have been destroyed during the wait, so this check must come before any
    // member is touched.
    if (!self || _disposed) {
        transport->close();
        co_return;
    }
    if (failure) {
        // A failure of a superseded attempt is dropped, so it cannot overwrite the state of a
        // newer one.
        if (_generation == generation) {
            _status = SessionStatus::failed;
            _error = failure;
            _hostKeyPrompt.reset();
            notify();
        }
        co_return;
    }
    if (_generation != generation) {
        transport->close();
        co_return;
    }

    // A fresh decoder, so an incomplete character from the previous connection cannot spill into
    // this one.
    _utf8 = Utf8Repair();
    _outputConnection = QObject::connect(transport.get(), &TerminalTransport::output, this,
                                         [this](const QByteArray& chunk) { onTransportOutput(chunk); });
    _doneConnection = QObject::connect(transport.get(), &TerminalTransport::done, this,
                                       [this, generation] { onTransportDone(generation); });
    // Must follow the output connection above, or the released output would have no receiver.
    transport->releaseHeldOutput();
    // A transport that ended before the connection above was made has already sent its done
    // signal. The call is queued because onTransportDone() ignores anything that arrives before
    // the status is connected.
    if (transport->isDone())
        QMetaObject::invokeMethod(
            this, [this, generation] { onTransportDone(generation); }, Qt::QueuedConnection);

    _status = SessionStatus::connected;
    refreshSuggestions();
    notify();
}

void TerminalSession::onTransportOutput(const QByteArray& chunk) {
    const std::string_view text =
        _utf8.feed(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())));
    _emulator->write(text);
}

void TerminalSession::onTransportDone(int generation) {
    // The status test also makes a second call harmless, when both the signal and the queued call
    // arrive.
    if (generation != _generation || _disposed || _status != SessionStatus::connected)
        return;
    QObject::disconnect(_doneConnection);
    _emulator->write(_utf8.finish());
    _status = SessionStatus::closed;
    _suggestions.clear();
    _emulator->write(std::string_view("\r\n\033[2m[session ended]\033[0m\r\n"));
    notify();
}

// Also cancels an attempt in progress: the new generation makes it stale, and answering false
// releases a host-key question still waiting.
void TerminalSession::disconnect() {
    ++_generation;
    tearDown();
    _hostKeyAnswer.answer(false);
    _status = SessionStatus::closed;
    _suggestions.clear();
    notify();
}

void TerminalSession::dispose() {
    if (_disposed)
        return;
    // Set first, so that nothing below emits changed, which matters when the destructor is the
    // caller.
    _disposed = true;
    ++_generation;
    _hostKeyAnswer.answer(false);
    tearDown();
    _view.clearSelection();
}

void TerminalSession::answerHostKey(bool trust) {
    _hostKeyAnswer.answer(trust);
}

HostKeyVerifier TerminalSession::hostKeyVerifier() {
    QPointer<TerminalSession> self(this);
    return [self](QString keyType, QString fingerprint) -> QCoro::Task<bool> {
        // The session can be gone by the time the transport asks; the key is then refused.
        if (!self || self->_disposed)
            return refuseHostKey();
        return self->verifyHostKey(std::move(keyType), std::move(fingerprint));
    };
}

// Accepts a key equal to the stored pin without asking; otherwise it publishes a prompt and
// suspends until answerHostKey(), disconnect() or dispose() answers. Parameters are taken by value
// so they survive the suspension.
QCoro::Task<bool> TerminalSession::verifyHostKey(QString keyType, QString fingerprint) {
    const QString line = hostKeyPinLine(keyType, fingerprint);
    if (_server.hostKeyFingerprint && *_server.hostKeyFingerprint == line)
        co_return true;

    // The question is opened before notify(), so an answer given directly from the changed signal
    // already has a future to complete.
    QFuture<bool> answered = _hostKeyAnswer.ask();
    _hostKeyPrompt = HostKeyPrompt{keyType, fingerprint, _server.hostKeyFingerprint};
    notify();

    QPointer<TerminalSession> self(this);
    const bool trusted = co_await answered;
    if (!self)
        co_return false;
    _hostKeyPrompt.reset();
    notify();
    if (trusted) {
        // Kept in the session as well, so a reconnect accepts the same key without waiting on the
        // save.
        _server.hostKeyFingerprint = line;
        if (_saveHostKey)
            saveHostKeyPinQuietly(_saveHostKey, line);
    }
    co_return trusted;
}

void TerminalSession::onEmulatorOutput(const std::string& bytes) {
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Raw input already had its modifiers applied, or must not get any; other emulator output is
    // treated as typing.
    send(_rawInput ? text : applyModifiers(text));
}

// With Ctrl armed, "c" becomes byte 3; with Alt too, ESC goes in front of it. Longer text, such as
// an escape sequence, passes unchanged and leaves an armed modifier waiting. A character with no
// control code, such as "1", is sent as it is but still uses the modifier up.
QString TerminalSession::applyModifiers(const QString& text) {
    if (_ctrl == ModifierState::off && _alt == ModifierState::off)
        return text;
    if (!isSingleCodePoint(text))
        return text;
    QString out = text;
    if (_ctrl != ModifierState::off) {
        if (std::optional<QString> control = controlCharFor(text))
            out = *control;
    }
    if (_alt != ModifierState::off)
        out.prepend(QLatin1Char('\033'));
    endOnceModifiers();
    return out;
}

void TerminalSession::endOnceModifiers() {
    bool changedState = false;
    if (_ctrl == ModifierState::once) {
        _ctrl = ModifierState::off;
        changedState = true;
    }
    if (_alt == ModifierState::once) {
        _alt = ModifierState::off;
        changedState = true;
    }
    if (changedState)
        notify();
}

void TerminalSession::send(const QString& text) {
    if (_status != SessionStatus::connected || !_transport || text.isEmpty())
        return;
    // Keys typed into a full-screen program are not a command line, so tracking starts over.
    if (_emulator->isAltScreen()) {
        _tracker.reset();
    } else {
        // Read before the write, while the typed command is still on the cursor line. A line
        // enters history only if the screen shows it: "ls" matches "$ ls", while input typed with
        // echo off, as at a password prompt, normally does not match.
        const QString cursorLine = _emulator->cursorLineText();
        for (const QString& line : _tracker.feed(text))
            if (cursorLine.endsWith(line))
                _history.add(line);
    }
    const QByteArray bytes = text.toUtf8();
    _transport->write(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    refreshSuggestions();
}

void TerminalSession::typeText(const QString& text) {
    send(applyModifiers(text));
}

void TerminalSession::pressKey(TerminalKey key) {
    {
        // The emulator receives the modifiers as arguments, so raw mode keeps onEmulatorOutput()
        // from applying them a second time.
        RawInputScope raw(_rawInput);
        _emulator->pressKey(key, _ctrl != ModifierState::off, _alt != ModifierState::off);
    }
    endOnceModifiers();
}

void TerminalSession::sendCtrl(const QString& letter) {
    if (std::optional<QString> control = controlCharFor(letter))
        send(*control);
}

void TerminalSession::toggleCtrl() {
    _ctrl = nextModifierState(_ctrl);
    notify();
}

void TerminalSession::toggleAlt() {
    _alt = nextModifierState(_alt);
    notify();
}

void TerminalSession::paste() {
    if (!_clipboard.readText)
        return;
    const QString text = _clipboard.readText();
    if (text.isEmpty())
        return;
    // Keeps an armed Ctrl from turning a one-character paste into a control code.
    RawInputScope raw(_rawInput);
    _emulator->paste(text);
}

bool TerminalSession::copySelection() {
    if (!_view.hasSelection())
        return false;
    const TerminalSelection selection = *_view.selection();
    const QString text = _emulator->text(selection.start, selection.end);
    if (_clipboard.copySecret)
        _clipboard.copySecret(text);
    _view.clearSelection();
    return true;
}

void TerminalSession::selectAll() {
    _view.select({{0, 0}, {_emulator->lineCount() - 1, _emulator->columns()}});
}

void TerminalSession::clear() {
    _emulator->clearScrollback();
    // A form feed is what Ctrl+L sends; shells commonly answer by clearing the screen and
    // redrawing the prompt.
    if (_status == SessionStatus::connected)
        send(QStringLiteral("\f"));
}

// Sends only the untyped rest: after "git st", accepting "git status" sends "atus". With tracking
// off the whole text is sent; a suggestion that does not start with the typed line sends nothing.
void TerminalSession::acceptSuggestion(const Suggestion& suggestion) {
    const QString prefix = _tracker.tracking() ? _tracker.line() : QString();
    if (suggestion.text.startsWith(prefix))
        send(suggestion.text.mid(prefix.size()));
}

bool TerminalSession::acceptFirstSuggestion() {
    if (_suggestions.empty())
        return false;
    // A copy, because sending refreshes the suggestions and may replace the list while the item is
    // in use.
    const Suggestion first = _suggestions.front();
    acceptSuggestion(first);
    return true;
}

void TerminalSession::refreshSuggestions() {
    std::vector<Suggestion> next;
    if (_status == SessionStatus::connected && !_emulator->isAltScreen() && _tracker.tracking())
        next = suggest(_tracker.line(), _history.entries());
    // Runs after every send, so changed is emitted only when the list really differs.
    if (next != _suggestions) {
        _suggestions = std::move(next);
        notify();
    }
}

std::optional<QString> TerminalSession::controlCharFor(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    const char16_t code = text.toUpper().at(0).unicode();
    // Keeps the low five bits of "@" to "_": "c" becomes "C", 67, and 67 & 31 is 3; "[" is 91 and
    // gives 27, ESC.
    if (code >= 64 && code <= 95)
        return QString(QChar(static_cast<char16_t>(code & 31)));
    if (code == u' ')
        return QString(QChar(u'\0'));
    if (code == u'?')
        return QString(QChar(static_cast<char16_t>(127)));
    return std::nullopt;
}

std::unique_ptr<TerminalSession> createTerminalSession(TerminalHost& host, const Server& server) {
    // The callbacks below hold this plain pointer, so the host must outlive the session.
    TerminalHost* target = &host;
    Server copy = server;
    // The pin comes from the host's record and replaces whatever the passed server carried.
    copy.hostKeyFingerprint = host.knownHost(server.id);
    const QString serverId = server.id;

    CommandHistory history(host.storedCommandHistory(serverId), [target, serverId](std::vector<QString> commands) {
        target->storeCommandHistory(serverId, std::move(commands));
    });
    TerminalSession::SaveHostKey saveHostKey = [target, serverId](QString pinLine) {
        return target->trustHost(serverId, std::move(pinLine));
    };
    // Runs on each connect, so demo mode is checked anew each time, while the server settings stay
    // as captured here.
    TerminalSession::TransportFactory openTransport =
        [target, server](HostKeyVerifier verifier) -> std::shared_ptr<TerminalTransport> {
        if (target->isDemo())
            return makeTransport<DemoShellTransport>(server);
        SshCertificateProvider provider;
        if (server.useCertificate && server.keyItemId)
            provider = sshCertificateProvider(*target, server, *server.keyItemId);
        return makeTransport<SshTransport>(std::move(provider), vaultItemLoader(*target, server.keyItemId), server,
                                           std::move(verifier));
    };
    auto session =
        std::make_unique<TerminalSession>(std::move(openTransport), std::move(history), std::move(saveHostKey), copy);
    TerminalClipboard clipboard = TerminalClipboard::system();
    // Replaces only the copy side, so copied text goes through the host; reading stays with the
    // system clipboard.
    clipboard.copySecret = [target](const QString& text) { target->copySecret(text); };
    session->setClipboard(std::move(clipboard));
    return session;
}

} // namespace zelvon
