#include "features/files/files_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "features/files/sftp_session.h"
#include "features/terminal/terminal.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"

namespace zelvon {

namespace {

QLabel* filesPlainLabel(const QString& text, QWidget* parent, const char* objectName) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QString::fromLatin1(objectName));
    return label;
}

// A file session for the server with the state's host, connecting at once; not kept in the state's sessions. In the
// demo its connection fails with a sentence saying so.
std::unique_ptr<SftpSession> filesOpenSession(TerminalHost& host, const Server& server) {
    Server copy = server;
    copy.hostKeyFingerprint = host.knownHost(server.id);
    const QString serverId = server.id;
    SftpSession::ConnectorFactory connectors = [&host, copy](HostKeyVerifier verifier) {
        std::unique_ptr<SshConnector> made = makeSshConnector(host, copy, std::move(verifier));
        return std::move(*made);
    };
    SftpSession::SaveHostKey saveHostKey = [&host, serverId](QString pinLine) {
        return host.trustHost(serverId, std::move(pinLine));
    };
    auto session = std::make_unique<SftpSession>(std::move(connectors), std::move(saveHostKey), copy);
    session->connect();
    return session;
}

} // namespace

FilesScreen::FilesScreen(AppState& state, const Server& server, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _session(filesOpenSession(state.part<ServerTerminals>(), server)) {
    setObjectName(QStringLiteral("filesScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    auto* bar = new QHBoxLayout;
    auto* back = new QToolButton(this);
    back->setObjectName(QStringLiteral("filesBack"));
    back->setIcon(symbolIcon(Symbol::back, this));
    back->setToolTip(QStringLiteral("Back"));
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QToolButton::clicked, this, [this] { _closePage(); });
    bar->addWidget(back);
    auto* title = new Heading(server.name, this);
    title->setTextFormat(Qt::PlainText);
    bar->addWidget(title);
    _path = filesPlainLabel(QString(), this, "filesPath");
    _path->setFont(monospaceFont(10));
    _path->setProperty("textStyle", QStringLiteral("muted"));
    bar->addWidget(_path, 1);
    _up = new QPushButton(QStringLiteral("Up"), this);
    _up->setObjectName(QStringLiteral("filesUp"));
    _up->setProperty("outlined", true);
    SftpSession* session = _session.get();
    connect(_up, &QPushButton::clicked, this, [this, session] { startViewTask(this, session->up()); });
    bar->addWidget(_up);
    layout->addLayout(bar);

    _body = new QStackedWidget(this);
    layout->addWidget(_body, 1);
    _status = new QWidget(_body);
    auto* statusLayout = new QVBoxLayout(_status);
    statusLayout->addStretch(1);
    _statusHeading = new Heading(QString(), _status);
    _statusHeading->setObjectName(QStringLiteral("filesStatusHeading"));
    _statusHeading->setAlignment(Qt::AlignHCenter);
    statusLayout->addWidget(_statusHeading);
    _statusText = filesPlainLabel(QString(), _status, "filesStatusText");
    _statusText->setAlignment(Qt::AlignHCenter);
    _statusText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusLayout->addWidget(_statusText);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(QStringLiteral("Cancel"), _status);
    _cancel->setObjectName(QStringLiteral("filesHostKeyCancel"));
    _cancel->setProperty("flat", true);
    connect(_cancel, &QPushButton::clicked, this, [session] { session->answerHostKey(false); });
    buttons->addWidget(_cancel);
    _trust = new QPushButton(QStringLiteral("Trust and connect"), _status);
    _trust->setObjectName(QStringLiteral("filesHostKeyTrust"));
    connect(_trust, &QPushButton::clicked, this, [session] { session->answerHostKey(true); });
    buttons->addWidget(_trust);
    _retry = new QPushButton(QStringLiteral("Try again"), _status);
    _retry->setObjectName(QStringLiteral("filesTryAgain"));
    connect(_retry, &QPushButton::clicked, this, [this, session] { startViewTask(this, session->connect()); });
    buttons->addWidget(_retry);
    buttons->addStretch(1);
    statusLayout->addLayout(buttons);
    statusLayout->addStretch(2);
    _body->addWidget(_status);

    _entries = new QListWidget(_body);
    _entries->setObjectName(QStringLiteral("filesEntries"));
    connect(_entries, &QListWidget::itemActivated, this, [this, session](QListWidgetItem* item) {
        if (item->data(Qt::UserRole + 1).toBool())
            startViewTask(this, session->openFolder(item->data(Qt::UserRole).toString()));
    });
    _body->addWidget(_entries);

    connect(_session.get(), &SftpSession::changed, this, &FilesScreen::refresh);
    refresh();
}

FilesScreen::~FilesScreen() {
    if (_session)
        _session->dispose();
}

void FilesScreen::refresh() {
    const SftpSession& session = *_session;
    const std::optional<HostKeyQuestion>& question = session.hostKeyQuestion();
    _trust->setVisible(question.has_value());
    _cancel->setVisible(question.has_value());
    _retry->setVisible(!question && session.status() == FilesStatus::failed);
    _up->setVisible(session.status() == FilesStatus::connected);
    _path->setText(session.directory());
    if (question) {
        _body->setCurrentWidget(_status);
        _statusHeading->setText(question->previous ? QStringLiteral("Host key has changed")
                                                   : QStringLiteral("Verify this server"));
        _trust->setText(question->previous ? QStringLiteral("Trust new key") : QStringLiteral("Trust and connect"));
        _statusText->setText(question->keyType + QLatin1Char('\n') + question->fingerprint);
        return;
    }
    switch (session.status()) {
    case FilesStatus::connecting:
        _body->setCurrentWidget(_status);
        _statusHeading->setText(QStringLiteral("Connecting to ") + session.server().address() + QStringLiteral("…"));
        _statusText->clear();
        return;
    case FilesStatus::failed:
        _body->setCurrentWidget(_status);
        _statusHeading->setText(QStringLiteral("Could not connect"));
        _statusText->setText(session.error().value_or(QStringLiteral("Unknown error.")));
        return;
    case FilesStatus::closed:
        _body->setCurrentWidget(_status);
        _statusHeading->setText(QStringLiteral("Disconnected"));
        _statusText->setText(session.error().value_or(QString()));
        _retry->setVisible(true);
        return;
    case FilesStatus::connected:
        break;
    }
    _body->setCurrentWidget(_entries);
    _entries->clear();
    for (const RemoteEntry& entry : session.entries()) {
        auto* item =
            new QListWidgetItem(symbolIcon(entry.isDirectory ? Symbol::folder : Symbol::notes, this), entry.name);
        item->setData(Qt::UserRole, entry.path);
        item->setData(Qt::UserRole + 1, entry.isDirectory);
        _entries->addItem(item);
    }
}

void FilesScreen::_closePage() {
    if (PageStack* stack = PageStack::of(this)) {
        stack->popPage(this);
        return;
    }
    if (isWindow())
        close();
}

void openFilesScreen(QWidget* context, const Server& server) {
    AppState& state = AppScope::read(context);
    if (PageStack* stack = PageStack::of(context)) {
        stack->pushPage(new FilesScreen(state, server));
        return;
    }
    auto* window = new FilesScreen(state, server, context->window());
    window->setWindowFlags(Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(800, 560);
    window->show();
}

} // namespace zelvon
