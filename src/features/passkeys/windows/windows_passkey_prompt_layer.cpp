#include "features/passkeys/windows/windows_passkey_prompt_layer.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "features/passkeys/linux/security_key_prompt_layer.h"
#include "widgets/accessibility.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"

namespace zelvon {

QCoro::Task<> windowsPasskeyCardAllow(QPointer<WindowsPasskeyPromptCard> card);

namespace {

QPushButton* promptButton(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    // Declining is the quiet choice, drawn flat beside the filled one that goes ahead.
    if (text == QLatin1String("Deny") || text == QLatin1String("Cancel"))
        button->setProperty("flat", true);
    return button;
}

QString accountSuffix(const SecurityKeyAsk& ask) {
    const QString account = ask.account();
    return account.isEmpty() ? QString() : QStringLiteral(" as ") + account;
}

} // namespace

QString windowsPasskeyPromptTitle(const SecurityKeyPrompt& prompt) {
    const QString site = securityKeySite(prompt.ask);
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return QStringLiteral("Unlock Zelvon to continue with ") + site;
    case SecurityKeyPromptKind::confirm:
        if (prompt.ask.kind == SecurityKeyAskKind::register_)
            return QStringLiteral("Save a passkey for ") + site + accountSuffix(prompt.ask) + QStringLiteral("?");
        return QStringLiteral("Sign in to ") + site + accountSuffix(prompt.ask) + QStringLiteral("?");
    case SecurityKeyPromptKind::choose:
        return QStringLiteral("Which account for ") + site + QStringLiteral("?");
    case SecurityKeyPromptKind::inform:
        return site;
    }
    return site;
}

QString windowsPasskeyPromptText(const SecurityKeyPrompt& prompt, LocalSecretKind secretKind) {
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return forSecret(QStringLiteral("Windows asked Zelvon for a passkey. Unlock with your local password; Windows "
                                        "Hello confirms before anything is signed."),
                         secretKind);
    case SecurityKeyPromptKind::confirm:
        return QStringLiteral("Windows Hello is not available, so Zelvon asks for your local password. Windows checked "
                              "that the page belongs to ") +
               prompt.ask.rpId + QStringLiteral(".");
    case SecurityKeyPromptKind::choose:
        return QStringLiteral("Windows asked Zelvon for a passkey. Pick an account; Windows Hello then confirms.");
    case SecurityKeyPromptKind::inform:
        return prompt.message;
    }
    return {};
}

WindowsPasskeyPromptCard::WindowsPasskeyPromptCard(SecurityKeyPrompts* prompts,
                                                   std::shared_ptr<SecurityKeyPrompt> prompt,
                                                   LocalSecretKind secretKind, QWidget* parent)
    : QFrame(parent)
    , _prompts(prompts)
    , _prompt(std::move(prompt)) {
    setObjectName(QStringLiteral("windowsPasskeyPromptCard"));
    setAccessibleName(QStringLiteral("Passkey request"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setMaximumWidth(maximumCardWidth);

    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("windowsPasskeyPromptIcon"));
    setIconPixmap(icon, Icon::key, 24);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* title = plainTextLabel(windowsPasskeyPromptTitle(*_prompt), this, "windowsPasskeyPromptTitle");
    title->setAccessibleName(title->text());
    header->addWidget(title, 1);
    column->addLayout(header);

    column->addWidget(plainTextLabel(windowsPasskeyPromptText(*_prompt, secretKind), this, "windowsPasskeyPromptText"));

    _error = plainTextLabel(QString(), this, "windowsPasskeyPromptError");
    _error->setProperty("state", QStringLiteral("error")); // the theme colours it with its error role
    _error->hide();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto addDeny = [this, buttons](const QString& text) {
        auto* button = promptButton(text, "windowsPasskeyPromptDeny", this);
        connect(button, &QPushButton::clicked, this, &WindowsPasskeyPromptCard::deny);
        buttons->addWidget(button);
    };
    switch (_prompt->kind) {
    case SecurityKeyPromptKind::unlock:
        addDeny(QStringLiteral("Cancel"));
        break;
    case SecurityKeyPromptKind::confirm: {
        if (_prompt->needsPassword) {
            const QString label =
                secretKind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("Local password");
            auto* fieldLabel = plainTextLabel(label, this, "windowsPasskeyPromptSecretLabel");
            // A secret field: what is typed never reaches accessibility clients.
            _secret = new SecretField(this);
            _secret->setObjectName(QStringLiteral("windowsPasskeyPromptSecret"));
            _secret->setAccessibleName(label);
            fieldLabel->setBuddy(_secret);
            column->addWidget(fieldLabel);
            column->addWidget(_secret);
            connect(_secret, &QLineEdit::returnPressed, this, [this] { startAllow(); });
        }
        addDeny(QStringLiteral("Deny"));
        _allow = promptButton(_prompt->ask.kind == SecurityKeyAskKind::register_ ? QStringLiteral("Save passkey")
                                                                                 : QStringLiteral("Sign in"),
                              "windowsPasskeyPromptAllow", this);
        _allow->setDefault(true);
        connect(_allow, &QPushButton::clicked, this, [this] { startAllow(); });
        buttons->addWidget(_allow);
        break;
    }
    case SecurityKeyPromptKind::choose: {
        int index = 0;
        for (const VaultItem& option : _prompt->options) {
            const QString optionTitle = securityKeyOptionTitle(option);
            auto* row = new QPushButton(optionTitle + QStringLiteral("\n") + option.name, this);
            row->setObjectName(QStringLiteral("windowsPasskeyPromptAccount%1").arg(index++));
            row->setAccessibleName(optionTitle + QStringLiteral(", ") + option.name);
            const QString id = option.id;
            connect(row, &QPushButton::clicked, this, [this, id] {
                if (!_prompts)
                    return;
                for (const VaultItem& candidate : _prompt->options) {
                    if (candidate.id == id) {
                        _prompts->pick(_prompt, candidate);
                        return;
                    }
                }
            });
            column->addWidget(row);
        }
        addDeny(QStringLiteral("Cancel"));
        break;
    }
    case SecurityKeyPromptKind::inform:
        addDeny(QStringLiteral("OK")); // acknowledges
        break;
    }
    column->addWidget(_error);
    column->addLayout(buttons);
    updateControls();
}

WindowsPasskeyPromptCard::~WindowsPasskeyPromptCard() {
    if (_secret)
        _secret->clear();
}

void WindowsPasskeyPromptCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (_secret)
        _secret->setFocus();
}

