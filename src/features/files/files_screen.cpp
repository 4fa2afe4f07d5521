#include "features/files/files_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/app_scope.h"
#include "features/files/sftp_session.h"
#include "features/servers/server_terminals.h"
#include "features/servers/servers_screen.h"
#include "widgets/accessibility.h"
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

} // namespace

FilesScreen::FilesScreen(AppState& state, const Server& server, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _session(state.part<ServerTerminals>().openFiles(server)) {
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
    connect(_up, &QPushButton::clicked, this, [session] { session->up(); });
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
    connect(_retry, &QPushButton::clicked, this, [session] { session->connect(); });
    buttons->addWidget(_retry);
    buttons->addStretch(1);
    statusLayout->addLayout(buttons);
    statusLayout->addStretch(2);
    _body->addWidget(_status);

    _entries = new QListWidget(_body);
    _entries->setObjectName(QStringLiteral("filesEntries"));
    connect(_entries, &QListWidget::itemActivated, this, [session](QListWidgetItem* item) {
        if (item->data(Qt::UserRole + 1).toBool())
            session->openFolder(item->data(Qt::UserRole).toString());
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
    if (ServersScreen* screen = ServersScreen::of(this)) {
        screen->popPage(this);
        return;
    }
    if (isWindow())
        close();
}

void openFilesScreen(QWidget* context, const Server& server) {
    AppState& state = AppScope::read(context);
    if (ServersScreen* screen = ServersScreen::of(context)) {
        screen->pushPage(new FilesScreen(state, server));
        return;
    }
    auto* window = new FilesScreen(state, server, context->window());
    window->setWindowFlags(Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(800, 560);
    window->show();
}

} // namespace zelvon