void WindowsPasskeyPromptCard::deny() {
    if (_prompts)
        _prompts->deny(_prompt);
}

void WindowsPasskeyPromptCard::updateControls() {
    if (_allow)
        _allow->setEnabled(!_busy);
    if (_secret)
        _secret->setEnabled(!_busy);
}

void WindowsPasskeyPromptCard::showError(const std::optional<QString>& error) {
    const QString text = error.value_or(QString());
    _error->setText(text);
    _error->setAccessibleName(text);
    _error->setVisible(!text.isEmpty());
    if (!text.isEmpty())
        announce(this, text, true);
}

void WindowsPasskeyPromptCard::startAllow() {
    if (_busy || !_allow)
        return;
    startViewTask(this, windowsPasskeyCardAllow(QPointer<WindowsPasskeyPromptCard>(this)));
}

QCoro::Task<> windowsPasskeyCardAllow(QPointer<WindowsPasskeyPromptCard> card) {
    card->_busy = true;
    card->updateControls();
    QString secret = card->_secret ? card->_secret->text() : QString();
    if (card->_secret)
        card->_secret->clear();
    QPointer<SecurityKeyPrompts> prompts = card->_prompts;
    if (!prompts)
        co_return;
    std::optional<QString> refusal;
    try {
        auto task = prompts->allow(card->_prompt, std::move(secret));
        refusal = co_await task;
    } catch (const std::exception& failure) {
        qWarning("Windows passkeys: the local secret could not be checked (%s).", failure.what());
        refusal = QStringLiteral("Something went wrong. Please try again.");
    }
    if (!card)
        co_return;
    card->_busy = false;
    card->updateControls();
    card->showError(refusal);
}

WindowsPasskeyPromptLayer::WindowsPasskeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts,
                                                     std::function<LocalSecretKind()> secretKind, QWidget* parent)
    : QWidget(parent)
    , _secretKind(std::move(secretKind)) {
    setObjectName(QStringLiteral("windowsPasskeyPromptLayer"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    if (child)
        grid->addWidget(child, 0, 0);
    setPrompts(prompts);
}

void WindowsPasskeyPromptLayer::setPrompts(SecurityKeyPrompts* prompts) {
    if (_prompts)
        disconnect(_prompts, nullptr, this, nullptr);
    _prompts = prompts;
    if (_prompts)
        connect(_prompts, &SecurityKeyPrompts::changed, this, &WindowsPasskeyPromptLayer::refresh);
    refresh();
}

void WindowsPasskeyPromptLayer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCard();
}

void WindowsPasskeyPromptLayer::refresh() {
    const std::shared_ptr<SecurityKeyPrompt> current = _prompts ? _prompts->current() : nullptr;
    if (_card && _card->prompt() == current)
        return;
    if (_card) {
        _card->hide();
        _card->deleteLater();
        _card = nullptr;
    }
    if (!current)
        return;
    // A fresh card per question: fresh field, error and busy flag.
    const LocalSecretKind kind = _secretKind ? _secretKind() : LocalSecretKind::password;
    _card = new WindowsPasskeyPromptCard(_prompts, current, kind, this);
    placeCard();
    _card->raise();
    _card->show();
}

// The card floats over the child, outside the layout: at the top centre, padded on every side.
void WindowsPasskeyPromptLayer::placeCard() {
    if (!_card)
        return;
    const int available = std::max(0, width() - 2 * padding);
    const int cardWidth = std::min(WindowsPasskeyPromptCard::maximumCardWidth, available);
    const int wanted = _card->hasHeightForWidth() ? _card->heightForWidth(cardWidth) : _card->sizeHint().height();
    const int cardHeight = std::min(wanted, std::max(0, height() - 2 * padding));
    _card->setGeometry((width() - cardWidth) / 2, padding, cardWidth, cardHeight);
}

} // namespace zelvon
